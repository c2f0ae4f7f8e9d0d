// The mixer's own pipeline, for real: Opus RTP into the queue of 256, levels, build errors, the teardown.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/audio_mixer/mixer.hpp"
#include "app/audio_mixer/texts.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

// Runs the mixer's real GStreamer pipeline and checks what leaves it: Opus packets, level reports,
// the routes sent at teardown and the texts of failed builds. Three tests start a whole Mixer with
// the settings from runtime(), while the last hands launch texts straight to build_mixer_pipeline.
// Packets come out through a bounded channel, which a test either reads or deliberately leaves to
// fill. Silence is judged by sending the packets through a second, separate decoding pipeline in
// decoded_peak.
class MixerRuntimePipeline : public testing::GstTest {
protected:
  void SetUp() override {
    // opusdec is needed by decoded_peak, to decode what the mixer encodes.
    for (const char* e : {"audiomixer", "audiodynamic", "opusenc", "rtpopuspay", "opusdec", "level", "appsink"})
      TAVIMO_REQUIRE_COMPONENT(testing::have_element(e), e);
  }
  static MixerRuntime runtime() {
    MixerRuntime rt;
    rt.discovery = false;
    return rt;
  }
};

// The largest absolute sample of Opus payloads decoded at 48 kHz stereo.
float decoded_peak(const std::vector<session::OutgoingPacket>& packets) {
  // Bare Opus payloads carry no stream header, so the caps must tell opusdec the channel count and
  // mapping. F32LE puts full scale at 1.0, and sync=false lets the sink hand out samples without
  // waiting for the clock.
  GstElement* p = gst_parse_launch(
      "appsrc name=in format=time caps=audio/x-opus,channel-mapping-family=0,channels=2,rate=48000 ! opusdec ! "
      "audioconvert ! audio/x-raw,format=F32LE ! appsink name=out sync=false",
      nullptr);
  GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  // The payload is copied because push_buffer takes ownership of the buffer; the caller's packets
  // stay intact.
  for (const auto& packet : packets)
    gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(packet.payload->data(), packet.payload->size()));
  // Without end-of-stream the pull loop below would block forever after the last sample; with it,
  // the pull returns null and the loop ends.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  float peak = 0;
  std::size_t samples = 0;
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(s), &map, GST_MAP_READ)) {
      const auto* f = reinterpret_cast<const float*>(map.data);
      for (std::size_t i = 0; i < map.size / sizeof(float); ++i) peak = std::max(peak, std::fabs(f[i]));
      samples += map.size / sizeof(float);
      gst_buffer_unmap(gst_sample_get_buffer(s), &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(p);
  // -1 means nothing was decoded, which a peak of 0 from true silence must not be confused with.
  return samples > 0 ? peak : -1.0f;
}

TEST_F(MixerRuntimePipeline, MutedMasterSendsOpusSilence) {
  MixerRequest request;  // audio off and not live: the master stays muted
  auto mixer = Mixer::start(request, 96, false, true, runtime());
  ASSERT_TRUE(mixer) << mixer.error();
  EXPECT_NE(mixer_launch_text(96, false).find("rtpopuspay pt=111"), std::string::npos);
  std::vector<session::OutgoingPacket> packets;
  // Fifty frames of 20 ms give one second of audio to measure.
  while (packets.size() < 50) {
    auto p = (*mixer)->packets().recv_for(2s);
    ASSERT_TRUE(p) << "no Opus packet within 2 s";
    EXPECT_EQ(p->kind, session::OutgoingPacket::Kind::Audio);
    packets.push_back(std::move(*p));
  }
  // RTP time for Opus runs at 48 kHz, so 0.020 s × 48000 = 960 ticks.
  EXPECT_EQ(packets[41].rtp_time - packets[40].rtp_time, 960u) << "20 ms frames";
  float peak = decoded_peak(packets);
  ASSERT_GE(peak, 0.0f) << "nothing decoded";
  // The floor of 1e-9 keeps log10 away from zero and gives -180 dB for pure silence. A peak of one
  // 16-bit step, 1/32768, is about -90.3 dB and still passes.
  EXPECT_LT(20 * std::log10(std::max(peak, 1e-9f)), -90.0f);
}

TEST_F(MixerRuntimePipeline, UnreadQueueKeeps256AndCountsTheRestAsDropped) {
  auto mixer = Mixer::start({}, 96, true, true, runtime());  // 5 ms frames fill the queue in under 2 s
  ASSERT_TRUE(mixer) << mixer.error();
  std::optional<MixerLevels> levels;
  for (int i = 0; i < 1000; ++i) {
    // take_levels() can come back empty, so the latest report is kept for the checks after the
    // loop.
    if (auto l = (*mixer)->take_levels()) levels = l;
    if (levels && levels->dropped > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(levels && levels->dropped > 0) << "no packet was ever dropped";
  EXPECT_EQ((*mixer)->packets().size(), session::kMixerPacketQueue);
  // The packet count includes dropped ones: with 3 dropped it must be at least 256 + 3 = 259.
  EXPECT_GE(levels->packets, session::kMixerPacketQueue + levels->dropped);
  EXPECT_TRUE(levels->level) << "the total meter reports";
  const auto version = (*mixer)->levels_version();
  for (int i = 0; i < 100 && (*mixer)->levels_version() == version; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT((*mixer)->levels_version(), version) << "levels keep coming";
}

TEST_F(MixerRuntimePipeline, DestroyingWithRoutesSendsTheEmptyRoutesFirst) {
  std::mutex m;
  std::vector<SurroundRoutes> sent;
  // The callback holds references to m and sent, so it has to be removed before they go out of
  // scope.
  set_surround_routes_seam([&](const SurroundRoutes& r) {
    std::lock_guard l(m);
    sent.push_back(r);
  });
  MixerRuntime rt = runtime();
  // Wraps the real build and tells the finished stage that a non-empty route is in force, giving
  // its teardown something to clear. A failed build is passed on unchanged.
  rt.builder = [](MixerBuild b) {
    auto stage = build_mixer_pipeline(std::move(b));
    if (stage) (*stage)->routes_sent({{"/usr/bin/game", {42}}});
    return stage;
  };
  auto mixer = Mixer::start({}, 96, false, true, rt);
  ASSERT_TRUE(mixer) << mixer.error();
  // Resets the unique_ptr inside the expected, destroying the mixer while the callback is still
  // installed to record the call.
  mixer->reset();
  set_surround_routes_seam({});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].empty());
}

TEST_F(MixerRuntimePipeline, BuildErrors) {
  struct Case {
    const char* launch;
    std::string expected;  // empty: any parse error text
  };
  // Each row gets one check further than the row before: parsing, being a pipeline, having an
  // element named rtp, that element being an appsink, then mix, then master.
  const Case cases[] = {
      {"audiotestsrc ! no-such-element-here", ""},
      {"fakesink", texts::kMixerNotPipeline},
      {"audiotestsrc is-live=true ! fakesink", texts::kMixerNoRtp},
      {"audiotestsrc is-live=true ! fakesink name=rtp", texts::kMixerBadRtp},
      {"audiotestsrc is-live=true ! rtpL16pay ! appsink name=rtp", texts::kMixerNoMix},
      {"audiotestsrc is-live=true ! audiomixer name=mix ! audioconvert ! rtpL16pay ! appsink name=rtp", texts::kMixerNoMaster},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = core::make_channel<session::OutgoingPacket>(4);
    MixerBuild b;
    // The build now owns the only sender, so the channel can close only when the failed build lets
    // go of it.
    b.rtp = std::move(sender);
    b.launch_text = c.launch;
    auto stage = build_mixer_pipeline(std::move(b));
    ASSERT_FALSE(stage) << c.launch;
    if (c.expected.empty()) EXPECT_FALSE(stage.error().empty());
    else EXPECT_EQ(stage.error(), c.expected) << c.launch;
    // A pipeline that played before failing may have queued a packet or two; then the queue is closed.
    auto left = receiver.try_recv();
    while (left) left = receiver.try_recv();
    EXPECT_EQ(left.error(), core::RecvError::Closed) << "the RTP sender is released with the failed build: " << c.launch;
  }
}

}  // namespace
}  // namespace tavimo::audio_mixer
