/*
 * Parses launch texts and plays the result to its end, for tests that ask how many samples arrived
 * and which caps were negotiated. run_until_eos hooks a counter onto each named app sink, plays
 * the pipeline, waits on the bus for the first end of stream or error, reads the requested pad
 * caps and only then stops it. The caller keeps its reference to the pipeline and releases it
 * after the run.
 */
#pragma once
// Runs a parsed pipeline until end of stream (or an error, or a deadline) while counting the samples of
// its named app sinks.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <map>
#include <string>
#include <vector>

namespace tavimo::testing {

// A run that hits the deadline has finished false and error empty, which tells it apart from a
// failed one.
struct PipelineRun {
  std::map<std::string, int> samples;  // per sink name
  std::string error;                   // the first bus error, empty when none
  bool finished = false;               // end of stream reached
  std::string caps_of(const std::string& element, const char* pad) const {
    auto it = caps.find(element + "." + pad);
    return it == caps.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> caps;  // "element.pad" -> caps text
};

inline GstFlowReturn count_sample(GstAppSink* sink, gpointer data) {
  auto* counter = static_cast<int*>(data);
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    ++*counter;
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

// `caps_pads` lists "element.pad" whose current caps are read at the end.
inline PipelineRun run_until_eos(GstElement* pipeline, const std::vector<std::string>& sinks,
                                 const std::vector<std::string>& caps_pads = {}, GstClockTime timeout = 20 * GST_SECOND) {
  PipelineRun run;
  std::map<std::string, int> counters;
  for (const auto& name : sinks) counters[name] = 0;
  // The callbacks keep the address of the map's value; std::map nodes do not move, so it stays
  // valid for the run.
  for (auto& [name, counter] : counters) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
    if (sink == nullptr) {
      run.error = "no sink " + name;
      return run;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = count_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &counter, nullptr);
    gst_object_unref(sink);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    run.error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message +
                (debug ? std::string(" (") + debug + ")" : std::string());
    g_error_free(error);
    g_free(debug);
  } else if (message != nullptr) {
    run.finished = true;
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // Caps must be read before the state goes to NULL, because deactivated pads lose them.
  for (const auto& spec : caps_pads) {
    const auto dot = spec.find('.');
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), spec.substr(0, dot).c_str());
    if (element == nullptr) continue;
    if (GstPad* pad = gst_element_get_static_pad(element, spec.substr(dot + 1).c_str())) {
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gchar* text = gst_caps_to_string(caps);
        run.caps[spec] = text;
        g_free(text);
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
    }
    gst_object_unref(element);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // The counters are plain ints written on streaming threads; going to NULL has ended those
  // threads, so these values are final.
  for (const auto& [name, counter] : counters) run.samples[name] = counter;
  return run;
}

// Parses a launch text; on failure records the parser's message in `error`.
inline GstElement* parse_pipeline(const std::string& text, std::string& error) {
  GError* failure = nullptr;
  // With the fatal flag, a recoverable problem such as an unknown element fails the parse instead
  // of giving a partial pipeline.
  GstElement* pipeline = gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &failure);
  if (failure != nullptr) {
    error = failure->message;
    g_error_free(failure);
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

}  // namespace tavimo::testing
