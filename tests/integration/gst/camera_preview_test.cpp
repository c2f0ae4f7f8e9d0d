#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>

#include "app/capture/cameras.hpp"
#include "app/capture/local_preview.hpp"
#include "app/capture/texts.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"

namespace tavimo::capture {
namespace {

// The Linux profile with a test pattern in the camera's place; it has no device property.
ElementProfile test_camera(std::string_view source) {
  ElementProfile p = element_profile::linux;
  p.camera_source = source;
  p.camera_device_property = "";
  return p;
}

// Waits (real time: frames come from a live source) until the slot has counted `frames`. A live source
// delivers them within a fraction of a second; the bound leaves room for a loaded machine.
bool wait_for_frames(const PreviewSlot& slot, std::uint64_t frames) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slot.decoded_frames() < frames) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class CameraPreview : public testing::GstTest {};

TEST_F(CameraPreview, PreviewFillsTheSlotWithRgbaFrames) {
  for (bool jpeg : {false, true}) {
    SCOPED_TRACE(jpeg ? "jpeg" : "raw");
    auto profile = test_camera(jpeg ? "videotestsrc is-live=true ! jpegenc" : "videotestsrc is-live=true");
    settings::CameraMode mode{640, 360, 30, jpeg};
    auto preview = start_camera_preview("/dev/video-test", mode, profile);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->path, "/dev/video-test");
    EXPECT_EQ(preview->mode, mode);
    ASSERT_TRUE(wait_for_frames(*preview->slot, 3));
    auto frame = preview->slot->latest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 180u);
    ASSERT_NE(frame->cpu(), nullptr);
    EXPECT_EQ(frame->cpu()->size(), 320u * 180u * 4u);
    EXPECT_FALSE(frame->pts);
    // Opaque pixels: every fourth byte is the alpha of RGBA.
    EXPECT_EQ((*frame->cpu())[3], 255);
  }
}

TEST_F(CameraPreview, PreviewDroppedWhileAReaderHoldsAFrame) {
  std::optional<decode::DecodedFrame> held;
  std::weak_ptr<PreviewSlot> slot;
  {
    auto preview = start_camera_preview("", {320, 180, 30, false}, test_camera("videotestsrc is-live=true"));
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(wait_for_frames(*preview->slot, 1));
    held = preview->slot->latest();
    slot = preview->slot;
  }
  // The pipeline and the callback let go of the slot; the held frame's pixels are still readable.
  EXPECT_TRUE(slot.expired());
  ASSERT_TRUE(held && held->cpu());
  auto sum = std::accumulate(held->cpu()->begin(), held->cpu()->end(), std::uint64_t{0});
  EXPECT_GT(sum, 0u);
}

TEST_F(CameraPreview, PreviewOfAMissingElementGivesTheParserText) {
  auto missing = start_camera_preview("", {320, 180, 30, false}, test_camera("tavimonosuchcamerasrc"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tavimonosuchcamerasrc"), std::string::npos) << missing.error();

}

struct Release {
  bool finalized = false;
  GstState state_at_release = GST_STATE_VOID_PENDING;
};

TEST_F(CameraPreview, PreviewOfAMissingDeviceFailsAtNull) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("v4l2src"), "v4l2src");
  Release seen;
  auto watch = [&](GstElement* pipeline) {
    g_object_weak_ref(
        G_OBJECT(pipeline),
        [](gpointer data, GObject* gone) {
          auto* r = static_cast<Release*>(data);
          r->finalized = true;
          r->state_at_release = GST_STATE(GST_ELEMENT(gone));
        },
        &seen);
  };
  auto preview = start_camera_preview("/dev/tavimo-no-such-camera", {640, 480, 30, false}, element_profile::linux, watch);
  ASSERT_FALSE(preview);
  EXPECT_NE(preview.error(), texts::kCameraDidNotOpen);
  EXPECT_NE(preview.error().find("/dev/tavimo-no-such-camera"), std::string::npos) << preview.error();
  EXPECT_TRUE(seen.finalized) << "the last reference is released before the error returns";
  EXPECT_EQ(seen.state_at_release, GST_STATE_NULL);
}

TEST_F(CameraPreview, ListCamerasFindsNoneWithoutVideoDevices) {
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
  EXPECT_TRUE(list_cameras().empty());
  // Without the camera element nothing is listed either.
  EXPECT_TRUE(list_cameras(test_camera("tavimonosuchcamerasrc")).empty());
}

}  // namespace
}  // namespace tavimo::capture
