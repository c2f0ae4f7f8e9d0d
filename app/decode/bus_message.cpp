#include "app/decode/bus_message.hpp"

#include <gst/gst.h>

#include <cmath>
#include <fmt/format.h>

#include "app/decode/texts.hpp"
#include "core/json_writer.hpp"

namespace tavimo::decode {
namespace {

std::optional<double> max_of(std::optional<double> best, const GValue* v) {
  if (!v || !G_VALUE_HOLDS_DOUBLE(v)) return best;
  double d = g_value_get_double(v);
  if (!best || std::isnan(*best) || (!std::isnan(d) && d > *best)) return d;
  return best;
}

const char* source_name(GstMessage* message) {
  return GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
}

}  // namespace

std::optional<float> structure_channel_max(const GstStructure* structure, const char* field) {
  const GValue* v = structure ? gst_structure_get_value(structure, field) : nullptr;
  if (!v) return std::nullopt;
  std::optional<double> best;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool is_array = G_VALUE_HOLDS(v, g_value_array_get_type());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (is_array) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(v));
    for (guint i = 0; array && i < array->n_values; ++i) best = max_of(best, g_value_array_get_nth(array, i));
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) best = max_of(best, gst_value_list_get_value(v, i));
  } else {
    return std::nullopt;
  }
  if (!best) return std::nullopt;
  return static_cast<float>(*best);
}

std::optional<LevelValues> level_message_values(GstMessage* message) {
  if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT) return std::nullopt;
  const GstStructure* s = gst_message_get_structure(message);
  if (!s || !gst_structure_has_name(s, "level")) return std::nullopt;
  auto rms = structure_channel_max(s, "rms");
  auto peak = structure_channel_max(s, "peak");
  if (!rms || !peak) return std::nullopt;
  return LevelValues{*rms, *peak};
}

std::string qos_telemetry_record(GstMessage* message) {
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 processed = 0;
  guint64 dropped = 0;
  gint64 jitter = 0;
  gdouble proportion = 0;
  gint quality = 0;
  gst_message_parse_qos_stats(message, &format, &processed, &dropped);
  gst_message_parse_qos_values(message, &jitter, &proportion, &quality);
  auto count = [](guint64 v) { return v == static_cast<guint64>(-1) ? std::int64_t{-1} : static_cast<std::int64_t>(v); };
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
  if (std::isfinite(proportion))
    w.number(proportion);
  else
    w.null();
  w.end_object();
  return w.take();
}

AudioBusEvent describe_bus_message(GstMessage* message) {
  if (auto level = level_message_values(message)) return {AudioBusEvent::Level{*level}};
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: return {AudioBusEvent::Stopped{texts::kAudioEnded, R"({"kind":"eos"})"}};
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* debug = nullptr;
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
