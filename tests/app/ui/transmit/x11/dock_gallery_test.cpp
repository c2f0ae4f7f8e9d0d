// The room dock idle and live in the real window, dark theme, probed in its fill, the live pill and the
// Transmit button.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/dock.hpp"
#include "app/ui/transmit/dock_view.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

// Draws the idle dock, the live dock and the floating bar on one page, then probes each in a
// single screenshot. The drawing takes session statuses, while the probe positions come from
// calling the layout functions again with the same panel rectangles. The two must therefore agree
// on the geometry, or a probe lands on the wrong element.
class DockGallery : public tavimo::testing::XvfbSuite {};

TEST_F(DockGallery, IdleAndLiveDocks) {
  // The panels span y 40 to 160 and y 200 to 320, so neither dock covers the other's probes.
  const Rect idle_panel = Rect::from_size({0, 40}, {960, 120});
  const Rect live_panel = Rect::from_size({0, 200}, {960, 120});
  session::SessionStatus idle;
  idle.phase = session::SessionPhase::InRoom;
  idle.own_session = protocol::SessionId{1};
  // Copied after the idle fields are set, so the live status keeps the own session id and differs
  // only in what follows.
  session::SessionStatus live = idle;
  live.phase = session::SessionPhase::Transmitting;
  live.media_connected = true;
  live.transmission.emplace();
  live.control_requests.push_back({protocol::SessionId{2}});
  const test::GalleryPage page{"dock", [&](app::App& app, UiContext& ctx) {
                                 const auto& palette = theme::Palette::for_theme(ctx.theme());
                                 {
                                   // Each panel has its own block because the scope object closes
                                   // the panel in its destructor; without the braces the next
                                   // panel would open inside this one.
                                   PanelScope back(ctx, "gallery-dock", ctx.screen_rect(), Frame::filled(palette.bg_deep, 0),
                                                   Layer::Background);
                                 }
                                 {
                                   PanelScope p(ctx, "bottom-idle", idle_panel);
                                   draw_transmit_dock(app, ctx, idle, false, false);
                                 }
                                 {
                                   PanelScope p(ctx, "bottom-live", live_panel);
                                   draw_transmit_dock(app, ctx, live, true, false);
                                 }
                                 {
                                   PanelScope p(ctx, "floating-dock", ctx.screen_rect().shrink(0));
                                   draw_floating_dock(app, ctx, live, *floating_bar_rect(ctx.screen_rect(), 398, 1), 1);
                                 }
                               }};
  // The 960 × 400 size has to match the rectangle given to floating_bar_rect for the last probe,
  // which stands in for the screen rectangle of the page.
  auto shot = test::render_gallery_page(page, {.size = {960, 400}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
  RoomDockInputs idle_in;
  idle_in.in_room = true;
  const RoomDockModel im = room_dock_model(idle_panel, idle_in);
  // The fill between the room line and the buttons, left of the centre.
  EXPECT_TRUE(test::colour_near(at(im.dock.min.x + 200, im.dock.min.y + 34), 0x191B1F));
  // Inside the Transmit button, clear of its icon and label (its top edge band).
  Rect share;
  // Finds the button by its action number, not its position, so a change in button order doesn't
  // move the probe.
  for (const auto& b : im.buttons)
    if (b.action == 3) share = b.rect;
  const auto share_px = at(share.min.x + 6, share.center().y);
  // Channel 0 is red and 2 is blue. A margin tests for a blue button without fixing the shade:
  // 0x4D8EFF would pass with 255 - 77 = 178, while the dock fill 0x191B1F gives only 31 - 25 = 6.
  EXPECT_GT(share_px[2], share_px[0] + 60) << share_px[0] << "," << share_px[1] << "," << share_px[2];
  RoomDockInputs live_in;
  live_in.transmitting = true;
  live_in.media_connected = true;
  // The live inputs must produce a pill, since the probe below dereferences it without a check.
  const RoomDockModel lm = room_dock_model(live_panel, live_in);
  EXPECT_TRUE(test::colour_near(at(lm.dock.min.x + 200, lm.dock.min.y + 34), 0x191B1F));
  // The pill's red right of the word.
  EXPECT_TRUE(test::colour_near(at(lm.pill->max.x - 6, lm.pill->center().y), 0xC84F5A));
  // The floating bar's fill right of its Stop button.
  const Rect bar = *floating_bar_rect(Rect::from_size({0, 0}, {960, 400}), 398, 1);
  EXPECT_TRUE(test::colour_near(at(bar.max.x - 60 - 3, bar.min.y + 4), 0x191B1F));
}

}  // namespace
}  // namespace tavimo::ui::transmit
