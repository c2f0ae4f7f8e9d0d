// The preferences window in the real window: the selected section entry and a group card probed.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/pref_table.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

// Renders the preferences window once for each of five pages, varying the search text, window size
// and section, and checks colours and the placement of a switch. The page finds its probe points
// through the access nodes recorded while drawing, matching them by role and label. Every page
// checks the card behind a caption; the later checks apply only without a search, and the last
// ones only in section 0.
class PrefsGallery : public tavimo::testing::XvfbSuite {};


TEST_F(PrefsGallery, GeneralSectionASearchAndTheNarrowForms) {
  struct Page {
    std::string name;
    std::string search;
    Vec2 screen;
    bool stacked;
    std::uint8_t section = 0;
  };
  // The four section 0 pages cover a wide window, a search, a 640 px window and a 400 px one; only
  // the 400 px page expects the switch below the hint.
  for (const Page& p : {Page{"prefs-general", "", {1280, 720}, false}, Page{"prefs-search", "atalho", {1280, 720}, false},
                        Page{"prefs-strip", "", {640, 600}, false}, Page{"prefs-stacked", "", {400, 720}, true},
                        Page{"prefs-transmit", "", {1280, 720}, false, 3}}) {
    Rect entry, caption, hint, control;
    Color32 selection, card;
    const test::GalleryPage page{p.name, [&](app::App& app, UiContext& ctx) {
                                   // Written on every frame, before drawing, so each frame shows
                                   // the page's own search and section.
                                   app.prefs_search = p.search;
                                   app.prefs_section = p.section;
                                   const auto& palette = theme::Palette::for_theme(ctx.theme());
                                   PanelScope panel(ctx, "gallery-prefs", ctx.screen_rect(),
                                                    Frame::filled(palette.bg_deep, 16));
                                   // Read inside the callback because the ImGui style belongs to
                                   // the window being rendered, which may be gone when the probes
                                   // run.
                                   selection = Color32::from_packed(ImGui::GetColorU32(ImGuiCol_Header));
                                   card = theme::palette_color_for(ctx, 0x1C2027);
                                   // The panel's margin of 16 on both sides takes 32 off each
                                   // dimension: 1280 × 720 leaves 1248 × 688.
                                   draw_preferences(app, ctx, {p.screen.x - 32, p.screen.y - 32});
                                   // The caption and switch searches keep the first match, so
                                   // without this reset they would hold on to the rectangle from
                                   // the first frame.
                                   caption = hint = control = Rect{};
                                   for (const AccessNode& n : ctx.access().nodes) {
                                     if (n.role == AccessRole::Tab && n.label == kPrefSections[p.section].name) entry = n.rect;
                                     if (!caption.is_positive() && n.role == AccessRole::Label &&
                                         (n.label == "CONEXÃO" || n.label == "CAPTURA" || n.label.find(" · ") != std::string::npos))
                                       caption = n.rect;
                                     if (n.role == AccessRole::Label && n.label == kPrefItems[1].hint) hint = n.rect;
                                     // The first unlabelled check box in node order is taken as
                                     // the switch; later ones are ignored.
                                     if (!control.is_positive() && n.role == AccessRole::CheckBox && n.label.empty())
                                       control = n.rect;
                                   }
                                 }};
    auto shot = test::render_gallery_page(page, {.size = p.screen, .frames = 4});
    TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
    const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
    ASSERT_TRUE(caption.is_positive()) << p.name;
    EXPECT_TRUE(test::colour_near(at(caption.min.x - 8, caption.center().y), test::rgb_code(card), 4)) << p.name;
    if (p.search.empty()) {
      ASSERT_TRUE(entry.is_positive()) << p.name;
      EXPECT_TRUE(test::colour_near(at(entry.max.x - 6, entry.center().y), test::rgb_code(selection), 4)) << p.name;
      // The section 3 page stops here, since the remaining checks look for the hint of one
      // particular item.
      if (p.section != 0) continue;
      ASSERT_TRUE(hint.is_positive() && control.is_positive()) << p.name;
      // Stacked: the switch sits under the hint, on the card; inline: right of it on the same line.
      if (p.stacked) {
        ASSERT_GE(control.min.y, hint.max.y) << p.name;
        // Probes halfway down the gap between hint and switch: a hint ending at y 100 and a switch
        // starting at 108 give y 104.
        EXPECT_TRUE(test::colour_near(at(hint.min.x + 2, (hint.max.y + control.min.y) / 2), test::rgb_code(card), 4));
      } else {
        EXPECT_GT(control.min.x, hint.max.x) << p.name;
      }
    }
  }
}

}  // namespace
}  // namespace tavimo::ui::transmit
