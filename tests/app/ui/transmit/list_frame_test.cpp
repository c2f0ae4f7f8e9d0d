// The participants list's box on headless frames: insets, spacing inside and after it, scroll bars and colours.
#include "app/ui/transmit/list_frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/theme/palette.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;

// ImGui reports the rectangle of the last submitted item, so this must be called directly after
// the item it measures.
Rect list_item_rect() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return Rect{{a.x, a.y}, {b.x, b.y}};
}

// Measures the box from inside and outside in one frame, then checks the inset calculation alone
// on a box too small for it.
TEST(ListFrame, ContentsSitOnePointInsideTheBoxAndNeverGoNegative) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  Rect box, first, second, after;
  Rect contents;
  runner.frame([&](UiContext& ctx) {
    PanelScope panel(ctx, "list-frame", Rect::from_size({20, 20}, {300, 400}));
    // The unusual vertical spacing of 7 tells the host's spacing apart from the list's own: 0 is
    // expected between rows and 7 after the box.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 7));
    ImGui::BeginChild("host", ImVec2(300, 300));
    box = participants_list_frame(ctx, Color32::rgb(0x191B1F), Color32::rgb(0x30343B), [&] {
      // Read before the first item, because each item moves the cursor and shrinks the region that
      // is left.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      contents = Rect::from_size({at.x, at.y}, {avail.x, avail.y});
      ImGui::Dummy(ImVec2(50, 10));
      first = list_item_rect();
      ImGui::Dummy(ImVec2(50, 10));
      second = list_item_rect();
    });
    // Submitted in the host after the list has returned, so its position shows that the host's
    // spacing is in force again.
    ImGui::Dummy(ImVec2(10, 10));
    after = list_item_rect();
    ImGui::EndChild();
    ImGui::PopStyleVar();
  });
  EXPECT_FLOAT_EQ(contents.min.x, box.min.x + 1);
  EXPECT_FLOAT_EQ(contents.min.y, box.min.y + 1);
  EXPECT_FLOAT_EQ(contents.max.x, box.max.x - 1);
  EXPECT_FLOAT_EQ(contents.max.y, box.max.y - 1);
  EXPECT_FLOAT_EQ(second.min.y, first.max.y);      // no spacing inside the list
  EXPECT_FLOAT_EQ(after.min.y, box.max.y + 7);     // the host's own spacing after it

  // A 1 by 1 box less one point on each side would be -1 wide; the size is held at 0 while the
  // corner still moves from 5 to 6.
  EXPECT_EQ(list_frame_contents_rect(Rect::from_size({5, 5}, {1, 1})), Rect::from_size({6, 6}, {0, 0}));
  EXPECT_EQ(list_frame_contents_rect(Rect::from_size({0, 0}, {100, 50})), Rect::from_size({1, 1}, {98, 48}));
}

// Compares the width left for rows when the list overflows with the width when it doesn't, so a
// scroll bar that narrowed the rows would show up as a difference.
TEST(ListFrame, AScrollingListKeepsItsRowsWidth) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  // The runner is shared by the calls, so ImGui's window state carries over from one measurement
  // to the next.
  auto row_width = [&](int rows) {
    float width = 0;
    runner.frame([&](UiContext& ctx) {
      PanelScope panel(ctx, "list-frame", Rect::from_size({0, 0}, {300, 200}));
      participants_list_frame(ctx, Color32::rgb(0x191B1F), Color32::rgb(0x30343B), [&] {
        ImGui::BeginChild("rows", ImVec2(0, 150), false);
        // Forty rows of 20 need at least 800 points and overflow the 150 high area; two rows fit.
        for (int i = 0; i < rows; ++i) ImGui::Dummy(ImVec2(10, 20));
        width = ImGui::GetContentRegionAvail().x;
        ImGui::EndChild();
      });
    });
    return width;
  };
  // ImGui works out scrolling from the content size of the previous frame, so the first result is
  // thrown away.
  row_width(40);  // the first frame sizes the scroll area
  const float scrolled = row_width(40);
  EXPECT_NEAR(scrolled, row_width(2), 0.01f);
}

// The list is given palette codes, not final colours. In the dark theme 0x141822 must come out as
// 0x191B1F and in the light theme as white.
TEST(ListFrame, BoxColoursFollowTheTheme) {
  test::TestApp t;
  for (auto mode : {settings::ThemeMode::Dark, settings::ThemeMode::Light}) {
    t->user_settings.theme = mode;
    Rect box;
    // The box keeps the rectangle from the last round, which belongs to the frame whose pixels are
    // read below.
    for (int i = 0; i < 2; ++i) {
      t.frame();  // applies the theme
      t.frame([&](app::App&, UiContext& ctx) {
        PanelScope panel(ctx, "list-frame-theme", Rect::from_size({0, 0}, {300, 300}));
        box = participants_list_frame(ctx, theme::palette_color_for(ctx, 0x141822),
                                      theme::palette_color_for(ctx, 0x252B3B), [] { ImGui::Dummy(ImVec2(10, 10)); });
      });
    }
    // The only content is a Dummy, which paints nothing, so the centre shows the box's own fill.
    const auto fill = t.runner().fill_color_at({box.center().x, box.center().y});
    // Stops the test here when no fill was found, since the next check dereferences it.
    ASSERT_TRUE(fill);
    EXPECT_EQ(*fill, Color32::rgb(mode == settings::ThemeMode::Dark ? 0x191B1F : 0xFFFFFF));
  }
}

// Goes through the entry that takes the app and a session status, once in full and once in rail
// mode. A member must stay findable by name in both.
TEST(ListFrame, TheTableEntryListsTheMembersInFullAndRailMode) {
  test::TestApp t;
  const session::SessionStatus status = test::StatusBuilder().in_room(1, "Ana").member(2, "Bia");
  for (bool rail : {false, true}) {
    const auto& f = t.frame([&](app::App& a, UiContext& ctx) {
      PanelScope panel(ctx, "list-frame-entry", Rect::from_size({0, 0}, {300, 600}));
      participants_list_frame(a, ctx, status, rail);
    });
    bool listed = false;
    // A part of the label is enough, so a row may put other words around the name.
    for (const auto& n : f.record.nodes) listed = listed || n.label.find("Bia") != std::string::npos;
    EXPECT_TRUE(listed) << "rail=" << rail;
  }
}

}  // namespace
