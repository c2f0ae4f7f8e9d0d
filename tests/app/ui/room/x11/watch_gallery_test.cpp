// The watch view in the real window: a 16:9 solid frame from a test frame slot letterboxed in a square view.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/decode/common/frame_slot.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/support/xvfb_suite.hpp"
#include "tests/app/ui/support/frames.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/x_input.hpp"

namespace tavimo::ui::room {
namespace {

class WatchGallery : public tavimo::testing::XvfbSuite {};

constexpr std::uint32_t kVideoColour = 0x3050D0;

TEST_F(WatchGallery, LetterboxIsBlackAndTheVideoHasItsColour) {
  session::WatchedStream s = test::playing_solid_stream(kVideoColour);
  const Rect view = Rect::from_size({100, 50}, {500, 500});
  const test::GalleryPage page{"watch-view", [&](app::App& a, UiContext& ctx) {
                                 PanelScope panel(ctx, "gallery-watch", ctx.screen_rect(),
                                                  Frame::filled(Color32{16, 18, 20, 255}, 0));
                                 draw_watch_view(a, ctx, s, view, true);
                               }};
  auto shot = test::render_gallery_page(page, {.size = {700, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // 500 × 281.25 centred: the video from y 159.4 to 440.6.
  // The pointer of the shared display may rest over the view and show the HUD: its scrim is clear at 45 %
  // of the height (y 275), so the video is probed there.
  EXPECT_TRUE(test::colour_near(shot->at(350, 275), kVideoColour)) << "the video";
  EXPECT_TRUE(test::colour_near(shot->at(350, 100), 0x000000)) << "the letterbox above";
  EXPECT_TRUE(test::colour_near(shot->at(350, 500), 0x000000)) << "the letterbox below";
  EXPECT_TRUE(test::colour_near(shot->at(50, 300), 0x101214)) << "outside the view";
}

TEST_F(WatchGallery, TheHostArrowOverTheVideoIsBlackInside) {
  // The arrow stands in for a missing shape, and for a shape whose image does not decode.
  auto broken = std::make_shared<protocol::ControlMessage::CursorShape>();
  broken->serial = 1;
  broken->width = 32;
  broken->height = 32;
  broken->png = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  struct Case {
    const char* name;
    settings::HostCursor setting;
    std::shared_ptr<const protocol::ControlMessage::CursorShape> shape;
  };
  const Case cases[] = {{"watch-cursor", settings::HostCursor::Always, nullptr},
                        {"watch-cursor-undecodable", settings::HostCursor::Auto, broken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::WatchedStream s = test::playing_solid_stream(kVideoColour);
    s.control = session::ControlMode::Control;
    s.host_cursor.position = std::pair<std::uint16_t, std::uint16_t>{32768, 32768};
    s.host_cursor.shown = true;
    s.host_cursor.shape = c.shape;
    const Rect view = Rect::from_size({100, 50}, {500, 500});
    const test::GalleryPage page{c.name, [&](app::App& a, UiContext& ctx) {
                                   a.user_settings.host_cursor = c.setting;
                                   PanelScope panel(ctx, "gallery-watch", ctx.screen_rect(),
                                                    Frame::filled(Color32{16, 18, 20, 255}, 0));
                                   draw_watch_view(a, ctx, s, view, true);
                                 }};
    auto shot = test::render_gallery_page(page, {.size = {700, 600}, .frames = 3});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    // The tip at the view's centre (350, 300), scale 500 / 320: (2, 8) of the arrow is inside its fill.
    EXPECT_TRUE(test::colour_near(shot->at(353, 313), 0x000000)) << "the arrow's fill";
    EXPECT_TRUE(test::colour_near(shot->at(330, 275), kVideoColour))
        << "the video above the arrow (clear of the scrim)";
  }
}

TEST_F(WatchGallery, TabShowsTheHudWithThePointerOutsideTheView) {
  session::WatchedStream s = test::playing_solid_stream(kVideoColour);
  s.audio_started = true;
  const Rect view = Rect::from_size({100, 50}, {500, 500});
  const std::string display = std::getenv("DISPLAY");
  int frame = 0;
  const test::GalleryPage page{"watch-keyboard", [&](app::App& a, UiContext& ctx) {
                                 // The pointer rests in the window beside the view; later a Tab.
                                 if (frame == 1) {
                                   ASSERT_TRUE(test::move_x_pointer(display, 50, 300));
                                 }
                                 if (frame == 10) {
                                   ASSERT_TRUE(test::press_x_tab(display));
                                 }
                                 ++frame;
                                 PanelScope panel(ctx, "gallery-watch", ctx.screen_rect(),
                                                  Frame::filled(Color32{16, 18, 20, 255}, 0));
                                 draw_watch_view(a, ctx, s, view, true);
                               }};
  auto shot = test::render_gallery_page(page, {.size = {700, 600}, .frames = 40});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // The HUD's upper scrim darkens the top of the video (y 159.4 on); the video is clear at y 275.
  const auto top = shot->at(350, 170);
  EXPECT_LT(top[2], 0xD0 - 30) << "the scrim over the video's top";
  EXPECT_TRUE(test::colour_near(shot->at(350, 275), kVideoColour)) << "the video under the scrim's clear line";
}

}  // namespace
}  // namespace tavimo::ui::room
