/*
 * Tests how audio levels are read from GStreamer "level" messages. One test runs a real pipeline
 * and checks each message on its bus until the stream ends; the other builds a structure by hand
 * to reach lists and field types the pipeline does not give.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cmath>

#include "app/session/session_utils.hpp"

namespace tavimo::session {
namespace {

// Every "level" message of a short real pipeline gives finite values; other messages give none.
TEST(SessionLevelMessages, RealLevelElement) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // Ten buffers of 4800 samples at 48 kHz make one second of sound, measured every 50 ms. Half
  // volume puts the peak near -6 dB, inside the -20 to 0 range checked below. sync=false runs it
  // faster than real time.
  GstElement* pipeline = gst_parse_launch(
      "audiotestsrc num-buffers=10 samplesperbuffer=4800 volume=0.5 ! audio/x-raw,channels=2,rate=48000 ! "
      "level interval=50000000 post-messages=true ! fakesink sync=false",
      &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  int levels = 0;
  int others = 0;
  for (;;) {
    // Returns null after 5 s without a message, so a stalled pipeline fails the test instead of
    // hanging it.
    GstMessage* m = gst_bus_timed_pop(bus, 5 * GST_SECOND);
    ASSERT_TRUE(m) << "no end of stream";
    auto type = GST_MESSAGE_TYPE(m);
    auto values = level_message_values(m);
    if (type == GST_MESSAGE_ELEMENT && gst_structure_has_name(gst_message_get_structure(m), "level")) {
      ASSERT_TRUE(values);
      // A sine at half volume; the message flushed at the end may carry no samples.
      if (std::isfinite(values->rms) && values->peak > -100.0f) {
        EXPECT_LE(values->rms, values->peak);
        EXPECT_LT(values->peak, 0.0f);
        EXPECT_GT(values->peak, -20.0f);
        ++levels;
      }
    } else {
      EXPECT_FALSE(values);
      ++others;
    }
    // An error ends the loop too, as no end of stream may follow it.
    bool done = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR;
    gst_message_unref(m);
    if (done) break;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  EXPECT_GT(levels, 0);
  EXPECT_GT(others, 0);
}

GValue double_value(double d) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_DOUBLE);
  g_value_set_double(&v, d);
  return v;
}

TEST(SessionLevelMessages, ChannelMaxOfListsAndMissingFields) {
  gst_init(nullptr, nullptr);
  GstStructure* s = gst_structure_new_empty("level");
  GValue list = G_VALUE_INIT;
  gst_value_list_init(&list, 3);
  // The maximum must skip the NaN wherever it stands: of -30, NaN and -12.5, the result is -12.5.
  for (double d : {-30.0, std::nan(""), -12.5}) {
    GValue v = double_value(d);
    gst_value_list_append_and_take_value(&list, &v);
  }
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, "x");
  gst_value_list_append_and_take_value(&list, &text);
  // The structure takes over the list and its contents, so the test must not unset it.
  gst_structure_take_value(s, "rms", &list);
  GValue empty = G_VALUE_INIT;
  gst_value_list_init(&empty, 0);
  gst_structure_take_value(s, "peak", &empty);
  gst_structure_set(s, "other", G_TYPE_INT, 3, nullptr);

  EXPECT_EQ(structure_channel_max(s, "rms"), -12.5f);  // the NaN and the text do not count
  EXPECT_FALSE(structure_channel_max(s, "peak"));      // an empty list
  EXPECT_FALSE(structure_channel_max(s, "other"));     // another type
  EXPECT_FALSE(structure_channel_max(s, "missing"));

  // The message takes ownership of the structure, so the unref below frees both. A valid "rms"
  // alone is not enough for a result.
  GstMessage* m = gst_message_new_element(nullptr, s);  // an empty "peak" list gives nothing
  EXPECT_FALSE(level_message_values(m));
  gst_message_unref(m);
}

}  // namespace
}  // namespace tavimo::session
