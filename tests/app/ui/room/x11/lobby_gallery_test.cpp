// The landing page's lobby card and the host panel in the real window, probed inside solid areas.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/landing.hpp"
#include "app/ui/room/host_panel.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::room {
namespace {

class LobbyGallery : public tavimo::testing::XvfbSuite {};

// Looks up what the current frame has drawn, so call it after the drawing code. The rectangle is
// returned by value and stays usable once the frame is over; a label that is not found gives an
// empty result.
std::optional<Rect> gallery_node_rect(const UiContext& ctx, std::string_view label, std::optional<AccessRole> role = {}) {
  const AccessNode* n = ctx.access().find(label, role);
  if (!n) return std::nullopt;
  return n->rect;
}

TEST_F(LobbyGallery, LandingPageInBothThemes) {
  struct Case {
    settings::ThemeMode theme;
    std::uint32_t invite_box, join_button;
  };
  // Each theme renders its own page and carries its own expected colours, so a colour that fails
  // to follow the theme shows up in one of the two rounds.
  for (const Case& c : {Case{settings::ThemeMode::Dark, 0x191B1F, 0x4263D7},
                        Case{settings::ThemeMode::Light, 0xFFFFFF, 0x3157C6}}) {
    // Declared inside the loop, so a label missing in the second theme cannot pass with the first
    // theme's rectangle.
    std::optional<Rect> note, join;
    const test::GalleryPage page{c.theme == settings::ThemeMode::Dark ? "lobby-dark" : "lobby-light",
                                 [&](app::App& a, UiContext& ctx) {
                                   fill_room_panels(a.panels());
                                   PanelScope panel(ctx, "gallery-landing", ctx.screen_rect());
                                   app::draw_landing_page(a, ctx, ctx.screen_rect());
                                   note = gallery_node_rect(ctx, "Recebeu um convite pelo Discord?\nAbra o link para preencher os dados da sala.");
                                   join = gallery_node_rect(ctx, "Entrar na sala", AccessRole::Button);
                                 }};
    auto shot = test::render_gallery_page(page, {.size = {1280, 800}, .frames = 3, .theme = c.theme});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    // Both labels must have been found before their rectangles are read. A changed wording on the
    // page also stops the test here.
    ASSERT_TRUE(note && join);
    // The box's margin is 16 around its text; the button's label is centred, its left end is plain fill.
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(note->min.x - 8),
                                           static_cast<std::uint32_t>(note->min.y - 8)),
                                  c.invite_box));
    // Ten points in from the left edge at mid-height, away from the centred label and clear of the
    // top and bottom edges.
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(join->min.x + 10),
                                           static_cast<std::uint32_t>(join->center().y)),
                                  c.join_button));
  }
}

TEST_F(LobbyGallery, HostPanelWithTwoRequestsAndAPlayer) {
  test::StatusBuilder b;
  b.in_room(1, "eu").member(2, "Bia").member(3, "Caio");
  // A reference into the builder, so the changes below land in the status that is copied out of it
  // afterwards.
  auto& s = b.edit();
  s.phase = session::SessionPhase::Transmitting;
  s.remote_control = true;
  s.transmission.emplace();
  s.transmission->mode = 1;
  // The first request comes from member 2, the second from session 9, which was not added as a
  // member. The panel therefore has to draw a request without a matching member too.
  s.control_requests = {{protocol::SessionId{2}, protocol::ControlKind::Control},
                        {protocol::SessionId{9}, protocol::ControlKind::Play}};
  s.players.push_back({{{protocol::SessionId{3}, {true, true, true}}}, 1, 0});
  // Taken after the last edit; a change made through s later would not reach this copy.
  const session::SessionStatus status = b;
  std::optional<Rect> pill;
  const test::GalleryPage page{"host-panel", [&](app::App& a, UiContext& ctx) {
                                 a.host_panel_open = true;
                                 {
                                   PanelScope back(ctx, "gallery-room", ctx.screen_rect(),
                                                   Frame::filled(Color32::rgb(0x08080A)));
                                 }
                                 draw_host_panel(a, ctx, status, ctx.screen_rect());
                                 pill = gallery_node_rect(ctx, "CONTROLA");
                               }};
  auto shot = test::render_gallery_page(page, {.size = {1280, 800}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Computes the layout again for the same 1280 by 800 area that the page was rendered at. If one
  // size changes, the other must follow, or the probes miss.
  const auto m = host_panel_model(status, Rect::from_size({0, 0}, {1280, 800}), 800, false);
  const auto& dark = theme::Palette::dark();
  // Maps a written colour through the dark palette before comparing, as the expected pixels are
  // the themed ones and not the raw codes.
  auto code = [&](std::uint32_t c) {
    return test::rgb_code(theme::palette_color(dark, c));
  };
  // The open button's fill inside, and the request badge past its top-right corner.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(m.button.min.x + 8),
                                         static_cast<std::uint32_t>(m.button.max.y - 5)),
                                code(0x1E293B), 6));
  // The probe is 4 points left of the button's right edge and 4 - 7 = -3 from its top, so it lies
  // above the button and can meet only the badge that sticks out there.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(m.button.max.x - 4),
                                         static_cast<std::uint32_t>(m.button.min.y + 4 - 7)),
                                code(0xFFB3AD), 6));
  // The panel's fill near its bottom left corner and the player's pill beside the text.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(m.panel.min.x + 6),
                                         static_cast<std::uint32_t>(m.panel.max.y - 30)),
                                code(0x1C2027), 6));
  ASSERT_TRUE(pill);
  // The rectangle found belongs to the label, so 4 points to its left is the pill's padding. This
  // colour is compared as written, without the palette mapping used above.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(pill->min.x - 4),
                                         static_cast<std::uint32_t>(pill->center().y)),
                                0xD97706, 6));
}

}  // namespace
}  // namespace tavimo::ui::room
