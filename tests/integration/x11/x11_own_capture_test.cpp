// A remote-control transmission of an Xvfb screen runs on the own capture: a static screen gets its first
// frame from a screen copy and keeps sending a frame a second; TAVIMO_DXGI_DUMP writes one frame.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/capture/dxgi/capture_counters.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/capture/source_switches.hpp"
#include "core/env.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;

class OwnCaptureX11 : public testing::GstTest {
protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_element("x264enc")) {
      TAVIMO_REQUIRE_COMPONENT(false, "Xvfb and x264enc");
    }
    xvfb_ = testing::Xvfb::start("320x240x24");
    ASSERT_TRUE(xvfb_);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    reset_own_capture_for_tests();
    env_.monitors = [](std::int32_t, std::int32_t) {
      return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 320, 240, false});
    };
    start_.target = session::MonitorTarget{"screen", 0, 320, 240, 0, 0};
    start_.request.target = start_.target;
    start_.request.preset.audio = false;
    start_.request.preset.fps = 15;
    start_.request.preset.mode = settings::TransmitMode::RemoteControl;
    start_.encoder = {settings::VideoCodec::H264, "x264enc", false};
  }
  void TearDown() override {
    unsetenv("TAVIMO_DXGI_CAPTURE");
    unsetenv("TAVIMO_DXGI_DUMP");
    core::env_forget_for_tests();
    reset_own_capture_for_tests();
  }

  void draw(unsigned long rgb) {
    Display* x = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x, nullptr);
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    XSetForeground(x, gc, rgb);
    XFillRectangle(x, DefaultRootWindow(x), gc, 0, 0, 320, 240);
    XSync(x, False);
    XFreeGC(x, gc);
    XCloseDisplay(x);
  }

  // Pushes counted by the capture once `count` are reached, or what there is after `limit`.
  static std::uint64_t wait_pushed(PublishPipeline& p, std::uint64_t count, core::Duration limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (p.own_capture->counters()->pushed.load() < count && std::chrono::steady_clock::now() < until)
      (void)p.rtp_rx.recv_for(50ms);
    return p.own_capture->counters()->pushed.load();
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  PublishEnvironment env_;
  PublishStart start_;
};

TEST_F(OwnCaptureX11, RemoteControlRunsOnTheOwnCaptureAndHeartbeatsOnAStaticScreen) {
  auto p = start_publish_pipeline(start_, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_NE(p->own_capture, nullptr);  // no fallback to ximagesrc
  EXPECT_FALSE(own_capture_disabled());
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  ASSERT_NE(gst_element_get_state(p->pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
  // Nothing is drawn: a frame made before the appsrc played is dropped, and the screen copy takes its place.
  ASSERT_GE(wait_pushed(*p, 1), 1u);
  // Nothing changes from here: the last frame is sent again, and packets keep arriving.
  EXPECT_GE(wait_pushed(*p, 3), 3u);
  bool packet = false;
  for (int i = 0; i < 20 && !packet; ++i) packet = p->rtp_rx.recv_for(500ms).has_value();
  EXPECT_TRUE(packet);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_NULL));
}

// An RGBA8 picture read back with libpng, or none.
std::optional<std::pair<png_image, std::vector<std::uint8_t>>> read_x11_dump_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  return std::pair{image, std::move(pixels)};
}

class DxgiFrameDumpX11 : public OwnCaptureX11 {};

TEST_F(DxgiFrameDumpX11, ARemoteControlTransmissionWritesOneFrameAndItsCursorCropThenGoesOn) {
  test::TempDir dir;
  const auto path = dir.path() / "frame.png";
  const auto crop_path = dir.path() / "frame.png.cursor.png";
  setenv("TAVIMO_DXGI_DUMP", path.c_str(), 1);
  core::env_forget_for_tests();
  auto p = start_publish_pipeline(start_, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  ASSERT_NE(p->own_capture, nullptr);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  ASSERT_NE(gst_element_get_state(p->pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
  // The dump is of a desktop frame with the pointer drawn (the screen copy of a static start is not one).
  for (unsigned long i = 0; i < 40 && !std::filesystem::exists(crop_path); ++i) {
    draw(0x306000 + i);
    wait_pushed(*p, p->own_capture->counters()->pushed.load() + 1, 500ms);
  }
  ASSERT_TRUE(std::filesystem::exists(crop_path));
  // The dump comes before its frame's push: one more push and both files are complete.
  const std::uint64_t after = p->own_capture->counters()->pushed.load();
  EXPECT_GT(wait_pushed(*p, after + 2), after + 1);  // transmitting on

  auto whole = read_x11_dump_png(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first.width, 320u);
  EXPECT_EQ(whole->first.height, 240u);
  EXPECT_EQ(whole->second[3], 255);
  auto crop = read_x11_dump_png(crop_path);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->first.width, 256u);
  EXPECT_EQ(crop->first.height, 240u);
  // The pointer in the middle of the screen is drawn in: the crop is not all the background of its corner.
  bool pointer = false;
  for (std::size_t i = 0; i < crop->second.size() && !pointer; i += 4)
    pointer = !std::equal(crop->second.begin() + static_cast<std::ptrdiff_t>(i),
                          crop->second.begin() + static_cast<std::ptrdiff_t>(i) + 3, whole->second.begin());
  EXPECT_TRUE(pointer);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 2);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_NULL));
}

TEST_F(OwnCaptureX11, SwitchedOffItRunsOnXimagesrc) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("ximagesrc"), "ximagesrc");
  setenv("TAVIMO_DXGI_CAPTURE", "0", 1);
  auto p = start_publish_pipeline(start_, env_);
  ASSERT_TRUE(p) << p.error().debug_text();
  EXPECT_EQ(p->own_capture, nullptr);
  GstElement* source = gst_bin_get_by_name(GST_BIN(p->pipeline), "capture_source");
  ASSERT_NE(source, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(source)), "ximagesrc");
  gst_object_unref(source);
  // Played and stopped like any transmission (ximagesrc lets go of its connection on stop).
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_PLAYING));
  (void)p->rtp_rx.recv_for(5s);
  ASSERT_TRUE(set_pipeline_state(p->pipeline, GST_STATE_NULL));
}

}  // namespace
}  // namespace tavimo::capture
