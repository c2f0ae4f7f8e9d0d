// The gallery's pages through the real window painter on a private Xvfb, probed inside solid areas.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::app {
namespace {

// One X server for the suite: GLFW keeps its display connection for the process's life.
class Gallery : public ::testing::Test {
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
testing::Xvfb* Gallery::server_ = nullptr;

// Where the fonts page put its lines, for the probes.
struct FontLine {
  ui::Rect rect;
  ui::Color32 colour;
};

// Each text style on the deep background, then a large sample whose stems are wider than a pixel.
test::GalleryPage fonts_page(std::vector<FontLine>& lines) {
  return {"fonts", [&lines](App&, ui::UiContext& ctx) {
            lines.clear();
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope page(ctx, "gallery-fonts", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep, 16));
            ImDrawList* list = ImGui::GetWindowDrawList();
            float y = 16;
            auto line = [&](ImFont* font, float size, const char* text) {
              ImVec2 extent = font->CalcTextSizeA(size, 10000, 0, text);
              list->AddText(font, size, {16, y}, palette.text.packed(), text);
              lines.push_back({ui::Rect::from_size({16, y}, {extent.x, extent.y}), palette.text});
              y += extent.y + 8;
            };
            for (const auto& style : theme::text_styles()) {
              ImFont* font = theme::font_for(ctx, style.family, style.size);
              line(font, style.size, "Configurações · Entrar na sala… ção ÁÉÍÓÚ 0123");
            }
            line(theme::font_for(ctx, theme::FontFamily::InterSemiBold, 48), 48, "Il|HH");
          }};
}

TEST_F(Gallery, FontsPageDrawsEveryStyleOnTheDeepBackground) {
  std::vector<FontLine> lines;
  auto shot = test::render_gallery_page(fonts_page(lines), {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  ASSERT_EQ(shot->width, 800u);
  ASSERT_EQ(shot->height, 600u);
  ASSERT_FALSE(lines.empty());
  // The background away from the text.
  EXPECT_TRUE(test::colour_near(shot->at(780, 580), 0x101214));
  EXPECT_TRUE(test::colour_near(shot->at(700, 20), 0x101214));
  // Every line has ink; the large sample has pixels of the full text colour (inside its stems).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const ui::Rect& r = lines[i].rect;
    int ink = 0, solid = 0;
    std::uint32_t want = (std::uint32_t{lines[i].colour.r} << 16) | (lines[i].colour.g << 8) | lines[i].colour.b;
    for (int y = static_cast<int>(r.min.y); y < static_cast<int>(r.max.y); ++y)
      for (int x = static_cast<int>(r.min.x); x < static_cast<int>(r.max.x); ++x) {
        auto px = shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        if (!test::colour_near(px, 0x101214, 8)) ++ink;
        if (test::colour_near(px, want)) ++solid;
      }
    EXPECT_GT(ink, 20);
    if (i + 1 == lines.size()) {
      EXPECT_GT(solid, 50);
    }
  }
}

}  // namespace
}  // namespace tavimo::app
