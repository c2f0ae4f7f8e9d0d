/*
 * Checks panel and area geometry, first on plain rectangles and then through frames drawn by a
 * headless runner. cut_panel shrinks the rectangle it is given, so the order of the cuts decides
 * which panel gets a shared corner. The frame-based tests draw through a UiContext and then read
 * the outcome from the last frame's record, from the fill colour at a point, or from variables
 * their draw function writes.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
namespace {

TEST(ToolkitLayout, PanelsCutExactSizesOffTheScreen) {
  Rect screen = Rect::from_size({0, 0}, {1280, 720});
  Rect rest = screen;
  // The bottom strip is cut first, so it spans the full width and starts at 720 - 112 = 608. The
  // right panel then starts at 1280 - 324 = 956 and is only 608 high; swapping the cuts would give
  // it the corner.
  Rect bottom = cut_panel(rest, Side::Bottom, 112);
  Rect side = cut_panel(rest, Side::Right, 324);
  EXPECT_EQ(bottom, (Rect{{0, 608}, {1280, 720}}));
  EXPECT_EQ(side, (Rect{{956, 0}, {1280, 608}}));
  EXPECT_EQ(rest, (Rect{{0, 0}, {956, 608}}));
  EXPECT_EQ(separator_rect(side, Side::Right), (Rect{{956, 0}, {957, 608}}));

  Rect small = Rect::from_size({0, 0}, {100, 50});
  EXPECT_EQ(cut_panel(small, Side::Left, 400).width(), 100.0f);  // never more than there is
  // The cut took the whole width, so the remainder is zero and not 100 - 400 = -300.
  EXPECT_EQ(small.width(), 0.0f);
}

TEST(ToolkitLayout, AreasSitAtTheirAnchorPlusOffset) {
  Rect screen = Rect::from_size({0, 0}, {1280, 720});
  // The area's own bottom right corner lands at 1280 - 16 = 1264 and 720 - 80 = 640; taking off
  // 300 by 120 gives the top left corner 964, 520.
  EXPECT_EQ(anchored_rect(screen, Anchor::BottomRight, {-16, -80}, {300, 120}), (Rect{{964, 520}, {1264, 640}}));
  EXPECT_EQ(anchored_rect(screen, Anchor::TopLeft, {8, 8}, {10, 10}), (Rect{{8, 8}, {18, 18}}));
  EXPECT_EQ(anchored_rect(screen, Anchor::Center, {0, 0}, {100, 50}), (Rect{{590, 335}, {690, 385}}));
}

TEST(ToolkitLayout, AnAreaAnchoredBottomRightPlacesItsContentThere) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  runner.frame([](UiContext& ctx) {
    AreaScope area(ctx, "toasts", Anchor::BottomRight, {-16, -80}, Layer::Foreground, 1.0f,
                   Frame::filled(Color32::rgb(0x202020)));
    button(ctx, "avisos");
  });
  // Only this second, identical frame is examined: placing an area by its far corner depends on
  // the size of its content, which the first frame has drawn.
  runner.frame([](UiContext& ctx) {
    AreaScope area(ctx, "toasts", Anchor::BottomRight, {-16, -80}, Layer::Foreground, 1.0f,
                   Frame::filled(Color32::rgb(0x202020)));
    button(ctx, "avisos");
  });
  const AccessNode* node = runner.last().record.find("avisos", AccessRole::Button);
  ASSERT_NE(node, nullptr);
  EXPECT_NEAR(node->rect.max.x, 1264, 0.5);
  EXPECT_NEAR(node->rect.max.y, 640, 0.5);
}

TEST(ToolkitLayout, PanelFillsReadBackAndLayersStack) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  auto draw = [](UiContext& ctx) {
    Rect rest = ctx.screen_rect();
    Rect side = cut_panel(rest, Side::Right, 324);
    // Drawn first but on the foreground layer: it stays above the central panel drawn after it.
    {
      PanelScope overlay(ctx, "overlay", Rect::from_size({900, 100}, {100, 100}), Frame::filled(Color32::rgb(0xff0000)),
                         Layer::Foreground);
    }
    { PanelScope s(ctx, "side", side, Frame::filled(Color32::rgb(0x1c1f24))); }
    { PanelScope c(ctx, "central", rest, Frame::filled(Color32::rgb(0x101214)), Layer::Background); }
  };
  runner.frame(draw);
  runner.frame(draw);
  EXPECT_EQ(runner.fill_color_at({400, 300}), Color32::rgb(0x101214));
  EXPECT_EQ(runner.fill_color_at({1100, 300}), Color32::rgb(0x1c1f24));
  // This point lies in the overlay and also in the central panel, which reaches to x = 956, so its
  // colour shows which layer won.
  EXPECT_EQ(runner.fill_color_at({950, 150}), Color32::rgb(0xff0000));
}

TEST(ToolkitLayout, AComboListOpenedInAForegroundPanelStaysAboveIt) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  int chosen = -1;
  Rect combo, option;
  auto draw = [&](UiContext& ctx) {
    PanelScope modal(ctx, "modal", Rect::from_size({100, 100}, {400, 300}), Frame::filled(Color32::rgb(0x202020), 8),
                     Layer::Foreground);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    combo = Rect::from_size({at.x, at.y}, {200, ImGui::GetFrameHeight()});
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##choice", "escolha")) {
      for (int i = 0; i < 3; ++i) {
        // The three rows share one label, so the pushed index is what keeps their ImGui ids apart.
        ImGui::PushID(i);
        if (ImGui::Selectable("opção")) chosen = i;
        // GetItemRectMin and GetItemRectMax describe the last item submitted, so this must
        // directly follow the Selectable.
        if (i == 1) option = Rect{{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y},
                                  {ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y}};
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  };
  runner.frame(draw);
  runner.click_at(combo.center());
  for (int i = 0; i < 4; ++i) runner.frame(draw);
  ASSERT_TRUE(option.is_positive()) << "the list is open";
  runner.click_at(option.center());
  for (int i = 0; i < 3; ++i) runner.frame(draw);
  EXPECT_EQ(chosen, 1) << "the click reaches the list, not the panel under it";
}

}  // namespace
}  // namespace tavimo::ui
