/*
 * Checks the landing page's layout by drawing it at chosen window sizes and reading positions back
 * from the recorded labels. The lobby card is replaced by a stub that notes the width and place it
 * was given. The cases cover the switch from one column to two at 980 pixels, the centring of the
 * card, and how spare height is shared in the hero column.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/theme/palette.hpp"
#include "app/ui/landing.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

struct LandingPage {
  // Stays at -1 until the stub card is drawn, so a page that skips the card cannot pass the width
  // checks.
  float card_width = -1;
  ImVec2 card_at{};
  std::unique_ptr<test::TestApp> app;

  explicit LandingPage(ui::Vec2 size) {
    test::TestAppOptions options;
    options.runner.size = size;
    // The callback keeps `this`, so a LandingPage must stay where it was built while its app can
    // still draw.
    options.panels = [this](PanelTable& table) {
      table.lobby_card = [this](App&, ui::UiContext&, float width) {
        card_width = width;
        card_at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(width, 300));
      };
    };
    app = std::make_unique<test::TestApp>(std::move(options));
  }
  const ui::FrameResult& draw() {
    return app->frame([](App& a, ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "landing", ctx.screen_rect());
      draw_landing_page(a, ctx, ctx.screen_rect());
    });
  }
  const ui::AccessNode* text(std::string_view label) { return app->runner().last().record.find(label, ui::AccessRole::Label); }
};

TEST(Landing, NarrowPagesShowOnlyTheJoinColumnWithTheBrand) {
  LandingPage page({979, 720});
  page.draw();
  EXPECT_EQ(page.text(ui_texts::kLandingEyebrow), nullptr);
  const auto* brand = page.text(ui_texts::kBrandName);
  ASSERT_NE(brand, nullptr);
  EXPECT_FLOAT_EQ(brand->rect.min.x, 20 + 32 + 4);
  EXPECT_FLOAT_EQ(page.card_width, 408);
  // Margins of 20 leave 979 - 40 = 939 for the column, and the 408 wide card is centred in it.
  EXPECT_FLOAT_EQ(page.card_at.x, 20 + (939 - 408) / 2.0f);
  EXPECT_EQ(page.app->runner().fill_color_at({10, 400}), std::nullopt);  // no hero fill
}

TEST(Landing, WidePagesAddTheHeroColumn) {
  LandingPage page({980, 720});
  page.draw();
  const auto& palette = theme::Palette::dark();
  EXPECT_EQ(page.app->runner().fill_color_at({10, 700}), palette.panel_fill);
  const auto* eyebrow = page.text(ui_texts::kLandingEyebrow);
  ASSERT_NE(eyebrow, nullptr);
  EXPECT_FLOAT_EQ(eyebrow->rect.min.x, 48);
  // The hero takes 5/12 of the width, about 408.3 of 980, and the join column has 32 of padding on
  // both sides, the 64 subtracted below.
  const float join_left = 980 * 5 / 12.0f + 32;
  EXPECT_FLOAT_EQ(page.card_at.x, join_left + (980 - 980 * 5 / 12.0f - 64 - 408) / 2);
  EXPECT_FLOAT_EQ(page.card_width, 408);
  const auto* platform = page.text("Tavimo / Aplicativo para Linux");
  ASSERT_NE(platform, nullptr);
}

TEST(Landing, SpacesOfShortAndTallColumns) {
  struct Case {
    float height;    // window; the hero's content is 96 less
    float above_eyebrow, above_platform;
  } cases[] = {{720, 32, 24}, {640, 32, 24}, {783, 63.5f, 24}, {900, 122, 82}};
  // Above the minimums of 32 and 24, extra height is split in half: from 783 to 900 the eyebrow
  // gains 58.5. The lower space gains 58, because its share at 783 is 23.5 and is raised to 24.
  for (const auto& c : cases) {
    LandingPage page({1280, c.height});
    page.draw();
    const auto& nodes = page.app->runner().last().record.nodes;
    const ui::AccessNode* brand = nullptr;
    const ui::AccessNode* last_point = nullptr;
    for (const auto& n : nodes) {
      // The limit on x picks the brand in the hero column, which is about 533 wide at 1280.
      if (n.label == ui_texts::kBrandName && n.rect.min.x < 200) brand = &n;
      if (n.label == ui_texts::kLandingPoints[2]) last_point = &n;
    }
    ASSERT_TRUE(brand && last_point) << c.height;
    const auto* eyebrow = page.text(ui_texts::kLandingEyebrow);
    const auto* platform = page.text("Tavimo / Aplicativo para Linux");
    ASSERT_TRUE(eyebrow && platform);
    // The brand row is the 32 high tile.
    EXPECT_FLOAT_EQ(eyebrow->rect.min.y - (48 + 32), c.above_eyebrow) << c.height;
    EXPECT_FLOAT_EQ(platform->rect.min.y - (last_point->rect.max.y + 12), c.above_platform) << c.height;
  }
  // The card fills a narrow column and stops growing at 408.
  EXPECT_FLOAT_EQ(landing_card_width(300), 300);
  EXPECT_FLOAT_EQ(landing_card_width(2000), 408);
  EXPECT_FLOAT_EQ(join_top_space(900, false), 24);
  EXPECT_FLOAT_EQ(join_top_space(900, true), 100);
}

}  // namespace
}  // namespace tavimo::app
