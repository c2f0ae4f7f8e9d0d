/*
 * Checks where a camera overlay lands inside a frame and which colour records publishing uses.
 * Each placement row pairs a frame and an overlay setting with the rectangle expected from
 * overlay_placement, while the colour test looks at selected fields of sdr_color and hdr_color.
 * The two tests share no state.
 */
#include <gtest/gtest.h>

#include <array>

#include "app/capture/publish_pipeline.hpp"

namespace tavimo::capture {
namespace {

using settings::CameraCorner;
using settings::OverlaySize;

TEST(OverlayPlacement, SizesAndCorners) {
  struct Case {
    std::uint32_t w, h;
    OverlaySize size;
    CameraCorner corner;
    settings::CameraMode mode;
    std::uint32_t x, y, width, height;
  };
  // In the first row the 16:9 camera turns width 422 into height 237.4, which drops to the even
  // 236; a margin of 32 then gives x = 1920 - 422 - 32 = 1466 and y = 1080 - 236 - 32 = 812. A 0x0
  // camera mode has no shape to follow, so its height falls to 2.
  const Case cases[] = {
      {1920, 1080, OverlaySize::Medium, CameraCorner::BottomRight, {1280, 720, 30, false}, 1466, 812, 422, 236},
      {1920, 1080, OverlaySize::Small, CameraCorner::TopLeft, {640, 480, 30, false}, 32, 32, 288, 216},
      {1280, 720, OverlaySize::Large, CameraCorner::TopRight, {1280, 720, 30, false}, 874, 22, 384, 216},
      {1280, 720, OverlaySize::Large, CameraCorner::BottomLeft, {0, 0, 30, false}, 22, 696, 384, 2},
      // Tiny frames: every size at least 2, positions stop at 0.
      {10, 6, OverlaySize::Small, CameraCorner::BottomRight, {1280, 720, 30, false}, 6, 2, 2, 2},
      {2, 2, OverlaySize::Large, CameraCorner::BottomRight, {1280, 720, 30, false}, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    settings::CameraOverlay overlay{"p", "n", c.mode, c.corner, c.size};
    const auto placed = overlay_placement(c.w, c.h, overlay);
    EXPECT_EQ((std::array{placed.x, placed.y, placed.width, placed.height}), (std::array{c.x, c.y, c.width, c.height}))
        << c.w << "x" << c.h;
    EXPECT_EQ(placed.camera, overlay);
  }
}

TEST(PublishColor, SdrAndHdrRecords) {
  EXPECT_EQ(sdr_color().primaries, protocol::ColorPrimaries::Bt709);
  EXPECT_EQ(hdr_color().primaries, protocol::ColorPrimaries::Bt2020);
  EXPECT_EQ(hdr_color().transfer, protocol::ColorTransfer::Pq);
  EXPECT_EQ(hdr_color().depth, protocol::ColorDepth::Ten);
  EXPECT_EQ(sdr_color().matrix, protocol::ColorMatrix::Bt709);
  EXPECT_FALSE(hdr_color().mastering);
}

}  // namespace
}  // namespace tavimo::capture
