// The gallery's "video" page: a 16:9 frame of four colour quadrants from a test frame slot, presented by the
// App and drawn as an image through the real window painter on a private Xvfb.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/decode/common/frame_slot.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::app {
namespace {

class GalleryVideo : public tavimo::testing::XvfbSuite {};

// Written as 0xRRGGBB. The index is row * 2 + column, which both the frame builder and the probing
// loop depend on.
constexpr std::uint32_t kQuadrantColours[4] = {0xD04030, 0x30C050, 0x3050D0, 0xE0C020};  // TL, TR, BL, BR

// Builds an opaque frame with 4 bytes per pixel, rows packed without padding. The halves are split
// by integer division, so with an odd size the right and bottom parts get the extra pixel.
decode::DecodedFrame quadrant_frame(std::uint32_t width, std::uint32_t height) {
  // Widening the first factor makes the whole product a size_t, where 32 bits could overflow for a
  // large frame.
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // In a 320 x 180 frame, pixel (200, 20) is in the upper half (0) and the right half (1), so
      // it takes colour 1, 0x30C050.
      const std::uint32_t c = kQuadrantColours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 4];
      // Red goes first. The casts keep the low 8 bits: 0xD04030 shifted by 8 is 0xD040, which
      // leaves 0x40 for green.
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
      p[3] = 255;
    }
  decode::DecodedFrame frame;
  // The buffer is moved, not copied, and is read-only from here on.
  frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  frame.width = width;
  frame.height = height;
  return frame;
}

TEST_F(GalleryVideo, VideoPageShowsEachQuadrantAtItsCentre) {
  decode::FrameSlot slot;
  // Stored once, before rendering, so every frame of the page presents the same stored picture.
  slot.store(quadrant_frame(320, 180), core::Instant{});
  // Twice the size of the 320 x 180 frame and with its proportions. It covers x 80 to 720 and y 60
  // to 420, leaving a border of background.
  const ui::Rect image = ui::Rect::from_size({80, 60}, {640, 360});
  int presented = 0;
  test::GalleryPage page{"video", [&](App& app, ui::UiContext& ctx) {
                           ui::PanelScope panel(ctx, "gallery-video", ctx.screen_rect(),
                                                ui::Frame::filled(ui::Color32{16, 18, 20, 255}, 0));
                           auto id = app.present_stream_frame(5, slot, nullptr, {});
                           // Without a texture there is nothing to draw; the count then stays at 0
                           // and the test says so before probing colours.
                           if (!id) return;
                           ++presented;
                           ImGui::GetWindowDrawList()->AddImage(id->to_imgui(), {image.min.x, image.min.y},
                                                                {image.max.x, image.max.y});
                         }};
  auto shot = test::render_gallery_page(page, {.size = {800, 480}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Separates a missing texture from a wrong picture, which would otherwise both show up as colour
  // mismatches.
  ASSERT_GT(presented, 0) << "the App had no GPU context";
  const float qw = image.width() / 2, qh = image.height() / 2;
  // The remainder gives the column and the quotient the row. For q = 3 the probe is x = 80 + 320 +
  // 160 = 560 and y = 60 + 180 + 90 = 330, the centre of the bottom right quadrant.
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    // Probing at the centre keeps clear of the seams, where scaling may blend neighbouring
    // colours.
    const auto x = static_cast<std::uint32_t>(image.min.x + qw * (q % 2) + qw / 2);
    const auto y = static_cast<std::uint32_t>(image.min.y + qh * (q / 2) + qh / 2);
    EXPECT_TRUE(test::colour_near(shot->at(x, y), kQuadrantColours[q]));
  }
  EXPECT_TRUE(test::colour_near(shot->at(20, 20), 0x101214)) << "the page's background around the image";
}

TEST_F(GalleryVideo, PeerBadgesPageShowsTheAvatarAndTheChips) {
  session::WatchedStream stream;
  stream.route = "p2p";
  std::vector<ui::Rect> chips;
  test::GalleryPage page{"badges", [&](App& app, ui::UiContext& ctx) {
                           const auto& palette = theme::Palette::for_theme(ctx.theme());
                           // Replaces the chip drawing with one that records each rect and fills
                           // it without text, so a probe inside a chip meets only its colour. It
                           // has to be set before peer_badges runs.
                           app.panels().chip_label = [&chips](ui::UiContext&, std::string_view, ui::Color32 colour,
                                                              ui::Rect r) {
                             chips.push_back(r);
                             ImGui::GetWindowDrawList()->AddRectFilled({r.min.x, r.min.y}, {r.max.x, r.max.y},
                                                                       colour.packed(), 4);
                           };
                           // Each frame records its chips again; without this, three frames would
                           // leave six rects where the test expects two.
                           chips.clear();
                           ui::PanelScope panel(ctx, "gallery-badges", ctx.screen_rect(),
                                                ui::Frame::filled(palette.bg_deep, 40));
                           peer_badges(ctx, app.panels(), peer_badges_of(palette, "ßonja", stream, 1, true));
                         }};
  auto shot = test::render_gallery_page(page, {.size = {400, 120}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // The probes below index both chips, so a wrong count ends the test here.
  ASSERT_EQ(chips.size(), 2u);
  const auto& palette = theme::Palette::dark();
  // Inside the avatar's circle, left of its initial.
  EXPECT_TRUE(test::colour_near(shot->at(44, 52), test::rgb_code(palette.blue_bg)));
  // Two pixels in from the left edge at half height, away from the rounded corners.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(chips[0].min.x + 2),
                                          static_cast<std::uint32_t>(chips[0].center().y)),
                                0x7C3AED));
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(chips[1].min.x + 2),
                                          static_cast<std::uint32_t>(chips[1].center().y)),
                                0xD97706));
  // The sum is 92, so the first chip has to start to the right of x 92.
  EXPECT_GT(chips[0].min.x, 40 + 24 + 8 + 20) << "the chips follow the name";
}

}  // namespace
}  // namespace tavimo::app
