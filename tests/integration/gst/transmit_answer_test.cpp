// The media server's answer on a real publish pipeline and a real peer: payload types onto the
// payloader, PLAYING and the bus on the first answer only.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/capture/answers.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/capture/source_switches.hpp"
#include "app/session/payload_lookup.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/integration/gst/gst_fixture.hpp"

namespace tavimo::capture {
namespace {

using settings::VideoCodec;

// Builds a publish pipeline held in PAUSED and the peers for both ends, so that answer_accepted
// can be called directly, without a session around it.
class TransmitAnswerTest : public testing::GstTest {
protected:
  void SetUp() override {
    reset_own_capture_for_tests();
    profile_ = kLinuxProfile;
    // The test pattern stands in for the camera. A live source yields no buffers in PAUSED, so no
    // frame leaves before an answer moves the pipeline to PLAYING.
    profile_.camera_branch = "videotestsrc name=camera_source is-live=true ! {} ! videoconvertscale";
    // env_ only points at profile_; both are members of the fixture, so the pointer holds for the
    // whole test.
    env_.profile = &profile_;
  }
  std::expected<PublishPipeline, session::SessionError> start_pipeline() {
    PublishStart start;
    start.target = session::CameraTarget{{"", "Cam", {}, {320, 180, 30, false}}};
    start.request.target = start.target;
    start.request.preset.audio = false;
    start.encoder = {VideoCodec::H264, "x264enc", false};
    // This is the payload type before any answer; the test reads 96 back from the payloader after
    // the rejected answer.
    start.video_payload_type = 96;
    auto p = start_publish_pipeline(start, env_);
    if (p) {
      auto paused = set_pipeline_state(p->pipeline, GST_STATE_PAUSED);
      EXPECT_TRUE(paused) << paused.error();
    }
    return p;
  }
  client::Peer peer(rtc::PeerConfig config) {
    // Port 0 lets the system pick a free port, so the leg and the viewer can both bind on
    // loopback.
    auto p = client::Peer::create(io_.get_executor(), std::move(config), *rtc::SocketAddress::parse("127.0.0.1:0"), true);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  static guint payloader_pt(GstElement* pipeline) {
    // gst_bin_get_by_name returns a new reference, which is dropped below once pt has been read.
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
    guint pt = 0;
    g_object_get(pay, "pt", &pt, nullptr);
    gst_object_unref(pay);
    return pt;
  }
  static GstState state_of(GstElement* pipeline) {
    GstState state = GST_STATE_VOID_PENDING;
    // State changes may finish asynchronously, so this waits up to five seconds for a pending one
    // before reporting the current state.
    gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
    return state;
  }

  boost::asio::io_context io_;
  ElementProfile profile_;
  PublishEnvironment env_;
};

TEST_F(TransmitAnswerTest, FirstAnswerStartsTheLegLaterOnesOnlyReapply) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  auto pipeline = start_pipeline();
  ASSERT_TRUE(pipeline) << pipeline.error().debug_text();

  auto leg = peer(session::rtc_media_config(VideoCodec::H264, true, false));
  auto viewer_config = client::peer_config(true);
  viewer_config.remove_codec(rtc::Codec::Opus);
  auto viewer = peer(std::move(viewer_config));

  bool audio = true;
  std::optional<std::uint8_t> video_pt;
  std::optional<std::uint8_t> audio_pt;
  bool started = false;
  const std::vector<std::string> rids;
  // The target refers to the locals above, so what one call writes is visible to the checks and is
  // also the starting state of the next call.
  auto target = [&] {
    return SfuAnswerTarget{leg, *pipeline, VideoCodec::H264, sdr_color(), rids, audio, video_pt, audio_pt, started, [] {}};
  };

  // An unparsable answer leaves the leg and the pipeline as they were (the peer drops the offer it answered).
  ASSERT_TRUE(leg.create_offer(rtc::Direction::SendOnly, true, {}));
  auto bad = answer_accepted(target(), "garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, session::SessionError::Kind::Leg);
  EXPECT_FALSE(started);
  EXPECT_FALSE(video_pt);
  EXPECT_TRUE(audio);
  EXPECT_EQ(state_of(pipeline->pipeline), GST_STATE_PAUSED);
  EXPECT_EQ(payloader_pt(pipeline->pipeline), 96u);

  auto offer = leg.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer);
  auto answer = viewer.accept_offer(*offer);
  ASSERT_TRUE(answer);

  auto line = answer_accepted(target(), *answer);
  ASSERT_TRUE(line) << line.error().to_string();
  ASSERT_TRUE(video_pt);
  EXPECT_EQ(leg.codec_of_payload(*video_pt), rtc::Codec::H264);
  EXPECT_EQ(payloader_pt(pipeline->pipeline), *video_pt);
  EXPECT_TRUE(started);
  EXPECT_EQ(state_of(pipeline->pipeline), GST_STATE_PLAYING);
  ASSERT_TRUE(pipeline->bus && pipeline->bus->attached());
  // No Opus in the answer: audio goes off for the leg.
  EXPECT_FALSE(audio);
  EXPECT_FALSE(audio_pt);
  EXPECT_TRUE(line->starts_with("answer aceita, payload " + std::to_string(*video_pt) + " (sem áudio: ")) << *line;

  // A renegotiation: applied again, the bus stream stays the same.
  const auto* bus = pipeline->bus.get();
  // The first answer has been applied, so `started` is already true when the second one comes.
  auto again = leg.create_offer(rtc::Direction::SendOnly, false, {});
  ASSERT_TRUE(again) << again.error().to_string();
  auto second = viewer.accept_offer(*again);
  ASSERT_TRUE(second) << second.error().to_string();
  auto line2 = answer_accepted(target(), *second);
  ASSERT_TRUE(line2) << line2.error().to_string();
  EXPECT_EQ(pipeline->bus.get(), bus);
  // The line has no "(sem áudio: " part this time: the first answer had already turned audio off,
  // and the second call starts with it false.
  EXPECT_EQ(*line2, "answer aceita, payload " + std::to_string(*video_pt));
}

}  // namespace
}  // namespace tavimo::capture
