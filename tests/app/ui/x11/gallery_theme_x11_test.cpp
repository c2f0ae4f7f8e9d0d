// The theme's gallery pages, "icons" and "widgets", through the real painters and the window painter on
// a private Xvfb.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/landing.hpp"
#include "app/ui/members_sidebar.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::app {
namespace {

// Renders gallery pages for the icons, the widgets, the members sidebar and the landing page, and
// compares screenshot pixels with expected colours. Each page is built by a function whose
// callback draws it and, except for the landing page, writes the positions of what it drew into an
// object owned by the test. That object must outlive the render call, as the callback holds it by
// reference. The callback runs once per frame, so lists are cleared before they are filled again.
class GalleryTheme : public tavimo::testing::XvfbSuite {};

// The same colour as the 0x4EDEA3 expected for the "download" icon; change both together.
constexpr ui::Color32 kDownloadTint{0x4E, 0xDE, 0xA3, 255};
// Ten cells of 80 px fill the 800 px width of the icons window exactly.
constexpr float kCell = 80;

// Ties an icon to the place it was painted. The pointer is used after the page has finished, so
// the bitmap tables must stay alive and unmoved until the probes are done.
struct PlacedIcon {
  const theme::IconBitmap* icon;
  ui::Vec2 origin;
  std::uint32_t expected;  // what an opaque pixel shows
};

// Every icon at 1:1 on #101214 through its painter, in table order, ten a row.
test::GalleryPage icons_page(std::vector<PlacedIcon>& placed) {
  return {"icons", [&placed](App&, ui::UiContext& ctx) {
            // Without this, three frames would leave three entries for every icon and the count
            // check would fail.
            placed.clear();
            ui::PanelScope page(ctx, "gallery-icons", ctx.screen_rect(), ui::Frame::filled(ui::Color32::rgb(0x101214)));
            std::size_t index = 0;
            for (auto set : {theme::IconSet::Sidebar, theme::IconSet::Stats, theme::IconSet::Preview,
                             theme::IconSet::Transmit, theme::IconSet::Mixer}) {
              for (const auto& icon : theme::icon_bitmaps(set)) {
                // Column is index % 10 and row is index / 10, each with an inset of 4: index 23
                // goes to (3 * 80 + 4, 2 * 80 + 4) = (244, 164).
                ui::Vec2 at{(index % 10) * kCell + 4, (index / 10) * kCell + 4};
                ++index;
                // Drawn at the bitmap's own size, so one bitmap pixel covers one screen pixel and
                // the test can map between them by adding the origin.
                ui::Rect rect = ui::Rect::from_size(at, {float(icon.size), float(icon.size)});
                std::uint32_t expected = icon.color;
                switch (set) {
                  case theme::IconSet::Sidebar: theme::paint_sidebar_icon(ctx, icon.name, rect); break;
                  case theme::IconSet::Stats:
                    // The tint is passed for every stats icon, but only "download" is expected to
                    // take it; the others must keep their table colour.
                    theme::stats_icon(ctx, icon.name, rect, kDownloadTint);
                    if (icon.name == "download") expected = 0x4EDEA3;
                    break;
                  case theme::IconSet::Preview: theme::preview_icon(ctx, icon.name, rect); break;
                  case theme::IconSet::Transmit:
                    theme::transmit_icon(ctx, icon.name, rect);
                    if (icon.name == "share" || icon.name == "start") expected = 0xFFFFFF;  // white silhouettes
                    break;
                  case theme::IconSet::Mixer: theme::mixer_glyph(ctx, icon.name, rect); break;
                }
                placed.push_back({&icon, at, expected});
              }
            }
          }};
}

TEST_F(GalleryTheme, IconsPageShowsEveryIconInItsColour) {
  std::vector<PlacedIcon> placed;
  auto shot = test::render_gallery_page(icons_page(placed), {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Fixes the total over the five sets, so adding or removing an icon means updating this number.
  // It also catches a page that placed nothing, which would let the loop below pass without a
  // probe.
  ASSERT_EQ(placed.size(), 54u);
  // With 54 icons the sixth row is the last and its cells end at y 480, so (790, 590) shows bare
  // background.
  EXPECT_TRUE(test::colour_near(shot->at(790, 590), 0x101214));
  for (const auto& p : placed) {
    SCOPED_TRACE(std::string(p.icon->name));
    const auto n = static_cast<int>(p.icon->size);
    // The bitmap is stored row by row with four bytes a pixel, alpha last: in a 24 px icon, pixel
    // (2, 1) starts at byte (1 * 24 + 2) * 4 = 104.
    auto px = [&](int x, int y) { return &p.icon->bytes()[(y * n + x) * 4]; };
    int probes = 0;
    // Leaves out the outermost pixels because the opacity test reads all eight neighbours, which
    // would otherwise fall outside the bitmap.
    for (int y = 1; y < n - 1 && probes < 3; ++y) {
      for (int x = 1; x < n - 1 && probes < 3; ++x) {
        bool opaque = true;
        // The whole 3 × 3 block must be opaque, which keeps probes away from soft edges where the
        // background shows through.
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) opaque &= px(x + dx, y + dy)[3] == 255;
        const std::uint8_t* b = px(x, y);
        // Pixels in a second colour are skipped too, since the expected value stands only for the
        // icon's main colour.
        if (!opaque || ((std::uint32_t{b[0]} << 16) | (b[1] << 8) | b[2]) != p.icon->color) continue;
        EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(p.origin.x) + x,
                                               static_cast<std::uint32_t>(p.origin.y) + y),
                                      p.expected))
            << x << "," << y;
        ++probes;
        // Together with the loop's own step this moves 6 px on, so a hit at x 4 continues at x 10
        // and the three probes don't crowd together.
        x += 5;
      }
    }
    // An icon with no solid block of its colour would otherwise pass without being checked.
    EXPECT_GT(probes, 0);
  }
}

// Screen rectangles from the last frame drawn, read by the test once the shot is taken.
struct WidgetProbes {
  ui::Rect badge, card;
};

test::GalleryPage widgets_page(WidgetProbes& probes) {
  return {"widgets", [&probes](App&, ui::UiContext& ctx) {
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope page(ctx, "gallery-widgets", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep, 24));
            // The badge sizes itself to its text, so its rectangle comes from the return value;
            // the card below has a fixed one.
            probes.badge = theme::badge(ctx, 6, "Experimental", 16).rect;
            ImGui::Dummy(ImVec2(1, 16));
            ui::Rect card = ui::Rect::from_size({24, 120}, {160, 48});
            theme::card(ctx, {card, card, "monitor", "Transmitir minha tela (Alt+S)", "Tela", 0x262A32, true, 0, true});
            probes.card = card;
          }};
}

TEST_F(GalleryTheme, WidgetsPageFillsInBothThemes) {
  // Each theme gets its own window and its own probes, as positions from one render say nothing
  // about the next.
  for (auto mode : {settings::ThemeMode::Dark, settings::ThemeMode::Light}) {
    bool light = mode == settings::ThemeMode::Light;
    SCOPED_TRACE(light ? "light" : "dark");
    WidgetProbes probes;
    auto shot = test::render_gallery_page(widgets_page(probes), {.size = {400, 300}, .frames = 3, .theme = mode});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    const auto& palette = light ? theme::Palette::light() : theme::Palette::dark();
    auto code = [](ui::Color32 c) { return (std::uint32_t{c.r} << 16) | (c.g << 8) | c.b; };
    EXPECT_TRUE(test::colour_near(shot->at(380, 280), code(palette.bg_deep)));
    // Inside the badge's fill, left of its text.
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(probes.badge.min.x + 3),
                                           static_cast<std::uint32_t>(probes.badge.center().y)),
                                  light ? 0xDFD9CF : 0x343026));
    // The selected card: surface_active inside, away from border, icon, label and mark.
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(probes.card.min.x + 6),
                                           static_cast<std::uint32_t>(probes.card.center().y)),
                                  code(palette.surface_active)));
    // Checks the mark in the link colour near the bottom of the selected card, at (104, 164) for a
    // card from (24, 120) to (184, 168). The tolerance is 40 here, so a shade close to the link
    // colour is enough.
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(probes.card.center().x),
                                           static_cast<std::uint32_t>(probes.card.max.y - 4)),
                                  code(palette.link), 40));
  }
}

// Five members, the own row live, in the expanded sidebar.
test::GalleryPage sidebar_page(std::vector<ui::Rect>& live_rows) {
  return {"sidebar", [&live_rows](App& app, ui::UiContext& ctx) {
            test::StatusBuilder b;
            b.in_room(1, "Você").member(2, "Ana").member(3, "Bia", true).member(4, "Caio").member(5, "Duda");
            b.phase(session::SessionPhase::Transmitting).stream(2).watching(2);
            // The transmission must exist before its codec and height are set, as the lines below
            // write through the optional.
            b.edit().transmission = session::TransmissionStatus{};
            b.edit().transmission->codec = "H.264";
            b.edit().transmission->height = 1080;
            b.edit().fps = 60;
            b.edit().members[1].client = protocol::ClientKind::Web;
            session::SessionStatus status = b;
            auto members = ordered_members(status);
            std::vector<session::MemberStatus> live, room;
            // Splits the ordered members into two lists without changing their order, so each
            // group in the sidebar keeps the ordering of ordered_members.
            for (const auto& m : members) (is_listed_transmitting(status, m) ? live : room).push_back(m);
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope page(ctx, "gallery-sidebar", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep, 16));
            ui::Frame frame = ui::Frame::filled(ui::Color32::rgb(0x141822));
            ui::ChildScope panel(ctx, ui::Id("sidebar-frame"), {320, 560}, false, frame);
            SidebarInputs in;
            // The inputs hold only pointers to these locals, which must stay alive until
            // members_sidebar_panel returns.
            in.members = &members;
            in.available_height = 560;
            in.transmitting = &live;
            in.in_room = &room;
            in.status = &status;
            members_sidebar_panel(app, ctx, in);
            live_rows.clear();
            // Rows are found by button label and stored in the order they were recorded; the test
            // relies on the own row coming first.
            for (const auto& n : ctx.access().nodes)
              if (n.role == ui::AccessRole::Button && (n.label == "Você" || n.label == "Ana")) live_rows.push_back(n.rect);
          }};
}

TEST_F(GalleryTheme, SidebarPageShowsAvatarsAndLiveChips) {
  std::vector<ui::Rect> rows;
  auto shot = test::render_gallery_page(sidebar_page(rows), {.size = {400, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Must stay an ASSERT, as the probes below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  const auto& dark = theme::Palette::dark();
  auto code = [](ui::Color32 c) { return (std::uint32_t{c.r} << 16) | (c.g << 8) | c.b; };
  auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
  // The own row's avatar (0x193360) and the other live row's (0x1E293B), left of their initials.
  EXPECT_TRUE(test::colour_near(at(rows[0].min.x + 11 + 4, rows[0].min.y + 11 + 18), code(theme::palette_color(dark, 0x193360))));
  // The avatar probe is 15 px right and 29 px down from the row's corner: an inset of 11, then 4
  // and 18 inside the avatar.
  EXPECT_TRUE(test::colour_near(at(rows[1].min.x + 11 + 4, rows[1].min.y + 11 + 18), code(theme::palette_color(dark, 0x1E293B))));
  // The "AO VIVO" pill of both live rows, inside its left end.
  for (const auto& r : rows)
    EXPECT_TRUE(test::colour_near(at(r.max.x - 79 + 3, r.min.y + 18), code(theme::palette_color(dark, 0xDC2626))));
}

// The landing page over the central panel, wide.
test::GalleryPage landing_page() {
  return {"landing", [](App& app, ui::UiContext& ctx) {
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope central(ctx, "central", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep));
            draw_landing_page(app, ctx, ctx.screen_rect());
          }};
}

TEST_F(GalleryTheme, LandingPageFillsInBothThemes) {
  for (auto mode : {settings::ThemeMode::Dark, settings::ThemeMode::Light}) {
    bool light = mode == settings::ThemeMode::Light;
    SCOPED_TRACE(light ? "light" : "dark");
    auto shot = test::render_gallery_page(landing_page(), {.size = {1000, 700}, .frames = 3, .theme = mode});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    // The hero column's fill low in its left margin; the central panel's in the join column's bottom margin.
    EXPECT_TRUE(test::colour_near(shot->at(20, 680), light ? 0xFFFFFF : 0x191B1F));
    // Both colours are written out and not read from the palette, so a change to the palette's
    // background shows up here as a failure, unlike in the widgets test.
    EXPECT_TRUE(test::colour_near(shot->at(990, 690), light ? 0xF3F4F6 : 0x101214));
  }
}

}  // namespace
}  // namespace tavimo::app
