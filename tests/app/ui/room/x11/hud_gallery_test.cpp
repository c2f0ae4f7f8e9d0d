// The watch view's HUD in the real window over a solid frame that fills the view.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/decode/common/frame_slot.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/watch_hud.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/support/xvfb_suite.hpp"
#include "tests/app/ui/support/frames.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"

namespace tavimo::ui::room {
namespace {

class HudGallery : public tavimo::testing::XvfbSuite {};

// The three channels differ, so a blend that swaps two of them would not match.
constexpr std::uint32_t kHudFrameColour = 0x20A060;

// `top` at `alpha` over `under`, per channel.
std::uint32_t over(std::uint32_t top, double alpha, std::uint32_t under) {
  // Blends each 8-bit channel alone and rounds to nearest. Black at 0.5 over 0x20A060 halves 32,
  // 160 and 96 to 16, 80 and 48, giving 0x105030. An alpha between 0 and 1 keeps a channel within
  // its byte.
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double t = (top >> shift) & 0xFF, u = (under >> shift) & 0xFF;
    out |= static_cast<std::uint32_t>(std::lround(t * alpha + u * (1 - alpha))) << shift;
  }
  return out;
}

TEST_F(HudGallery, ControlBarPillAndLiveBadge) {
  session::WatchedStream s = test::playing_solid_stream(kHudFrameColour);
  s.publisher = "Ana";
  s.decoded_fps = 60;
  s.codec = "H264";
  s.audio_started = true;
  const Rect view = Rect::from_size({30, 30}, {640, 360});
  std::optional<HudTop> top;
  const test::GalleryPage page{"watch-hud", [&](app::App& a, UiContext& ctx) {
                                 PanelScope panel(ctx, "gallery-hud", ctx.screen_rect(),
                                                  Frame::filled(Color32{16, 18, 20, 255}, 0));
                                 // The video goes first, since the HUD has to lie on top of it.
                                 draw_watch_view(a, ctx, s, view, false);
                                 ViewerActionSlot actions;
                                 draw_watch_hud(a, ctx, s, view, true, 1.0f, actions);
                                 // Computed inside the frame because the measure comes from the
                                 // live context. The name, flags and pill text must describe the
                                 // HUD just drawn, or the badge would be probed in the wrong
                                 // place.
                                 top = hud_top_layout(context_text_measure(ctx), view, "Ana", false, true, false,
                                                      health_pill(s, false, true, {}).text);
                               }};
  auto shot = test::render_gallery_page(page, {.size = {700, 420}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // The gap between "stats" and "clip" in the action pill (x 542–550): the pill over the scrim over the frame.
  const Rect actions = control_bar_layout(view, false, true, {}).pills.back();
  // The view starts at x 30, so the action pill starts at 30 + 476 = 506 and the probe lands on
  // 546, the middle of the gap.
  const int px = static_cast<int>(actions.min.x) + 40;
  const int py = static_cast<int>(actions.center().y);
  // The scrim starts 45 % down the view, at 30 + 162 = 192, and grows linearly to 204/255 at the
  // bottom, 390. Halfway, at 291, its alpha is 0.4. The added 0.5 takes the pixel's centre.
  const double mid = view.min.y + view.height() * 0.45;
  const double scrim = 204.0 / 255.0 * (py + 0.5 - mid) / (view.max.y - mid);
  // The order of the two blends matters: the scrim darkens the frame first, then the pill covers
  // that result.
  const std::uint32_t under = over(0x000000, scrim, kHudFrameColour);
  EXPECT_TRUE(test::colour_near(shot->at(px, py), over(0x17181C, 230.0 / 255.0, under), 4)) << "the action pill";
  // Checks top before live, which is read through it.
  ASSERT_TRUE(top && top->live);
  EXPECT_TRUE(test::colour_near(
      shot->at(static_cast<int>(top->live->max.x) - 5, static_cast<int>(top->live->center().y)), 0xDC2626))
      << "the live badge";
  // Outside the view the page's fill stays.
  EXPECT_TRUE(test::colour_near(shot->at(10, 10), 0x101214));
}

}  // namespace
}  // namespace tavimo::ui::room
