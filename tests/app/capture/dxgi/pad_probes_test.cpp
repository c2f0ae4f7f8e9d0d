/*
 * Tests the records kept by the GStreamer pad probes: which frames are inside the encoder, when it
 * last gave output, how old a buffer is at a pad and whether a keyframe was asked for. The first
 * tests call the recording functions directly with a manual clock and hand-made timestamps. The
 * fixture then sends real buffers and events through an identity element with probes attached. A
 * push runs downstream in the calling thread, so the results can be read as soon as it returns.
 */
#include "app/capture/dxgi/pad_probes.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

namespace tavimo::capture::dxgi {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kBase = 3'600'000'000'000'000;  // the own capture's PTS base (1000 h)

// Timestamps are stored without the base, so entry i is i * 1000. The 65th pushes out 1000 and
// leaves 2000 as the oldest.
TEST(PadProbes, InFlightKeepsTheNewest64AndAnOutputTrimsEveryOlderFrame) {
  core::ManualClock clock;
  InFlight in_flight(clock, true);
  for (std::uint64_t i = 1; i <= 65; ++i) record_frame_entered(in_flight, kBase + i * 1000);
  EXPECT_EQ(in_flight.queued(), 64u);
  EXPECT_EQ(in_flight.oldest(), 2000u);  // the based PTS, the first one dropped
  clock.advance(5s);
  // One output removes its own frame and all older ones, since an encoder may drop frames without
  // telling. From 2..65 this takes 39 entries and leaves 25, starting at 41000.
  record_frame_encoded(in_flight, kBase + 40 * 1000);  // frames 2 .. 40 (some dropped inside) have left
  EXPECT_EQ(in_flight.queued(), 25u);
  EXPECT_EQ(in_flight.oldest(), 41000u);
  EXPECT_EQ(in_flight.last_output_at(), core::Instant{} + 5s);
  record_frame_entered(in_flight, 500u);  // below the base: taken as it is
  EXPECT_EQ(in_flight.queued(), 26u);
}

// Without a timestamp there is nothing to queue on entry and no way to tell which frame left on
// output. The output still proves that the encoder is alive, so its time moves.
TEST(PadProbes, BuffersWithoutPtsLeaveTheQueueButRefreshTheOutputTime) {
  core::ManualClock clock;
  InFlight in_flight(clock, true);
  record_frame_entered(in_flight, std::nullopt);
  EXPECT_EQ(in_flight.queued(), 0u);
  record_frame_entered(in_flight, kBase + 10);
  clock.advance(2s);
  record_frame_encoded(in_flight, std::nullopt);
  EXPECT_EQ(in_flight.queued(), 1u);
  EXPECT_EQ(in_flight.last_output_at(), core::Instant{} + 2s);
}

TEST(PadProbes, ElementAgeTable) {
  struct Case {
    std::optional<std::uint64_t> pts, clock, base;
    std::optional<float> age;
  } cases[] = {
      {kBase + 1'000'000'000, 5'000'000'000, 1'500'000'000, 2500.0f},  // running 3.5 s, frame 1 s
      {1'000'000'000, 5'000'000'000, 1'500'000'000, 2500.0f},          // no base in the PTS
      {kBase + 4'000'000'000, 5'000'000'000, 1'500'000'000, 0.0f},     // frame after the running time
      {kBase, 1'000, 2'000, 0.0f},                                      // clock before the base time
      {std::nullopt, 5, 1, std::nullopt},
      {kBase, std::nullopt, 1, std::nullopt},
      {kBase, 5, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(element_age_ms(c.pts, c.clock, c.base), c.age);
}

// An identity element between two test pads, with the probes on its source pad.
class PadProbesFlow : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    identity_ = gst_element_factory_make("identity", nullptr);
    ASSERT_NE(identity_, nullptr);
    // A new element has a floating reference. No bin takes it over here, so the fixture claims it
    // and releases it itself.
    gst_object_ref_sink(identity_);
    feed_ = gst_pad_new("feed", GST_PAD_SRC);
    drain_ = gst_pad_new("drain", GST_PAD_SINK);
    // A chain function owns its buffer, so the drain has to release it.
    gst_pad_set_chain_function(drain_, [](GstPad*, GstObject*, GstBuffer* b) {
      gst_buffer_unref(b);
      return GST_FLOW_OK;
    });
    GstPad* sink = gst_element_get_static_pad(identity_, "sink");
    src_ = gst_element_get_static_pad(identity_, "src");
    gst_pad_link(feed_, sink);
    gst_pad_link(src_, drain_);
    gst_object_unref(sink);
    // Pads start out inactive and refuse data until they are activated. These two belong to no
    // element whose state change would do it for them.
    gst_pad_set_active(feed_, TRUE);
    gst_pad_set_active(drain_, TRUE);
    gst_element_set_state(identity_, GST_STATE_PLAYING);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // GStreamer expects a stream start and a segment, in this order, before the first buffer.
    gst_pad_push_event(feed_, gst_event_new_stream_start("probes"));
    gst_pad_push_event(feed_, gst_event_new_segment(&segment));
  }
  void TearDown() override {
    // Checked for null because a test may have dropped the element and its source pad already. An
    // element has to be in the NULL state before its last reference goes.
    if (identity_) gst_element_set_state(identity_, GST_STATE_NULL);
    gst_pad_set_active(feed_, FALSE);
    gst_pad_set_active(drain_, FALSE);
    if (src_) gst_object_unref(src_);
    if (identity_) gst_object_unref(identity_);
    gst_object_unref(feed_);
    gst_object_unref(drain_);
  }
  void push(std::optional<std::uint64_t> pts) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, 16, nullptr);
    // Left unset, the timestamp of a new buffer is GST_CLOCK_TIME_NONE, which stands for a buffer
    // without PTS.
    if (pts) GST_BUFFER_PTS(b) = *pts;
    // The push takes over the buffer whatever it returns, so nothing is released here.
    EXPECT_EQ(gst_pad_push(feed_, b), GST_FLOW_OK);
  }

  GstElement* identity_ = nullptr;
  GstPad* feed_ = nullptr;
  GstPad* drain_ = nullptr;
  GstPad* src_ = nullptr;
};

TEST_F(PadProbesFlow, OnlyAnUpstreamForceKeyUnitSetsTheRequest) {
  auto request = std::make_shared<KeyframeRequest>(false);
  ASSERT_TRUE(add_keyframe_request_probe(src_, request));
  // Events pushed from the sink pad travel upstream and those from feed_ downstream. Both near
  // misses come first, since the flag would stay set after a real request.
  gst_pad_push_event(drain_, gst_event_new_reconfigure());  // another upstream event
  EXPECT_FALSE(request->load());
  gst_pad_push_event(feed_, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                                           GST_CLOCK_TIME_NONE, TRUE, 1));
  EXPECT_FALSE(request->load());
  gst_pad_push_event(drain_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1));
  EXPECT_TRUE(request->load());
  EXPECT_EQ(request.use_count(), 2);  // the probe's reference
}

TEST_F(PadProbesFlow, FrameProbesAndAgesSeeTheBuffers) {
  core::ManualClock clock;
  auto in_flight = std::make_shared<InFlight>(clock, true);
  auto ages = std::make_shared<AgeSamples>("enc");
  GstPad* identity_sink = gst_element_get_static_pad(identity_, "sink");
  // Entry is recorded on the sink pad and exit on the source pad, so one push through the element
  // touches both records with the same PTS.
  ASSERT_TRUE(add_frame_entered_probe(identity_sink, in_flight));
  gst_object_unref(identity_sink);
  ASSERT_TRUE(add_frame_encoded_probe(src_, in_flight));
  ASSERT_TRUE(add_element_age_probe(src_, ages));

  push(kBase + 1000);  // no clock yet: no age
  EXPECT_TRUE(ages->drain().empty());
  EXPECT_EQ(in_flight->queued(), 0u);  // entered, then left at once

  GstClock* system = gst_system_clock_obtain();
  gst_element_set_clock(identity_, system);
  // A base time 3 s in the past makes the running time about 3 s at once, without waiting.
  gst_element_set_base_time(identity_, gst_clock_get_time(system) - 3 * GST_SECOND);
  gst_object_unref(system);
  push(kBase + GST_SECOND);  // running ~3 s, frame 1 s: ~2000 ms old
  push(std::nullopt);
  auto drained = ages->drain();
  ASSERT_EQ(drained.size(), 1u);
  // The clock only runs on from here, so the age cannot be below 2000 ms. The generous upper bound
  // leaves room for a slow machine.
  EXPECT_GE(drained[0], 2000.0f);
  EXPECT_LT(drained[0], 2000.0f + 60'000.0f);
  EXPECT_TRUE(ages->drain().empty());

  // The local pointer and the two probes hold it. The later count of 1 shows that both probes
  // freed theirs when the element went away.
  EXPECT_EQ(in_flight.use_count(), 3);
  gst_element_set_state(identity_, GST_STATE_NULL);
  gst_object_unref(identity_);  // the pads and their probes go with the element
  gst_object_unref(src_);
  // Cleared so that TearDown does not release them a second time.
  src_ = nullptr;
  identity_ = nullptr;
  EXPECT_EQ(in_flight.use_count(), 1);
  EXPECT_EQ(ages.use_count(), 1);
}

}  // namespace
}  // namespace tavimo::capture::dxgi
