/*
 * Exercises the recovery rules of a viewing leg on state built by hand: each test calls one of the
 * watch functions and reads back the status, the rejection list or the returned delay. Time comes
 * from a manual clock handed over as an instant, so backoffs and request spacing are checked
 * without sleeping. GStreamer is initialised once for the fixture's tests, before a pipeline is
 * built.
 */
#include "app/decode/watch_recovery.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/app/decode/fakes/fake_elements.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;

class WatchLegRecovery : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // Moves the pipeline out of the fake starter's result without testing it, so the starter has to
  // succeed.
  VideoReceivePipeline pipeline_of(DecoderChoice decoder) {
    auto video = starter.starter()(VideoCodec::H264, 96, decoder, {}, leg.clock, false);
    return std::move(*video);
  }

  core::ManualClock clock;
  fakes::FakeDecoderPeer peer;
  fakes::FakeStarter starter;
  // Declared after clock because its initialiser calls clock.now(), and members are built in
  // declaration order.
  VideoDecoderLeg leg{LegClock(true), clock.now()};
};

TEST_F(WatchLegRecovery, RejectsOnlyHardwareDecodersAndGivesUpAtTheThirdRestart) {
  // The rows run in order on one leg, so each expects the rejections and restarts left by those
  // before it.
  struct Step {
    DecoderChoice running;
    bool reject;
    std::vector<std::string_view> rejected_after;
    const char* state_after;
  } steps[] = {
      {{"d3d11h264dec", true}, true, {"d3d11h264dec"}, "Recovering"},
      {{"avdec_h264", false}, true, {"d3d11h264dec"}, "Recovering"},  // a software decoder is rebuilt
      {{"avdec_h264", false}, false, {"d3d11h264dec"}, "Error(\"Não foi possível retomar o vídeo. Tente novamente.\")"},
  };
  leg.status.state.value = session::ViewerState::UnsupportedCodec{"H.264"};
  int keyframes = 0;
  for (const auto& s : steps) {
    leg.video = pipeline_of(s.running);
    record_watch_failure(leg, peer, "decoder_flow_failed", s.reject, clock.now());
    EXPECT_FALSE(leg.video);
    EXPECT_EQ(leg.rejected, s.rejected_after);
    EXPECT_EQ(leg.status.state.debug_text(), s.state_after);
    EXPECT_EQ(leg.status.failure_reason, "decoder_flow_failed");
    // A keyframe is requested only when the leg goes on recovering: the count reads 1, then 2, and
    // stays 2 on the row that gives up.
    if (leg.status.state.name() == "Recovering") ++keyframes;
    EXPECT_EQ(peer.keyframe_requests, keyframes);
    clock.advance(10s);
  }
  // Given up: nothing changes any more.
  leg.video = pipeline_of({"avdec_h264", false});
  record_watch_failure(leg, peer, "decoder_pipeline_failed", true, clock.now());
  EXPECT_TRUE(leg.video);
  EXPECT_EQ(leg.status.failure_reason, "decoder_flow_failed");
}

TEST_F(WatchLegRecovery, KeyframeRequestsAreSpacedByMode) {
  for (bool low : {true, false}) {
    leg = VideoDecoderLeg(LegClock(low), clock.now());
    peer.keyframe_requests = 0;
    const auto spacing = low ? 100ms : 500ms;
    EXPECT_TRUE(watch_keyframe_request(leg, peer, clock.now()));
    // One millisecond short is refused and the exact spacing accepted: 99 ms and 100 ms when low
    // is true. The refusal neither reaches the peer nor restarts the interval.
    EXPECT_FALSE(watch_keyframe_request(leg, peer, clock.now() + spacing - 1ms));
    EXPECT_TRUE(watch_keyframe_request(leg, peer, clock.now() + spacing));
    EXPECT_EQ(peer.keyframe_requests, 2);
    clock.advance(1s);
  }
}

TEST_F(WatchLegRecovery, AudioStopBacksOffAndClearsTheLevel) {
  leg.status.audio_level = session::AudioLevel{-20, -6};
  EXPECT_EQ(stop_watch_decoder(leg, clock.now()), core::Duration{1s});
  EXPECT_FALSE(leg.status.audio_level);
  EXPECT_FALSE(leg.audio);
  EXPECT_EQ(stop_watch_decoder(leg, clock.now()), core::Duration{2s});
  EXPECT_EQ(stop_watch_decoder(leg, clock.now()), core::Duration{4s});
  // The third delay of 4 s counts from the same instant, so 3 s later it is still running.
  EXPECT_FALSE(leg.audio_backoff.due(clock.now() + 3s));
}

TEST(WatchLegSamples, TakeSharedSampleCopiesAndKeeps) {
  RtpTimeSlot slot;
  EXPECT_FALSE(take_shared_sample(slot));
  slot.store(5'000, 77);
  auto first = take_shared_sample(slot);
  // A second read must give the same pair, which shows that reading does not empty the slot.
  auto again = take_shared_sample(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::make_pair(std::uint64_t{5'000}, std::uint32_t{77}));
  EXPECT_EQ(first, again);
}

}  // namespace
}  // namespace tavimo::decode
