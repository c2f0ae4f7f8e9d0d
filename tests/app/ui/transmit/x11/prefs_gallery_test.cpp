// The preferences window in the real window: the selected section entry and a group card probed.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

class PrefsGallery : public tavimo::testing::XvfbSuite {};

std::uint32_t prefs_rgb(Color32 c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; }

TEST_F(PrefsGallery, GeneralSectionAndASearch) {
  for (const std::string search : {"", "atalho"}) {
    Rect entry, caption;
    Color32 selection, card;
    const test::GalleryPage page{search.empty() ? "prefs-general" : "prefs-search", [&](app::App& app, UiContext& ctx) {
                                   app.prefs_search = search;
                                   app.prefs_section = 0;
                                   const auto& palette = theme::Palette::for_theme(ctx.theme());
                                   PanelScope panel(ctx, "gallery-prefs", ctx.screen_rect(),
                                                    Frame::filled(palette.bg_deep, 16));
                                   selection = Color32::from_packed(ImGui::GetColorU32(ImGuiCol_Header));
                                   card = theme::palette_color_for(ctx, 0x1C2027);
                                   draw_preferences(app, ctx, {1248, 688});
                                   for (const AccessNode& n : ctx.access().nodes) {
                                     if (n.role == AccessRole::Tab && n.label == "Geral") entry = n.rect;
                                     if (!caption.is_positive() && n.role == AccessRole::Label &&
                                         (n.label == "CONEXÃO" || n.label.find(" · ") != std::string::npos))
                                       caption = n.rect;
                                   }
                                 }};
    auto shot = test::render_gallery_page(page, {.size = {1280, 720}, .frames = 4});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
    ASSERT_TRUE(caption.is_positive()) << search;
    EXPECT_TRUE(test::colour_near(at(caption.min.x - 8, caption.center().y), prefs_rgb(card), 4)) << search;
    if (search.empty()) {
      ASSERT_TRUE(entry.is_positive());
      EXPECT_TRUE(test::colour_near(at(entry.max.x - 6, entry.center().y), prefs_rgb(selection), 4));
    }
  }
}

}  // namespace
}  // namespace tavimo::ui::transmit
