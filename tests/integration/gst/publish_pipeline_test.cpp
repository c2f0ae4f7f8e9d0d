// Publish pipeline start and wiring on real GStreamer: sinks, layers, the own-capture fallback, the queue's
// limits, bus texts and the bus stream.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <set>

#include "app/capture/grab_stamp.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/capture/rtp_sink.hpp"
#include "app/capture/source_switches.hpp"
#include "core/env.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;
using settings::VideoCodec;

// Starts publish pipelines on real GStreamer and checks what comes out: RTP packets with their
// layer, epoch and capture time, preview frames, start errors and bus texts. SetUp swaps the
// camera for a live test picture and points the environment at the fixture's own profile, so a
// test can adjust both before it starts. The test then sets PLAYING itself and reads packets from
// the pipeline's channel. Where a case needs an exact graph, a hand-written launch text goes
// straight to the wiring step or to the sink installer.
class PublishPipelineTest : public testing::GstCriticalFreeTest {
protected:
  void SetUp() override {
    GstCriticalFreeTest::SetUp();
    // Own capture stays disabled for the whole process once it has failed, so without this reset
    // the fallback test would change the tests that run after it.
    reset_own_capture_for_tests();
    profile_ = kLinuxProfile;
    profile_.camera_branch = "videotestsrc name=camera_source is-live=true ! {} ! videoconvertscale";
    // env_ holds a pointer, so a later edit of profile_, such as the overlay test's camera branch,
    // counts without assigning it again.
    env_.profile = &profile_;
  }
  // Baseline: a 320x180 camera at 30 frames a second, x264enc, no audio and no layers, which gives
  // a single stream on layer 0.
  static PublishStart camera_start() {
    PublishStart start;
    start.target = session::CameraTarget{{"", "Cam", {}, {320, 180, 30, false}}};
    start.request.target = start.target;
    start.request.preset.audio = false;
    start.encoder = {VideoCodec::H264, "x264enc", false};
    return start;
  }
  // Plays the pipeline until every wanted layer has sent a packet (or 15 s pass); the layers seen.
  static std::set<std::uint64_t> play_until(PublishPipeline& p, std::set<std::uint64_t> wanted) {
    EXPECT_TRUE(set_pipeline_state(p.pipeline, GST_STATE_PLAYING));
    std::set<std::uint64_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Whole sets are compared, so a packet from an unwanted layer keeps them unequal until the
    // deadline, and the caller's comparison then fails and shows the extra layer.
    while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
      // The one-second limit lets the deadline be checked again even when nothing arrives.
      auto packet = p.rtp_rx.recv_for(1s);
      if (!packet) continue;
      EXPECT_EQ(packet->epoch, p.epoch);
      EXPECT_EQ(packet->kind, 0u);
      seen.insert(packet->layer);
    }
    return seen;
  }
  ElementProfile profile_;
  PublishEnvironment env_;
};

TEST_F(PublishPipelineTest, SingleStreamSendsLayerZero) {
  auto start = camera_start();
  // A nonzero epoch, so a packet whose epoch was left at zero cannot pass the comparison in
  // play_until.
  start.epoch = 7;
  auto p = start_publish_pipeline(start, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_EQ(p->keyframe_seen.size(), 1u);
  EXPECT_EQ(play_until(*p, {0}), (std::set<std::uint64_t>{0}));
  EXPECT_EQ(p->color, sdr_color());
  // The first keyframe reached the payloader.
  for (int i = 0; i < 50 && !p->keyframe_seen[0]->load(); ++i) std::this_thread::sleep_for(20ms);
  // The loop above allows 50 * 20 ms = 1 s, because the flag is set by the running pipeline and
  // not by this thread.
  EXPECT_TRUE(p->keyframe_seen[0]->load());
}

TEST_F(PublishPipelineTest, FourLayersAndLightLayerOnFakes) {
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  auto start = camera_start();
  start.encoder = {VideoCodec::H264, "nvd3d11h264enc", true};
  start.layers = {{"180", 320, 180, 800}, {"144", 256, 144, 600}, {"120", 212, 120, 400}, {"90", 160, 90, 300}};
  start.light = light_layer_plan({VideoCodec::H265, "qsvh265enc", true}, start.target, start.request.preset, {});
  auto p = start_publish_pipeline(start, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  // One flag for each ladder layer and none for the light layer, which still sends, as layer 4
  // after the ladder's 0 to 3.
  EXPECT_EQ(p->keyframe_seen.size(), 4u);
  EXPECT_EQ(play_until(*p, {0, 1, 2, 3, 4}), (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST_F(PublishPipelineTest, MissingSinkFailsWithItsName) {
  // rtp_180 is a real appsink, while rtp_90 has the right name on a fakesink. A lookup by name
  // alone would find both, so the failure must come from the element's type.
  GstElement* parsed = gst_parse_launch(
      "videotestsrc ! tee name=t t. ! queue ! appsink name=rtp_180 t. ! queue ! fakesink name=rtp_90", nullptr);
  ASSERT_NE(parsed, nullptr);
  auto start = camera_start();
  start.layers = {{"180", 320, 180, 800}, {"90", 160, 90, 300}};
  auto p = wire_publish_pipeline(parsed, start, env_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "appsink rtp_90 não encontrado");
  EXPECT_EQ(p.error().kind, session::SessionError::Kind::Gst);
}

// A recycled buffer keeps its metas: stamping it again leaves one stamp, the new grab's.
TEST_F(PublishPipelineTest, AReusedBufferTakesTheNewGrabTime) {
  GstBuffer* buffer = gst_buffer_new();
  const core::WallTime first{std::chrono::seconds(1'700'000'000)};
  add_grab_stamp(buffer, first);
  EXPECT_EQ(grab_stamp(buffer), first);
  add_grab_stamp(buffer, first + 16ms);
  EXPECT_EQ(grab_stamp(buffer), first + 16ms);
  int stamps = 0;
  // The iterator keeps its position in state, which has to start as null. The filter counts just
  // the reference timestamps.
  gpointer state = nullptr;
  while (gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) ++stamps;
  EXPECT_EQ(stamps, 1);
  gst_buffer_unref(buffer);
}

// Frames carry the time of the grab they show: a compositor repeating a picture repeats its grab's time, the
// next grab brings a later one. (Dated from the PTS at the payloader, every repeat looked fresh.)
TEST_F(PublishPipelineTest, ARepeatedPictureKeepsItsGrabTime) {
  // The compositor works at a fixed 30 frames a second and goes on showing the last picture, so
  // packets keep coming after a single push. With key-int-max=1 each of those frames is a
  // keyframe.
  GstElement* parsed = gst_parse_launch(
      "appsrc name=capture_source is-live=true format=time do-timestamp=true "
      "caps=video/x-raw,format=I420,width=64,height=64,framerate=30/1 ! "
      "compositor name=comp latency=33333333 background=black ! video/x-raw,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1 ! "
      "rtph264pay name=pay config-interval=-1 ! appsink name=rtp sync=false",
      nullptr);
  ASSERT_NE(parsed, nullptr);
  auto p = wire_publish_pipeline(parsed, camera_start(), env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  GstElement* source = gst_bin_get_by_name(GST_BIN(p->pipeline), "capture_source");
  const auto push_grab = [&] {
    // An I420 frame of 64x64 has 4096 luma bytes and half as many for chroma, 6144 in all. The
    // push takes over the buffer, so it is not released here.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 64 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 0x80, 64 * 64 * 3 / 2);
    // Read before the push, which makes it a lower bound for the stamp the frame gets.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
    return before;
  };
  // The capture times of the next `frames` frames.
  const auto frame_times = [&](std::size_t frames) {
    std::vector<core::WallTime> times;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (times.size() < frames && std::chrono::steady_clock::now() < deadline) {
      auto packet = p->rtp_rx.recv_for(1s);
      // Packets without a capture time are passed over. After ten seconds the list may be shorter
      // than asked for, so callers have to check what they got.
      if (packet && packet->capture_time) times.push_back(*packet->capture_time);
    }
    return times;
  };
  const auto first_grab = push_grab();
  // Frames the compositor made of its background before the picture reached it come first.
  auto repeats = frame_times(12);
  // Background frames are dated before the grab and are dropped here. Of the twelve times read, up
  // to six may go before the check below fails.
  std::erase_if(repeats, [&](core::WallTime t) { return t < first_grab; });
  ASSERT_GE(repeats.size(), 6u) << "the compositor repeats the one picture";
  for (const auto& t : repeats) {
    EXPECT_EQ(t, repeats.front());
    EXPECT_GE(t, first_grab);
    // At 30 frames a second 100 ms is three frames, so six repeats dated by their own output time
    // would run past this bound.
    EXPECT_LT(t, first_grab + 100ms);
  }
  // Puts the second grab beyond the 100 ms allowed for the first, so one time cannot pass for both
  // grabs.
  std::this_thread::sleep_for(100ms);
  const auto second_grab = push_grab();
  bool later_seen = false;
  for (const auto& t : frame_times(12)) {
    // Packets queued before the second push still carry the first time, so both are accepted.
    // later_seen then proves that the new grab got through.
    EXPECT_TRUE(t == repeats.front() || t >= second_grab) << "a frame shows one of the two grabs";
    later_seen = later_seen || t >= second_grab;
  }
  EXPECT_TRUE(later_seen);
  gst_object_unref(source);
}

TEST_F(PublishPipelineTest, GoneSourceIsRefusedBeforeParsing) {
  auto start = camera_start();
  start.target = session::WindowTarget{"w", "a", 0x1234, 1};
  // Answers false for whatever it is asked, so the window id need not belong to a real window.
  env_.target_valid = [](const session::CaptureTarget&) { return false; };
  auto p = start_publish_pipeline(start, env_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "A fonte escolhida não está mais disponível");
}

TEST_F(PublishPipelineTest, OwnCaptureFailureFallsBackOnceForTheProcess) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("ximagesrc"), "ximagesrc");
  int attempts = 0;
  // Counts the attempt, checks that there is an appsrc to feed, and returns the error of the
  // unavailable capture, which leaves the start to fall back to ximagesrc.
  env_.own_capture = [&](const OwnCaptureStart& s) -> std::expected<std::unique_ptr<OwnCapture>, std::string> {
    ++attempts;
    EXPECT_NE(s.appsrc, nullptr);
    return own_capture_unavailable()(s);
  };
  env_.monitors = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 640, 360, false});
  };
  env_.target_valid = [](const session::CaptureTarget&) { return true; };
  PublishStart start = camera_start();
  start.target = session::MonitorTarget{"screen", 0, 640, 360, 0, 0};
  start.request.preset.mode = settings::TransmitMode::RemoteControl;
  // The first round tries own capture and falls back; the second must go straight to ximagesrc.
  // Both end with the same source, so only the attempt count of 1 tells them apart.
  for (int round = 0; round < 2; ++round) {
    auto p = start_publish_pipeline(start, env_);
    ASSERT_TRUE(p) << p.error().debug_text();
    GstElement* source = gst_bin_get_by_name(GST_BIN(p->pipeline), "capture_source");
    ASSERT_NE(source, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(source)), "ximagesrc");
    gst_object_unref(source);
    EXPECT_FALSE(p->own_capture);
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(own_capture_disabled());
}

// Pushes white 320x180 frames into the own capture's appsrc with the running time + 1000 h as PTS.
class WhiteFrameCapture final : public OwnCapture {
public:
  // The caps are set before the thread starts, so they are in place for the first buffer. Both
  // element pointers are borrowed without a reference, so the thread has to end before the
  // elements do.
  explicit WhiteFrameCapture(const OwnCaptureStart& s) : pipeline_(s.pipeline), appsrc_(s.appsrc) {
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx,width=320,height=180,framerate=30/1");
    g_object_set(appsrc_, "caps", caps, nullptr);
    gst_caps_unref(caps);
    worker_ = std::thread([this] { run(); });
  }
  // Joins the thread while the members it uses still exist; destroying a joinable std::thread
  // would end the program.
  ~WhiteFrameCapture() override { stop(); }
  protocol::ColorSpec color() const override { return sdr_color(); }
  // Can be called again: after the first join the thread is no longer joinable, so an explicit
  // stop followed by the destructor does no harm.
  void stop() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

private:
  void run() {
    // In nanoseconds: 1000 h * 3600 s * 1,000,000,000 = 3.6e15.
    constexpr std::uint64_t kOffset = 3'600'000'000'000'000;
    while (!stop_) {
      std::this_thread::sleep_for(33ms);
      GstClock* clock = gst_element_get_clock(pipeline_);
      // There is no clock until the pipeline is set to play, so the thread idles in steps of 33 ms
      // until then.
      if (clock == nullptr) continue;
      const GstClockTime now = gst_clock_get_time(clock);
      gst_object_unref(clock);
      const GstClockTime base = gst_element_get_base_time(pipeline_);
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 320 * 180 * 4, nullptr);
      gst_buffer_memset(buffer, 0, 0xff, 320 * 180 * 4);
      // The comparison keeps the unsigned subtraction from wrapping while the clock has not passed
      // the base time. Two seconds into playing, the PTS is 1000 h and 2 s.
      GST_BUFFER_PTS(buffer) = (now > base ? now - base : 0) + kOffset;
      GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
      gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    }
  }
  GstElement* pipeline_;
  GstElement* appsrc_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Frames leaving the compositor: whether the top-left corner (away from the overlay) shows the capture.
struct CornerFrames {
  // Atomic because the probe writes the counts on a streaming thread while the test polls them.
  std::atomic<int> white{0};
  std::atomic<int> black_after_white{0};
};

// Probe on the compositor's source pad. It maps the frame, unpacks the first 32 pixels of row 10
// into a known layout and calls the frame white only if all 32 are bright. It returns OK on each
// path, so frames it cannot read still flow on.
GstPadProbeReturn look_at_corner(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* frames = static_cast<CornerFrames*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (buffer == nullptr || caps == nullptr) {
    if (caps) gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
  }
  GstVideoInfo vinfo;
  GstVideoFrame frame;
  const bool ok = gst_video_info_from_caps(&vinfo, caps) && gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_READ);
  gst_caps_unref(caps);
  if (!ok) return GST_PAD_PROBE_OK;
  // Unpacked to AYUV/ARGB (8 bits) or AYUV64/ARGB64 (16 bits), component 1 of a pixel is luma or red: high
  // for white, low for black. The line has room for the wider form and for an unpack that rounds the width up.
  const GstVideoFormatInfo* finfo = vinfo.finfo;
  const bool wide = GST_VIDEO_FORMAT_INFO_BITS(gst_video_format_get_info(finfo->unpack_format)) > 8;
  // 32 pixels take 128 bytes at 4 bytes each or 256 at 8, so 512 is twice the larger need.
  std::vector<std::uint8_t> line(8 * 64);
  gpointer planes[GST_VIDEO_MAX_PLANES];
  gint strides[GST_VIDEO_MAX_PLANES];
  for (guint i = 0; i < GST_VIDEO_MAX_PLANES; ++i) {
    planes[i] = GST_VIDEO_FRAME_PLANE_DATA(&frame, i);
    strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
  }
  finfo->unpack_func(finfo, GST_VIDEO_PACK_FLAG_NONE, line.data(), planes, strides, 0, 10, 32);
  gst_video_frame_unmap(&frame);
  int bright = 0;
  // In the wide form a component has two bytes, and byte 3 is the high half of component 1 on a
  // little-endian machine. Pixel 5 is thus read at 8 * 5 + 3 = 43, or at 4 * 5 + 1 = 21 in the
  // narrow form.
  for (int x = 0; x < 32; ++x) bright += (wide ? line[8 * x + 3] : line[4 * x + 1]) > 128;
  // Dark frames before the first white one are not counted, since the compositor may start before
  // the capture delivers. After that, a frame that is not fully white means the capture's picture
  // was lost.
  if (bright == 32) ++frames->white;
  else if (frames->white > 0) ++frames->black_after_white;
  return GST_PAD_PROBE_OK;
}

TEST_F(PublishPipelineTest, OwnCaptureAheadByThousandHoursStillFillsTheOverlayCompositor) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("compositor"), "compositor");
  // The overlay is black and sits at the bottom right, so it cannot be what makes the top-left
  // corner bright.
  profile_.overlay_camera_branch =
      "videotestsrc name=overlay_camera is-live=true pattern=black ! {} ! queue max-size-buffers=2 leaky=downstream";
  env_.own_capture = [](const OwnCaptureStart& s) -> std::expected<std::unique_ptr<OwnCapture>, std::string> {
    return std::make_unique<WhiteFrameCapture>(s);
  };
  env_.monitors = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 320, 180, false});
  };
  env_.target_valid = [](const session::CaptureTarget&) { return true; };
  PublishStart start = camera_start();
  start.target = session::MonitorTarget{"screen", 0, 320, 180, 0, 0};
  start.request.target = start.target;
  start.request.preset.mode = settings::TransmitMode::RemoteControl;
  start.request.camera_overlay = settings::CameraOverlay{"", "cam", {160, 90, 30, false}, settings::CameraCorner::BottomRight,
                                                         settings::OverlaySize::Small};
  auto p = start_publish_pipeline(start, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_TRUE(p->own_capture);
  GstElement* comp = gst_bin_get_by_name(GST_BIN(p->pipeline), "comp");
  ASSERT_NE(comp, nullptr);
  CornerFrames frames;
  GstPad* src = gst_element_get_static_pad(comp, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, look_at_corner, &frames, nullptr);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  for (auto end = std::chrono::steady_clock::now() + 10s; frames.white < 10 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  // The probe holds the address of frames, which is declared after p and so destroyed before it.
  // Going to NULL ends the streaming threads first and also makes the counts final.
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_NULL));
  gst_object_unref(src);
  gst_object_unref(comp);
  EXPECT_GE(frames.white.load(), 10);
  EXPECT_EQ(frames.black_after_white.load(), 0);
}

TEST_F(PublishPipelineTest, PreviewSinkFillsTheSlot) {
  auto p = start_publish_pipeline(camera_start(), env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_TRUE(p->preview);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  bool filled = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !filled && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    // Both are required: a frame that was counted but not kept in the slot would not be enough.
    filled = p->preview->decoded_frames() > 0 && p->preview->latest().has_value();
  }
  EXPECT_TRUE(filled);
}

// Builds a packet without padding or contributing sources; the caller owns it until a push takes
// it over. The header can be written only while the buffer is mapped, and a zero payload skips the
// fill because there is nothing to write to.
GstBuffer* rtp_buffer(std::size_t payload, std::uint32_t timestamp, bool marker) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(payload), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_timestamp(&rtp, timestamp);
  gst_rtp_buffer_set_marker(&rtp, marker);
  if (payload > 0) std::memset(gst_rtp_buffer_get_payload(&rtp), 0xab, payload);
  gst_rtp_buffer_unmap(&rtp);
  return buffer;
}

TEST_F(PublishPipelineTest, FullQueueDropsAndCountsWhileSinksAnswerOk) {
  // max-buffers=0 leaves the app sink's own queue unlimited and sync=false hands packets on
  // without waiting for their time, so the channel is the place where packets get dropped.
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264 "
      "! appsink name=rtp sync=false max-buffers=0",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  auto [sender, receiver] = core::make_channel<RtpPacket>(kRtpQueueCapacity);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "rtp");
  install_rtp_sink(GST_APP_SINK(sink), RtpSinkData{0, 2, sender, dropped, 9, nullptr, &core::system_clock(), {}, {}});
  gst_object_unref(sink);
  sender.reset();
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  constexpr int kPackets = 5000;
  for (int i = 0; i < kPackets; ++i) {
    // Packet 0 has no payload and packet 1 no PTS. Both come early enough to stay in the queue and
    // are checked at the end.
    GstBuffer* buffer = rtp_buffer(i == 0 ? 0 : 100, 1000 + i, i % 10 == 9);
    GST_BUFFER_PTS(buffer) = i == 1 ? GST_CLOCK_TIME_NONE : GstClockTime(i) * GST_MSECOND;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* eos = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS) << "a sink answered other than OK";
  gst_message_unref(eos);
  gst_object_unref(bus);
  EXPECT_EQ(receiver.size(), kRtpQueueCapacity);
  // Nothing is received before end of stream, so the channel fills once and each later packet is
  // counted as dropped. The oldest packets stay, which is why the first one read has timestamp
  // 1000.
  EXPECT_EQ(dropped->load(), std::uint64_t(kPackets - kRtpQueueCapacity));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->payload->empty());
  EXPECT_EQ(first->layer, 2u);
  EXPECT_EQ(first->epoch, 9u);
  EXPECT_EQ(first->rtp_timestamp, 1000u);
  // Zero is a real PTS and must stay distinct from the missing one of the next packet.
  EXPECT_EQ(first->pts, 0u);
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload->size(), 100u);
  EXPECT_EQ(second->pts, std::nullopt);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);
}

TEST_F(PublishPipelineTest, BusErrorTextsAndStream) {
  GstElement* pipeline = gst_pipeline_new("p");
  GstElement* element = gst_element_factory_make("identity", "ident");
  gst_bin_add(GST_BIN(pipeline), element);
  const auto post_error = [&](const char* message, const char* debug) {
    GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, message);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, debug));
    // The message made its own copy of the error, so this one is released here.
    g_error_free(error);
  };
  gst_element_post_message(element, gst_message_new_eos(GST_OBJECT(element)));
  post_error("first", "details");
  post_error("second", "");
  // Each call takes one error off the bus, oldest first, and passes over the end-of-stream message
  // in front. Debug text is added in parentheses only when it is not empty, and a bus without
  // errors gives nullopt.
  EXPECT_EQ(pipeline_bus_error(pipeline), "ident: first (details)");
  EXPECT_EQ(pipeline_bus_error(pipeline), "ident: second");
  EXPECT_EQ(pipeline_bus_error(pipeline), std::nullopt);

  PublishPipeline record;
  record.pipeline = pipeline;
  post_error("waiting", nullptr);
  int wakes = 0;
  ASSERT_TRUE(attach_pipeline_bus(record, [&] { ++wakes; }));
  post_error("later", nullptr);
  // "waiting" was on the bus before the stream was attached, so it causes no wake, yet it is
  // delivered below ahead of "later". Two errors therefore give one wake.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(pipeline_bus_error(pipeline), std::nullopt);  // the stream has them now
  std::vector<std::string> texts;
  while (GstMessage* message = record.bus->try_receive()) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    texts.emplace_back(error->message);
    g_error_free(error);
    gst_message_unref(message);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"waiting", "later"}));
  ASSERT_TRUE(attach_pipeline_bus(record, {}));  // replaces the stream
}

TEST_F(PublishPipelineTest, RefusedStateChangeReportsTheBusError) {
  // A filesrc without a location cannot open, so the change to PAUSED is refused at once.
  GstElement* pipeline = gst_parse_launch("filesrc name=file ! fakesink", nullptr);
  ASSERT_NE(pipeline, nullptr);
  auto result = set_pipeline_state(pipeline, GST_STATE_PAUSED);
  ASSERT_FALSE(result);
  // rfind with position 0 is a prefix test: the text has to start with the name of the failing
  // element.
  EXPECT_EQ(result.error().rfind("file: ", 0), 0u) << result.error();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace tavimo::capture

namespace tavimo::capture {
namespace {

// Writes a short 8-bit AV1 clip in Matroska (av1enc takes no 10-bit input here; the P010 and HDR caps come
// from the description).
bool write_test_clip(const std::string& path) {
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=180,framerate=30/1 ! av1enc usage-profile=realtime "
      "cpu-used=9 ! av1parse ! matroskamux ! filesink name=out",
      nullptr);
  if (pipeline == nullptr) return false;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  // Set as a property and not written into the launch text, so quotes and exclamation marks in the
  // path need no escaping.
  g_object_set(out, "location", path.c_str(), nullptr);
  gst_object_unref(out);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A null message means that the 30 s ran out. That and an error both give false, but only after
  // the shutdown below.
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  // Closes the file, so the clip is complete when the caller opens it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

TEST_F(PublishPipelineTest, HdrTestFileWithAnAwkwardPathPlaysInP010) {
  for (const char* name : {"av1enc", "av1dec", "matroskamux", "matroskademux", "av1parse", "x265enc"})
    TAVIMO_REQUIRE_COMPONENT(testing::have_element(name), name);
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  tavimo::test::TempDir dir;
  // Spaces, quotes and " ! fakesink" would split a launch text and add an element if the path were
  // inserted without quoting.
  const std::string path = (dir.path() / "clip \"hdr\" ! fakesink name=x.mkv").string();
  ASSERT_TRUE(write_test_clip(path));
  setenv("TAVIMO_TEST_SOURCE_FILE", path.c_str(), 1);
  core::env_forget_for_tests();

  PublishStart start = camera_start();
  start.target = session::MonitorTarget{"screen", 0, 320, 180, 0, 0};
  start.request.preset.codec = VideoCodec::H265;
  start.request.preset.color = settings::ColorPolicy::PreserveHdr;
  start.encoder = {VideoCodec::H265, "amfh265enc", true};
  env_.monitors = [](std::int32_t, std::int32_t) { return std::optional<LocatedMonitor>(); };
  env_.target_valid = [](const session::CaptureTarget&) { return true; };
  auto p = start_publish_pipeline(start, env_);
  // Unset before the assertion on p, so a failed start does not leave the variable to later tests.
  unsetenv("TAVIMO_TEST_SOURCE_FILE");
  core::env_forget_for_tests();
  ASSERT_TRUE(p) << p.error().debug_text();
  EXPECT_EQ(p->color, hdr_color());
  EXPECT_EQ(play_until(*p, {0}), (std::set<std::uint64_t>{0}));
  GstElement* enc = gst_bin_get_by_name(GST_BIN(p->pipeline), "enc");
  ASSERT_NE(enc, nullptr);
  GstPad* sink = gst_element_get_static_pad(enc, "sink");
  // The clip is 8-bit, so P010 on the encoder's sink pad shows that the conversion took place
  // ahead of the encoder. The caps are read while the pipeline still plays, as NULL would clear
  // them.
  GstCaps* caps = gst_pad_get_current_caps(sink);
  ASSERT_NE(caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  EXPECT_NE(std::string(text).find("P010_10LE"), std::string::npos) << text;
  g_free(text);
  gst_caps_unref(caps);
  gst_object_unref(sink);
  gst_object_unref(enc);
}

}  // namespace
}  // namespace tavimo::capture
