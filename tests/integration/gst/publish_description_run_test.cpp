// The Linux profile's publish descriptions parse, and the camera and ladder forms run to RTP.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/capture/publish_description.hpp"
#include "app/capture/source_switches.hpp"
#include "core/env.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/pipeline_runner.hpp"
#include "tests/support/component.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"

namespace tavimo::capture {
namespace {

using settings::VideoCodec;

// Builds publish descriptions from hand-made inputs and hands the text to the real GStreamer
// parser. One test only parses: it takes each form with and without own capture and never plays
// it, so no camera or screen is needed. The other two swap the camera for a short test picture,
// which lets the pipeline reach end of stream by itself, and then count the samples at the RTP and
// preview sinks.
class PublishDescriptionRun : public testing::GstCriticalFreeTest {
protected:
  // Baseline for the forms: H.264 through x264enc without audio. Each test then changes just the
  // fields its form is about.
  static PublishInputs inputs(session::CaptureTarget target) {
    PublishInputs in;
    in.target = std::move(target);
    in.preset.audio = false;
    in.encoder = {VideoCodec::H264, "x264enc", false};
    return in;
  }
  static session::CameraTarget camera(std::uint32_t w, std::uint32_t h) {
    return session::CameraTarget{{"/dev/video9", "Cam", {}, {w, h, 30, false}}};
  }
  // The camera form with a test picture in place of the camera.
  static ElementProfile test_camera_profile() {
    ElementProfile profile = kLinuxProfile;
    // The {} stays in the text for the description builder to fill. At the camera's 30 frames a
    // second, 15 buffers end the stream after about half a second.
    profile.camera_branch = "videotestsrc name=camera_source num-buffers=15 is-live=true ! {} ! videoconvertscale";
    return profile;
  }
};

TEST_F(PublishDescriptionRun, EveryLinuxFormParses) {
  for (const char* name : {"ximagesrc", "v4l2src", "pulsesrc", "compositor", "videoconvertscale", "x264enc", "av1dec",
                           "matroskademux"})
    TAVIMO_REQUIRE_COMPONENT(testing::have_element(name), name);
  // Has to come before the parsing, since the ladder, light and hdr forms name hardware encoders
  // that the machine may not have.
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  const session::MonitorTarget monitor{"m", 0, 1280, 720, 0, 0};
  settings::CameraOverlay overlay{"/dev/video8", "Cam", {640, 480, 30, true}, {}, {}};

  std::vector<std::pair<const char*, PublishInputs>> forms;
  forms.emplace_back("monitor", inputs(monitor));
  forms.emplace_back("window", inputs(session::WindowTarget{"w", "a", 0x400001, 99}));
  // An odd width, so this form is also parsed with a size that does not halve evenly for 4:2:0
  // chroma.
  forms.back().second.source_size = Size{641, 480};
  forms.back().second.preset.audio = true;
  forms.emplace_back("camera", inputs(camera(640, 480)));
  forms.back().second.source_size = Size{640, 480};
  auto overlay_form = inputs(monitor);
  overlay_form.overlay = OverlayPlacement{overlay, 10, 10, 192, 144};
  forms.emplace_back("overlay", overlay_form);
  auto ladder = inputs(monitor);
  ladder.encoder = {VideoCodec::H264, "nvd3d11h264enc", true};
  ladder.layers = build_layer_ladder(ladder.preset, 1280, 720);
  ladder.light = light_layer_plan({VideoCodec::H265, "qsvh265enc", true}, monitor, ladder.preset, {});
  forms.emplace_back("ladder and light", ladder);
  auto hdr = inputs(monitor);
  hdr.preset.codec = VideoCodec::H265;
  hdr.encoder = {VideoCodec::H265, "amfh265enc", true};
  hdr.hdr = true;
  forms.emplace_back("hdr", hdr);

  for (const auto& [what, in] : forms) {
    // Six forms with two values of own give twelve parses. EXPECT lets the loop go on after a
    // failure, and the message names the form.
    for (bool own : {false, true}) {
      std::string error;
      GstElement* pipeline = testing::parse_pipeline(build_publish_description(kLinuxProfile, in, own), error);
      EXPECT_NE(pipeline, nullptr) << what << (own ? " (own capture)" : "") << ": " << error;
      if (pipeline) gst_object_unref(pipeline);
    }
  }
  // Parsing opens no file, so a path that does not exist is enough. The forget call follows both
  // the set and the unset, so that no earlier reading of the variable lingers.
  setenv("TAVIMO_TEST_SOURCE_FILE", "/nonexistent/clip.mkv", 1);
  core::env_forget_for_tests();
  std::string error;
  GstElement* file = testing::parse_pipeline(build_publish_description(kLinuxProfile, hdr, false), error);
  EXPECT_NE(file, nullptr) << error;
  if (file) gst_object_unref(file);
  unsetenv("TAVIMO_TEST_SOURCE_FILE");
  core::env_forget_for_tests();
}

TEST_F(PublishDescriptionRun, CameraFormRunsToRtpAndPreview) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto in = inputs(camera(320, 180));
  in.source_size = Size{320, 180};
  std::string error;
  GstElement* pipeline = testing::parse_pipeline(build_publish_description(test_camera_profile(), in, false), error);
  ASSERT_NE(pipeline, nullptr) << error;
  auto run = testing::run_until_eos(pipeline, {"rtp", "preview"});
  gst_object_unref(pipeline);
  EXPECT_TRUE(run.finished) << run.error;
  EXPECT_GE(run.samples["rtp"], 1);  // the leaky queue may shed frames while the encoder starts
  EXPECT_GE(run.samples["preview"], 1);
}

TEST_F(PublishDescriptionRun, ThreeLayerLadderOnFakeHardwareRunsToRtp) {
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  auto in = inputs(camera(320, 180));
  in.source_size = Size{320, 180};
  in.encoder = {VideoCodec::H264, "qsvh264enc", true};
  // Layer names become suffixes: layer 120 is counted at rtp_120 and its caps are read at
  // pay_120.sink. At 16:9, 120 lines give 213.3 columns, written here as the even 212.
  in.layers = {{"180", 320, 180, 1000}, {"120", 212, 120, 500}, {"90", 160, 90, 300}};
  std::string error;
  GstElement* pipeline = testing::parse_pipeline(build_publish_description(test_camera_profile(), in, false), error);
  ASSERT_NE(pipeline, nullptr) << error;
  auto run = testing::run_until_eos(pipeline, {"rtp_180", "rtp_120", "rtp_90", "preview"},
                                    {"pay_120.sink"});
  gst_object_unref(pipeline);
  EXPECT_TRUE(run.finished) << run.error;
  // Leaky queues may shed frames while three encoders start; every layer still sends.
  for (const char* sink : {"rtp_180", "rtp_120", "rtp_90"}) EXPECT_GE(run.samples[sink], 1) << sink;
  // The source is 320x180, so 212x120 at the payloader shows that this layer was scaled before its
  // encoder.
  EXPECT_NE(run.caps_of("pay_120", "sink").find("width=(int)212, height=(int)120"), std::string::npos)
      << run.caps_of("pay_120", "sink");
}

}  // namespace
}  // namespace tavimo::capture
