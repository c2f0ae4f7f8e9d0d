// The theme's gallery pages, "icons" and "widgets", through the real painters and the window painter on
// a private Xvfb.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::app {
namespace {

class GalleryTheme : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server_ = testing::Xvfb::start("1024x768x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(server_ != nullptr, "Xvfb");
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static testing::Xvfb* server_;
};
testing::Xvfb* GalleryTheme::server_ = nullptr;

constexpr ui::Color32 kDownloadTint{0x4E, 0xDE, 0xA3, 255};
constexpr float kCell = 80;

struct PlacedIcon {
  const theme::IconBitmap* icon;
  ui::Vec2 origin;
  std::uint32_t expected;  // what an opaque pixel shows
};

// Every icon at 1:1 on #101214 through its painter, in table order, ten a row.
test::GalleryPage icons_page(std::vector<PlacedIcon>& placed) {
  return {"icons", [&placed](App&, ui::UiContext& ctx) {
            placed.clear();
            ui::PanelScope page(ctx, "gallery-icons", ctx.screen_rect(), ui::Frame::filled(ui::Color32::rgb(0x101214)));
            std::size_t index = 0;
            for (auto set : {theme::IconSet::Sidebar, theme::IconSet::Stats, theme::IconSet::Preview,
                             theme::IconSet::Transmit, theme::IconSet::Mixer}) {
              for (const auto& icon : theme::icon_bitmaps(set)) {
                ui::Vec2 at{(index % 10) * kCell + 4, (index / 10) * kCell + 4};
                ++index;
                ui::Rect rect = ui::Rect::from_size(at, {float(icon.size), float(icon.size)});
                std::uint32_t expected = icon.color;
                switch (set) {
                  case theme::IconSet::Sidebar: theme::paint_sidebar_icon(ctx, icon.name, rect); break;
                  case theme::IconSet::Stats:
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
  ASSERT_EQ(placed.size(), 54u);
  EXPECT_TRUE(test::colour_near(shot->at(790, 590), 0x101214));
  for (const auto& p : placed) {
    SCOPED_TRACE(std::string(p.icon->name));
    const auto n = static_cast<int>(p.icon->size);
    auto px = [&](int x, int y) { return &p.icon->bytes()[(y * n + x) * 4]; };
    int probes = 0;
    for (int y = 1; y < n - 1 && probes < 3; ++y) {
      for (int x = 1; x < n - 1 && probes < 3; ++x) {
        bool opaque = true;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) opaque &= px(x + dx, y + dy)[3] == 255;
        const std::uint8_t* b = px(x, y);
        if (!opaque || ((std::uint32_t{b[0]} << 16) | (b[1] << 8) | b[2]) != p.icon->color) continue;
        EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(p.origin.x) + x,
                                               static_cast<std::uint32_t>(p.origin.y) + y),
                                      p.expected))
            << x << "," << y;
        ++probes;
        x += 5;
      }
    }
    EXPECT_GT(probes, 0);
  }
}

struct WidgetProbes {
  ui::Rect badge, card;
};

test::GalleryPage widgets_page(WidgetProbes& probes) {
  return {"widgets", [&probes](App&, ui::UiContext& ctx) {
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope page(ctx, "gallery-widgets", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep, 24));
            probes.badge = theme::badge(ctx, 6, "Experimental", 16).rect;
            ImGui::Dummy(ImVec2(1, 16));
            ui::Rect card = ui::Rect::from_size({24, 120}, {160, 48});
            theme::card(ctx, {card, card, "monitor", "Transmitir minha tela (Alt+S)", "Tela", 0x262A32, true, 0, true});
            probes.card = card;
          }};
}

TEST_F(GalleryTheme, WidgetsPageFillsInBothThemes) {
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
    EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(probes.card.center().x),
                                           static_cast<std::uint32_t>(probes.card.max.y - 4)),
                                  code(palette.link), 40));
  }
}

}  // namespace
}  // namespace tavimo::app
