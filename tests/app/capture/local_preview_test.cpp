/*
 * Checks how a preview picture is copied from rows with padding into tightly packed RGBA, and the
 * GStreamer pipeline text for a camera's preview. The copy runs through a table of layouts that
 * either give exact bytes or are refused. The pipeline text is compared whole, so a changed
 * element, order or space fails.
 */
#include "app/capture/local_preview.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tavimo::capture {
namespace {

TEST(PreviewFrameCopy, StrideTable) {
  // 2x2 pixels; rows of 8 bytes, the source rows `stride` apart.
  std::vector<std::uint8_t> padded(12 + 8);
  // Each byte holds its own offset, so the expected bytes show where a row was read: with stride
  // 12 the second row starts at 12.
  std::iota(padded.begin(), padded.end(), 0);
  struct Case {
    // Written as planes, width, height and stride. The data needed is stride x (height - 1) +
    // width x 4, so 12 + 8 = 20 bytes pass and 19 do not.
    PreviewLayout layout;
    std::size_t data_size;
    std::optional<std::vector<std::uint8_t>> packed;
  } cases[] = {
      {{1, 2, 2, 8}, 16, std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // A larger stride: rows repacked; the last row needs no padding after it.
      {{1, 2, 2, 12}, 20, std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19}},
      {{1, 2, 2, 12}, 19, std::nullopt},  // short data
      {{1, 2, 2, 7}, 20, std::nullopt},   // stride below width x 4
      {{1, 2, 2, -8}, 20, std::nullopt},
      {{1, 2, 0, 8}, 20, std::nullopt},  // height 0
      {{0, 2, 2, 8}, 20, std::nullopt},  // no plane
  };
  for (const auto& c : cases) {
    auto frame = preview_frame_copy(c.layout, std::span(padded).first(c.data_size));
    // ASSERT ends the test on a mismatch, so the code below never reads an empty optional.
    ASSERT_EQ(frame.has_value(), c.packed.has_value()) << c.layout.stride << " " << c.data_size;
    if (!frame) continue;
    ASSERT_NE(frame->cpu(), nullptr);
    EXPECT_EQ(*frame->cpu(), *c.packed);
    EXPECT_EQ(frame->width, 2u);
    EXPECT_EQ(frame->height, 2u);
    EXPECT_EQ(frame->format, decode::FramePixelFormat::Rgba8);
    EXPECT_FALSE(frame->pts);
  }
}

TEST(CameraPreviewDescription, WindowsTextByteForByteAndLinuxText) {
  // The mode's last field picks the camera format: false asks for raw video, true for JPEG with a
  // jpegdec behind it.
  EXPECT_EQ(camera_preview_description({1280, 720, 30, false}, element_profile::windows),
            "mfvideosrc name=camera_source ! video/x-raw,width=1280,height=720,framerate=30/1 ! videoscale ! "
            "videoconvert ! video/x-raw,format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! appsink "
            "name=preview sync=false max-buffers=1 drop=true");
  EXPECT_EQ(camera_preview_description({1920, 1080, 60, true}, element_profile::windows),
            "mfvideosrc name=camera_source ! image/jpeg,width=1920,height=1080,framerate=60/1 ! jpegdec ! videoscale "
            "! videoconvert ! video/x-raw,format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! appsink "
            "name=preview sync=false max-buffers=1 drop=true");
  // A 4:3 mode also ends up as 320 x 180 with square pixels, and one element here does the
  // converting and scaling that takes two on Windows.
  EXPECT_EQ(camera_preview_description({640, 480, 30, true}, element_profile::linux),
            "v4l2src name=camera_source ! image/jpeg,width=640,height=480,framerate=30/1 ! jpegdec ! "
            "videoconvertscale ! video/x-raw,format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! appsink "
            "name=preview sync=false max-buffers=1 drop=true");
}

}  // namespace
}  // namespace tavimo::capture
