/*
 * Checks how raw keyboard, wheel, pointer and paste events reach the toolkit. Apart from the
 * direct key_to_event checks, the tests queue events on a HeadlessRunner, run frames and make
 * their checks inside or after the draw callback. Several compare the UiContext queries with
 * ImGui's own key state, since widgets may read either. Frame boundaries matter, because a release
 * queued together with its press arrives one frame later.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
namespace {

// A clipboard event needs a press with Ctrl as the sole modifier; adding Shift or Alt leaves it a
// key. The indexes follow the order of RawEvent's alternatives, so reordering the variant breaks
// this table.
TEST(ToolkitInput, ClipboardKeysBecomeCopyCutPaste) {
  struct Case {
    int key;
    Modifiers mods;
    bool pressed;
    int expected_index;  // RawEvent alternative
  };
  const Case cases[] = {
      {keys::C, kCtrl, true, 2},                        // copy
      {keys::X, kCtrl, true, 3},                        // cut
      {keys::V, kCtrl, true, 4},                        // paste
      {keys::C, kCtrl, false, 0},                       // the release stays a key
      {keys::C, {}, true, 0},                           // plain C
      {keys::C, Modifiers{.ctrl = true, .shift = true}, true, 0},
      {keys::C, kCtrlAlt, true, 0},
  };
  for (const auto& c : cases) {
    RawEvent e = key_to_event(c.key, c.key, c.pressed, false, c.mods, "clip");
    EXPECT_EQ(e.index(), static_cast<std::size_t>(c.expected_index)) << c.key << " pressed=" << c.pressed;
  }
  auto paste = key_to_event(keys::V, keys::V, true, false, kCtrl, "clip");
  EXPECT_EQ(std::get<PasteEvent>(paste).text, "clip");
}

// press_key queues both halves of the keystroke. The release is held back for the second frame, so
// code that polls key state sees the key down for one full frame.
TEST(ToolkitInput, PressAndReleaseInOneFrameReachImGuiOverTwoFrames) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  runner.press_key(keys::Escape);
  bool imgui_pressed = false;
  runner.frame([&](UiContext& ctx) {
    EXPECT_TRUE(ctx.key_pressed(keys::Escape));
    EXPECT_TRUE(ctx.key_down(keys::Escape));
    // False turns key repeat off, so just the initial press counts.
    imgui_pressed = ImGui::IsKeyPressed(keys::Escape, false);
  });
  EXPECT_TRUE(imgui_pressed);
  EXPECT_TRUE(runner.ui().has_held_input());
  ASSERT_TRUE(runner.last().repaint_deadline.has_value());  // the held release asks for a frame at once
  runner.frame([&](UiContext& ctx) {
    EXPECT_FALSE(ctx.key_pressed(keys::Escape));
    EXPECT_FALSE(ctx.key_down(keys::Escape));
    EXPECT_TRUE(ImGui::IsKeyReleased(keys::Escape));
  });
  EXPECT_FALSE(runner.ui().has_held_input());
}

TEST(ToolkitInput, ConsumedKeyIsHiddenFromAButtonBoundToIt) {
  core::ManualClock clock;
  for (bool consume : {false, true}) {
    // A fresh runner for each case keeps key state from leaking from one into the other.
    HeadlessRunner runner(clock);
    int clicks = 0;
    bool imgui_saw = false;
    auto draw = [&](UiContext& ctx) {
      PanelScope panel(ctx, "panel", ctx.screen_rect());
      // Must come before the button, which looks for its bound key while it is being drawn.
      if (consume) ctx.consume_key(kNoModifiers, keys::Enter);
      if (button(ctx, "OK", true, KeyBinding{kNoModifiers, keys::Enter}).clicked) ++clicks;
      imgui_saw = imgui_saw || ImGui::IsKeyPressed(keys::Enter, false);
      if (consume) {
        EXPECT_FALSE(ctx.consume_key(kNoModifiers, keys::Enter));  // once only
      }
    };
    runner.press_key(keys::Enter);
    runner.frames_until_idle(draw);
    // One more frame after idle: `clicks` adds up over all frames, so a late or doubled click
    // would show here.
    runner.frame(draw);
    EXPECT_EQ(clicks, consume ? 0 : 1) << "consume=" << consume;
    EXPECT_EQ(imgui_saw, !consume);
  }
}

TEST(ToolkitInput, WheelScrollsInPointsAndCtrlWheelZooms) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  runner.push(WheelEvent{{0, 1}, WheelUnit::Line, {}});
  runner.push(WheelEvent{{0, -20}, WheelUnit::Point, {}});
  runner.frame([](UiContext& ctx) {
    // One line counts as 50 points, so 50 - 20 = 30.
    EXPECT_FLOAT_EQ(ctx.scroll_delta().y, 30.0f);
    EXPECT_FLOAT_EQ(ctx.zoom_delta(), 1.0f);
    EXPECT_TRUE(ctx.input_active());
  });
  runner.push(WheelEvent{{0, 2}, WheelUnit::Line, kCtrl});
  runner.frame([](UiContext& ctx) {
    EXPECT_FLOAT_EQ(ctx.scroll_delta().y, 0.0f);
    // With Ctrl the same wheel zooms instead: 2 lines are 100 points, giving exp(0.5), about 1.65,
    // and no scroll.
    EXPECT_NEAR(ctx.zoom_delta(), std::exp(100.0f / 200.0f), 1e-5);
  });
  runner.frame([](UiContext& ctx) { EXPECT_FALSE(ctx.input_active()); });
}

TEST(ToolkitInput, PointerQueriesAndPasteThroughImGui) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  runner.click_at({100, 50});
  runner.frame([](UiContext& ctx) {
    ASSERT_TRUE(ctx.pointer_pos().has_value());
    EXPECT_EQ(*ctx.pointer_pos(), (Vec2{100, 50}));
    EXPECT_TRUE(ctx.pointer_pressed());
    EXPECT_FALSE(ctx.pointer_released());
  });
  runner.push(PointerGoneEvent{});
  runner.frame([](UiContext& ctx) {
    // The click's release arrives in the same frame in which the pointer position disappears.
    EXPECT_TRUE(ctx.pointer_released());
    EXPECT_FALSE(ctx.pointer_pos().has_value());
  });

  // A paste into a focused text field takes the event's text.
  std::string field_text(64, '\0');
  auto draw = [&](UiContext& ctx) {
    PanelScope panel(ctx, "panel", ctx.screen_rect());
    // Focus goes to the next widget submitted, and the request needs a later frame to take effect,
    // hence two frames before the paste.
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##field", field_text.data(), field_text.size());
  };
  runner.frame(draw);
  runner.frame(draw);
  EXPECT_TRUE(runner.ui().focus_taken());
  runner.push(PasteEvent{"colado"});
  runner.frames_until_idle(draw);
  runner.frame(draw);
  // InputText writes into the 64-byte buffer in place and the string's size stays 64, so the
  // comparison stops at the first null.
  EXPECT_STREQ(field_text.c_str(), "colado");
}

}  // namespace
}  // namespace tavimo::ui
