// The control pill and its open menu over a fullscreen stream's solid frame, in the real window.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/room_panels.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::room {
namespace {

// Adds nothing to XvfbSuite, but its own name gives these tests their own suite in GoogleTest.
class ControlGallery : public tavimo::testing::XvfbSuite {};


TEST_F(ControlGallery, MenuOpenOverAFullscreenFrame) {
  constexpr std::uint32_t kFrameColour = 0x2E7D32;
  session::SessionStatus status;
  session::WatchedStream w;
  w.stream = 7;
  w.control = session::ControlMode::Control;
  w.control_permissions = protocol::ControlPermissions{};
  w.audio_started = true;
  status.watching.push_back(w);
  session::MemberStatus ana;
  ana.name = "Ana";
  // The member's session number matches the stream's 7, which ties the name to the stream being
  // controlled.
  ana.session = {7};
  status.members.push_back(ana);
  // Both rectangles are written again by every drawn frame through the lambda's references. After
  // rendering they hold the last frame's geometry, which the probes below use to find their
  // pixels.
  Rect pill;
  Rect menu;
  const test::GalleryPage page{"control-menu", [&](app::App& a, UiContext& ctx) {
                                 a.fullscreen = true;
                                 a.selected_stream = 7;
                                 a.user_settings.control_button_x = 200;
                                 // Runs on the first frame; the capture set here then makes later
                                 // frames skip it, so the panels are not filled again each time.
                                 if (!a.input_capture) {
                                   fill_room_panels(a.panels());
                                   // A paused capture keeps the menu open without the pointer.
                                   a.input_capture.emplace();
                                   a.input_capture->stream = 7;
                                   a.input_capture->paused = true;
                                 }
                                 const Rect area = ctx.screen_rect();
                                 // ImGui draws the background list behind its windows, so this
                                 // colour remains wherever the bar and its menu do not cover it.
                                 ImGui::GetBackgroundDrawList()->AddRectFilled(
                                     ImVec2(area.min.x, area.min.y), ImVec2(area.max.x, area.max.y),
                                     Color32::rgb(kFrameColour).packed());
                                 draw_control_bar(a, ctx, status, area);
                                 // Uses the same area and button position as the draw call. With
                                 // other values the probe would miss the drawn pill.
                                 pill = control_bar_geometry(area, a.user_settings.control_button_x).pill;
                                 menu = a.control_menu_rect;
                               }};
  auto shot = test::render_gallery_page(page, {.size = {900, 700}, .frames = 20});
  // The conditional reads error() only when there is no picture, because a successful result holds
  // no error.
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // An empty menu rectangle would send the probes to pixels that say nothing about the menu, so
  // the test stops here.
  ASSERT_TRUE(menu.is_positive());
  const std::uint32_t surface = test::rgb_code(theme::Palette::dark().surface);
  // Inside the menu's frame, in its bottom margin.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(menu.min.x + 40),
                                         static_cast<std::uint32_t>(menu.max.y - 5)),
                                surface, 4));
  // The lit pill's body, above its icon.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(pill.min.x + 20),
                                         static_cast<std::uint32_t>(pill.min.y + 3)),
                                surface, 4));
  // The frame around them.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(menu.max.x + 30),
                                         static_cast<std::uint32_t>(menu.max.y - 5)),
                                kFrameColour));
}

}  // namespace
}  // namespace tavimo::ui::room
