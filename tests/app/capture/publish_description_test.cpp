/*
 * Compares the pipeline text made from PublishInputs with the exact GStreamer description expected
 * for each kind of source, mode and layer set. Most tests start from monitor_inputs(), change a
 * few fields and call windows(), which runs build_publish_description with the Windows profile.
 * The later tests cover the choice of own capture through uses_own_capture and the monitor lookup
 * in publish_description_for_target. Environment switches and the own-capture flag outlive a
 * single test, so the fixture clears them before and after each one. Whole-string comparisons also
 * fix the order of elements and branches.
 */
#include "app/capture/publish_description.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "app/capture/encoder_chain.hpp"
#include "app/capture/source_switches.hpp"
#include "core/env.hpp"

namespace tavimo::capture {
namespace {

using settings::TransmitMode;
using settings::VideoCodec;

// The software chain for the default inputs: 6000 kbps at 30 frames a second, with key-int-max at
// two seconds of frames, 2 * 30 = 60. It begins with d3d11download because x264enc reads system
// memory, not D3D11 textures.
const std::string kX264 =
    "d3d11download ! videoconvert ! video/x-raw,format=NV12,colorimetry=bt709 ! x264enc name=enc tune=zerolatency "
    "speed-preset=veryfast bitrate=6000 key-int-max=60 ! video/x-h264,profile=main ! h264parse ! rtph264pay name=pay "
    "pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency";
// sync=false hands packets over at once instead of waiting for their clock time, and drop=true
// discards the oldest packet when 64 are waiting, so a slow reader does not block the encoder.
const std::string kRtp = " ! appsink name=rtp sync=false max-buffers=64 drop=true";
const std::string kRate30 = "video/x-raw(memory:D3D11Memory),framerate=30/1";
// Both the queue and the sink hold one frame and drop the older one, so a slow preview reader gets
// the newest picture and does not hold up the stream sharing the tee.
const std::string kPreview =
    "queue max-size-buffers=1 leaky=downstream ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA,width=320,"
    "height=180,pixel-aspect-ratio=1/1 ! d3d11download ! appsink name=preview sync=false max-buffers=1 drop=true";

class PublishDescription : public ::testing::Test {
protected:
  void SetUp() override { clear_switches(); }
  void TearDown() override { clear_switches(); }
  static void clear_switches() {
    unsetenv("TAVIMO_TEST_SOURCE_FILE");
    unsetenv("TAVIMO_DXGI_CAPTURE");
    // This has to follow the unsetenv calls, so that the next lookup reads the environment as it
    // is now and not a value remembered from before.
    core::env_forget_for_tests();
    reset_own_capture_for_tests();
  }
  static void set_switch(const char* name, const char* value) {
    setenv(name, value, 1);
    core::env_forget_for_tests();
  }
  // The plainest case: one SDR monitor at 1920x1080, no layers, no overlay and no audio. With
  // audio off the text ends at the video sink, which lets the tests match it to the end.
  static PublishInputs monitor_inputs() {
    PublishInputs in;
    in.target = session::MonitorTarget{"DISPLAY1", 1, 1920, 1080, 0, 0};
    in.preset.audio = false;
    in.encoder = {VideoCodec::H264, "x264enc", false};
    return in;
  }
  static std::string windows(const PublishInputs& in, bool own_capture = false) {
    return build_publish_description(kWindowsProfile, in, own_capture);
  }
};

// Share mode puts a compositor in the chain even when there is no overlay to draw; only the remote
// control and own-capture cases below go without it.
TEST_F(PublishDescription, MonitorShareSingleStream) {
  EXPECT_EQ(windows(monitor_inputs()),
            "d3d11screencapturesrc name=capture_source monitor-index=1 show-cursor=true ! " + kRate30 +
                " ! d3d11compositor name=comp background=black ! " + kRate30 + " ! " + kX264 + kRtp);
}

TEST_F(PublishDescription, RemoteControlHasNoCompositor) {
  auto in = monitor_inputs();
  in.preset.mode = TransmitMode::RemoteControl;
  // The encoder part is taken from encoder_chain_description itself, so this test fixes what
  // stands around the chain and leaves its wording to the other tests.
  const std::string chain = encoder_chain_description(kWindowsProfile, in.preset, in.encoder, 6000, 108000, "", "", 96,
                                                      false);
  EXPECT_EQ(windows(in), "d3d11screencapturesrc name=capture_source monitor-index=1 show-cursor=true ! " + kRate30 +
                             " ! " + chain + kRtp);
  // With own capture the program pushes the frames through appsrc. do-timestamp=false means each
  // pushed buffer must bring its own timestamp, and leaky-type=downstream drops the oldest of two
  // waiting frames instead of delaying new ones.
  EXPECT_EQ(windows(in, true),
            "appsrc name=capture_source format=time is-live=true do-timestamp=false block=false max-bytes=0 "
            "max-buffers=2 leaky-type=downstream ! " + kRate30 + " ! " + chain + kRtp);
}

TEST_F(PublishDescription, OwnCaptureWithoutOverlaySkipsTheCompositor) {
  auto in = monitor_inputs();  // share mode, SDR: the compositor head of the Part
  // The same inputs without own capture do contain d3d11compositor, as MonitorShareSingleStream
  // shows, so the own_capture argument alone removes it.
  EXPECT_EQ(windows(in, true).find("d3d11compositor"), std::string::npos);
}

TEST_F(PublishDescription, CameraGetsPreviewTeeAndEvenSize) {
  PublishInputs in;
  // The source caps must repeat the camera's own mode, 641x481, or they would not match what it
  // offers. The encoder caps go down to 640x480 because NV12 stores colour for 2x2 blocks and
  // needs even sides. At 25 frames a second key-int-max becomes 50.
  in.target = session::CameraTarget{{"\\\\?\\usb#cam", "Cam", {}, {641, 481, 25, true}}};
  in.preset.audio = false;
  in.encoder = {VideoCodec::H264, "x264enc", false};
  in.source_size = Size{641, 481};
  EXPECT_EQ(windows(in),
            "mfvideosrc name=camera_source ! image/jpeg,width=641,height=481,framerate=25/1 ! jpegdec ! d3d11upload ! "
            "video/x-raw(memory:D3D11Memory),framerate=25/1 ! d3d11compositor name=comp background=black ! "
            "video/x-raw(memory:D3D11Memory),framerate=25/1 ! tee name=tp ! queue max-size-buffers=2 leaky=downstream "
            "! d3d11download ! videoconvert ! video/x-raw,format=NV12,colorimetry=bt709,width=640,height=480,"
            "pixel-aspect-ratio=1/1 ! x264enc name=enc tune=zerolatency speed-preset=veryfast bitrate=6000 "
            "key-int-max=50 ! video/x-h264,profile=main ! h264parse ! rtph264pay name=pay pt=96 mtu=1200 "
            "config-interval=-1 aggregate-mode=zero-latency" + kRtp + " tp. ! " + kPreview);
}

TEST_F(PublishDescription, OneLayerLadderIsTheSingleForm) {
  auto in = monitor_inputs();
  const auto single = windows(in);
  // A ladder with one step must not bring in the tee or the rid-suffixed names, so readers that
  // look up enc, pay and rtp keep working.
  in.layers = {{"1080", 1920, 1080, 6000}};
  EXPECT_EQ(windows(in), single);
}

// Mend: the height limit reaches a single stream too (the Part sends the monitor at its captured size).
TEST_F(PublishDescription, HeightLimitHoldsWithoutALadder) {
  auto in = monitor_inputs();
  // The width follows the monitor's shape: 1920 * 720 / 1080 = 1280.
  in.preset.height = 720;
  EXPECT_NE(windows(in).find("colorimetry=bt709,width=1280,height=720,pixel-aspect-ratio=1/1 ! x264enc"),
            std::string::npos);
  in.preset.height = 1080;  // not below the monitor's height: no size caps
  EXPECT_NE(windows(in).find("colorimetry=bt709 ! x264enc"), std::string::npos);
  PublishInputs window = in;
  window.target = session::WindowTarget{"w", "app", 77, 0};
  // Odd window sizes show the rounding: 1001 * 400 / 801 = 499.9, which goes down to the even
  // width 498.
  window.source_size = Size{1001, 801};
  window.preset.height = 400;
  EXPECT_NE(windows(window).find("d3d11screencapturesrc name=capture_source window-handle=77 capture-api=wgc "
                                 "show-cursor=true ! "),
            std::string::npos);
  EXPECT_NE(windows(window).find(",width=498,height=400,pixel-aspect-ratio=1/1 ! x264enc"), std::string::npos);
}

TEST_F(PublishDescription, ZeroFrameRateAndAudioRates) {
  auto in = monitor_inputs();
  // A rate of 0 is treated as 1, which keeps the caps valid and gives a keyframe distance of 2 * 1
  // = 2.
  in.preset.fps = 0;
  const auto text = windows(in);
  EXPECT_NE(text.find("framerate=1/1 ! d3d11compositor"), std::string::npos);
  EXPECT_NE(text.find("key-int-max=2 "), std::string::npos);

  in.preset.fps = 30;
  in.preset.audio = true;
  // Opus bitrates are held between 32,000 and 510,000 bits a second: 8 kbps is raised to the lower
  // end, and 1000 kbps further down is cut to the upper one.
  in.preset.audio_kbps = 8;
  EXPECT_NE(windows(in).find("opusenc bitrate=32000 frame-size=20 audio-type=generic ! "), std::string::npos);
  in.preset.audio_kbps = 1000;
  in.preset.mode = TransmitMode::RemoteControl;
  in.target = session::WindowTarget{"w", "app", 5, 4242};
  // A window share records just the process tree of its pid, 4242. Remote control shortens the
  // Opus frames from 20 ms to 5 ms and selects the low-delay type with a constant bitrate. The
  // level interval is in nanoseconds, so 100000000 is a reading every 100 ms.
  const std::string audio =
      " wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=4242 low-latency=true "
      "provide-clock=false ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! volume "
      "name=capture_volume ! level name=lvl interval=100000000 post-messages=true ! opusenc bitrate=510000 "
      "frame-size=5 audio-type=restricted-lowdelay bitrate-type=cbr ! rtpopuspay name=apay pt=111 mtu=1200 ! appsink "
      "name=rtpaudio sync=false max-buffers=256 drop=true";
  const auto window_text = windows(in);
  // Audio is the last branch, so the tail of the text is compared. Without this check a shorter
  // text would make the unsigned subtraction wrap and substr throw.
  ASSERT_GE(window_text.size(), audio.size());
  EXPECT_EQ(window_text.substr(window_text.size() - audio.size()), audio);
}

// Puts a three-step ladder, a light layer and a camera overlay into one pipeline. The composed
// picture goes into tee t, from which each layer takes its own leaky queue, so a slow encoder
// drops its own frames and does not stall the others.
TEST_F(PublishDescription, LadderLightAndOverlay) {
  auto in = monitor_inputs();
  in.encoder = {VideoCodec::H264, "nvd3d11h264enc", true};
  in.layers = {{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 2666}, {"480", 852, 480, 1183}};
  LightLayerPlan light;
  light.encoder = {VideoCodec::H265, "qsvh265enc", true};
  light.codec = VideoCodec::H265;
  // Half the source's 60 frames a second, so the light branch needs a videorate that drops frames,
  // and its gop-size is 60 where the ladder has 120. Both are still two seconds long.
  light.fps = 30;
  light.scaled = true;
  light.width = 1280;
  light.height = 720;
  light.source = Size{1920, 1080};
  in.light = light;
  in.preset.fps = 60;
  settings::CameraOverlay camera{"cam-path", "Cam", {1280, 720, 30, false}, settings::CameraCorner::BottomRight,
                                 settings::OverlaySize::Medium};
  in.overlay = OverlayPlacement{camera, 1466, 812, 422, 236};

  // Builds the expected branch for one ladder step. The rid goes into the encoder, payloader and
  // sink names, because element names must be unique within a pipeline.
  const auto layer = [](const char* rid, std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    return fmt::format(
        " t. ! queue max-size-buffers=2 leaky=downstream ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,"
        "colorimetry=bt709,width={1},height={2},pixel-aspect-ratio=1/1 ! nvd3d11h264enc name=enc_{0} rc-mode=cbr "
        "bitrate={3} max-bitrate={3} gop-size=120 zerolatency=true ! video/x-h264,profile=main ! h264parse ! "
        "rtph264pay name=pay_{0} pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! appsink name=rtp_{0} "
        "sync=false max-buffers=64 drop=true",
        rid, w, h, kbps);
  };
  // sink_1 is the compositor pad of the camera picture: its position and size come from the
  // placement, and zorder=1 keeps it above the screen. The camera is opened once and split by tee
  // ov, with one branch to comp.sink_1 and the other to the preview.
  const std::string expected =
      "d3d11screencapturesrc name=capture_source monitor-index=1 show-cursor=true ! "
      "video/x-raw(memory:D3D11Memory),framerate=60/1 ! d3d11compositor name=comp background=black sink_1::xpos=1466 "
      "sink_1::ypos=812 sink_1::width=422 sink_1::height=236 sink_1::zorder=1 ! "
      "video/x-raw(memory:D3D11Memory),framerate=60/1,width=1920,height=1080,pixel-aspect-ratio=1/1 ! tee name=t" +
      layer("1080", 1920, 1080, 6000) + layer("720", 1280, 720, 2666) + layer("480", 852, 480, 1183) +
      " t. ! queue max-size-buffers=2 leaky=downstream ! videorate drop-only=true ! "
      "video/x-raw(memory:D3D11Memory),framerate=30/1 ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,"
      "colorimetry=bt709,width=1280,height=720,pixel-aspect-ratio=1/1 ! qsvh265enc name=enc_light rate-control=cbr "
      "bitrate=2000 max-bitrate=2000 gop-size=60 low-latency=true ! h265parse ! rtph265pay name=pay_light pt=96 "
      "mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! appsink name=rtp_light sync=false max-buffers=64 "
      "drop=true"
      " mfvideosrc name=overlay_camera ! video/x-raw,width=1280,height=720,framerate=30/1 ! queue max-size-buffers=2 "
      "leaky=downstream ! d3d11upload ! tee name=ov ! queue max-size-buffers=2 leaky=downstream ! comp.sink_1 ov. ! " +
      kPreview;
  EXPECT_EQ(windows(in), expected);
}

TEST_F(PublishDescription, LightLayerWithoutSizeAsksForHeight720) {
  auto in = monitor_inputs();
  // Width, height and source size stay unset here, so the caps name a height of 720 and leave the
  // width open. The main stream moves behind tee t although there is no ladder, since the light
  // layer needs the same frames.
  LightLayerPlan light;
  light.encoder = in.encoder;
  light.codec = VideoCodec::H264;
  light.fps = 30;
  in.light = light;
  const auto text = windows(in);
  EXPECT_NE(text.find(" ! tee name=t ! queue max-size-buffers=2 leaky=downstream ! d3d11download"), std::string::npos);
  EXPECT_NE(text.find(" t. ! queue max-size-buffers=2 leaky=downstream ! d3d11download ! videoconvert ! "
                      "video/x-raw,format=NV12,colorimetry=bt709,height=720,pixel-aspect-ratio=1/1 ! x264enc "
                      "name=enc_light"),
            std::string::npos);
  EXPECT_EQ(text.find("videorate"), std::string::npos);  // same rate as the source
}

// Mend: the test file's path is outside input; it is set as a property after parsing, never written here.
TEST_F(PublishDescription, TestFileSourceWritesNoLocation) {
  // The quote and the exclamation mark would be read as pipeline syntax if the path were pasted
  // into the text, and fakesink would become an element.
  set_switch("TAVIMO_TEST_SOURCE_FILE", "C:\\clips\\a b\" ! fakesink.mkv");
  auto in = monitor_inputs();
  in.hdr = true;
  const auto text = windows(in);
  // rfind with position 0 matches only at the beginning, so this is a prefix test. identity
  // sync=true paces the file by the clock, since filesrc delivers data as fast as it is read. HDR
  // input selects the 10-bit format P010_10LE.
  EXPECT_EQ(text.rfind("filesrc name=capture_source ! matroskademux ! av1parse ! d3d11av1dec ! d3d11convert ! "
                       "video/x-raw(memory:D3D11Memory),format=P010_10LE ! identity sync=true ! " + kRate30 + " ! ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("location"), std::string::npos);
  EXPECT_EQ(text.find("fakesink"), std::string::npos);
}

TEST_F(PublishDescription, OwnCaptureRules) {
  const session::CaptureTarget monitor = session::MonitorTarget{"m", 0, 1920, 1080, 0, 0};
  // Both lookups return the same monitor for any position and differ only in the final HDR flag,
  // so a change of result comes from the preset and that flag.
  const MonitorAt sdr = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 1920, 1080, false});
  };
  const MonitorAt hdr = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 1920, 1080, true});
  };
  settings::Preset remote;
  remote.mode = TransmitMode::RemoteControl;
  settings::Preset keep_hdr;
  keep_hdr.color = settings::ColorPolicy::PreserveHdr;

  // Own capture needs a monitor target and a preset that suits the monitor's colour: remote
  // control with SDR passes, and so does PreserveHdr with an HDR monitor. A window, an HDR monitor
  // under the default preset, and PreserveHdr on an SDR monitor are turned down.
  EXPECT_TRUE(uses_own_capture(monitor, remote, sdr));
  EXPECT_FALSE(uses_own_capture(session::WindowTarget{"w", "a", 1, 1}, remote, sdr));
  EXPECT_FALSE(uses_own_capture(monitor, settings::Preset{}, hdr));
  EXPECT_FALSE(uses_own_capture(monitor, keep_hdr, sdr));
  EXPECT_TRUE(uses_own_capture(monitor, keep_hdr, hdr));

  // The text false does not switch own capture off, while 0 does.
  set_switch("TAVIMO_DXGI_CAPTURE", "false");
  EXPECT_TRUE(uses_own_capture(monitor, remote, sdr));
  set_switch("TAVIMO_DXGI_CAPTURE", "0");
  EXPECT_FALSE(uses_own_capture(monitor, remote, sdr));
  clear_switches();

  disable_own_capture();
  EXPECT_FALSE(uses_own_capture(monitor, remote, sdr));
  // The flag set by disable_own_capture lasts until this reset. Without it the next check would
  // come out false whether or not a test file is set.
  reset_own_capture_for_tests();
  set_switch("TAVIMO_TEST_SOURCE_FILE", "/tmp/x.mkv");
  EXPECT_FALSE(uses_own_capture(monitor, remote, sdr));
}

TEST_F(PublishDescription, ForTargetTakesTheLocatedMonitor) {
  auto in = monitor_inputs();
  // The stored index 1 and height 720 are out of date on purpose. The lookup goes by position,
  // 1920,0, and its answer wins: index 0 and 1280x1024.
  in.target = session::MonitorTarget{"DISPLAY2", 1, 1280, 720, 1920, 0};
  const MonitorAt located = [](std::int32_t x, std::int32_t y) -> std::optional<LocatedMonitor> {
    if (x == 1920 && y == 0) return LocatedMonitor{0, 1920, 0, 1280, 1024, false};
    return std::nullopt;
  };
  auto text = publish_description_for_target(kLinuxProfile, in, located);
  // The end coordinates are inclusive: 1920 + 1280 - 1 = 3199 and 0 + 1024 - 1 = 1023. The stored
  // height would have given 719. The latency is one frame at 30 a second in nanoseconds,
  // 1,000,000,000 / 30 = 33,333,333.
  ASSERT_TRUE(text);
  // The software compositor waits a frame period for a late grab and feeds the encoder its newest frame.
  EXPECT_EQ(text->rfind("ximagesrc name=capture_source startx=1920 starty=0 endx=3199 endy=1023 use-damage=false "
                        "show-pointer=true ! video/x-raw,framerate=30/1 ! compositor latency=33333333 name=comp "
                        "background=black ! video/x-raw,framerate=30/1 ! queue max-size-buffers=1 leaky=downstream ! ",
                        0),
            0u)
      << *text;
  EXPECT_NE(publish_description_for_target(kWindowsProfile, in, located)->find("monitor-index=0 show-cursor=true"), std::string::npos);

  // Mend: a monitor that is gone gets no description instead of whatever its stored index names now.
  in.target = session::MonitorTarget{"DISPLAY3", 2, 1280, 720, 5000, 0};
  EXPECT_EQ(publish_description_for_target(kLinuxProfile, in, located), std::nullopt);
}

}  // namespace
}  // namespace tavimo::capture
