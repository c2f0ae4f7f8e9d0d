/*
 * Sorts GStreamer bus messages into the event variant that the audio leg acts on. Level readings
 * are tried first, then the message type decides. End of stream and errors both become Stopped,
 * told apart by the "kind" in their JSON detail, and types without a case become Ignored.
 */
#include "app/decode/bus_message.hpp"

#include <gst/gst.h>

#include <cmath>
#include <fmt/format.h>

#include "app/decode/texts.hpp"
#include "app/session/session_utils.hpp"
#include "core/json_writer.hpp"

namespace tavimo::decode {
namespace {

// The name belongs to the source object, so the pointer must not outlive the message.
const char* source_name(GstMessage* message) {
  return GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
}

}  // namespace

std::string qos_telemetry_record(GstMessage* message) {
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 processed = 0;
  guint64 dropped = 0;
  gint64 jitter = 0;
  gdouble proportion = 0;
  gint quality = 0;
  gst_message_parse_qos_stats(message, &format, &processed, &dropped);
  gst_message_parse_qos_values(message, &jitter, &proportion, &quality);
  // GStreamer marks an unknown count with all ones, which is written as -1.
  auto count = [](guint64 v) { return v == static_cast<guint64>(-1) ? std::int64_t{-1} : static_cast<std::int64_t>(v); };
  // Indexed by GstFormat, from GST_FORMAT_UNDEFINED = 0 to GST_FORMAT_PERCENT = 5. Formats
  // registered at run time have higher values, hence the range check below.
  const char* formats[] = {"Undefined", "Default", "Bytes", "Time", "Buffers", "Percent"};
  core::JsonWriter w;
  w.begin_object();
  w.key("dropped").integer(count(dropped));
  w.key("element");
  if (const char* name = source_name(message))
    w.string(name);
  else
    w.null();
  w.key("format").string(format >= 0 && format <= GST_FORMAT_PERCENT ? formats[format] : "Undefined");
  w.key("jitter_ns").integer(static_cast<std::int64_t>(jitter));
  w.key("kind").string("qos");
  w.key("processed").integer(count(processed));
  w.key("proportion");
  // JSON has no NaN or infinity, so such a value becomes null.
  if (std::isfinite(proportion))
    w.number(proportion);
  else
    w.null();
  w.end_object();
  return w.take();
}

AudioBusEvent describe_bus_message(GstMessage* message) {
  // Must come before the switch, which has no case for level messages and would return Ignored.
  if (auto level = session::level_message_values(message)) return {AudioBusEvent::Level{*level}};
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: return {AudioBusEvent::Stopped{texts::kAudioEnded, R"({"kind":"eos"})"}};
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* debug = nullptr;
      // Hands over ownership of the error and the debug string, so both are freed once the text is
      // built. Either may be null and then leaves its part of the text empty.
      gst_message_parse_error(message, &err, &debug);
      std::string text = fmt::format("{} ({})", err && err->message ? err->message : "", debug ? debug : "");
      if (err) g_error_free(err);
      g_free(debug);
      core::JsonWriter w;
      w.begin_object();
      w.key("element");
      if (const char* name = source_name(message))
        w.string(name);
      else
        w.null();
      w.key("kind").string("error");
      w.end_object();
      return {AudioBusEvent::Stopped{std::move(text), w.take()}};
    }
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gst_message_parse_warning(message, &err, nullptr);
      std::string text = err && err->message ? err->message : "";
      if (err) g_error_free(err);
      return {AudioBusEvent::Warning{std::move(text)}};
    }
    case GST_MESSAGE_QOS: return {AudioBusEvent::Qos{qos_telemetry_record(message)}};
    default: return {AudioBusEvent::Ignored{}};
  }
}

}  // namespace tavimo::decode
