/*
 * Drives the hotkey editor through its intents and checks the state it leaves in the app. The open
 * slot is a single number, while drafts and errors are kept per slot, so the rows of one slot show
 * the same editor. Change opens it, Apply hands the draft to the hotkey manager and stores it on
 * success, and Cancel drops it. The test app's manager records what was bound and can be told to
 * refuse certain texts. The last tests cover splitting, measuring and drawing the key caps.
 */
#include "app/ui/transmit/hotkey_control.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/transmit/pref_table.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo::ui::transmit;
using tavimo::test::TestApp;
using tavimo::test::TestAppOptions;

// A TestApp built with these options has a hotkey manager that turns down exactly the given texts.
TestAppOptions refusing(std::vector<std::string> texts) {
  TestAppOptions o;
  o.refused_hotkeys = std::move(texts);
  return o;
}

// Preferences 24 and 32 lead to one slot, 31 and 33 to another. Opening the second slot closes the
// first, because there is one open-slot number for both.
TEST(HotkeyControl, OneEditorAtATimeSharedByBothRowsOfASlot) {
  TestApp t;
  const auto clip = *pref_hotkey_slot(24);
  apply_hotkey_intent(t.app(), clip, hotkey_intent::Change{});
  EXPECT_TRUE(hotkey_control_model(t.app(), *pref_hotkey_slot(32)).editing);
  // Change fills the draft from the saved hotkey.
  EXPECT_EQ(t->hotkey_edit_texts[clip], "Ctrl+Alt+F10");
  t->hotkey_edit_texts[clip] = "rascunho";
  apply_hotkey_intent(t.app(), *pref_hotkey_slot(31), hotkey_intent::Change{});
  EXPECT_FALSE(hotkey_control_model(t.app(), *pref_hotkey_slot(24)).editing);
  EXPECT_TRUE(hotkey_control_model(t.app(), *pref_hotkey_slot(33)).editing);
  EXPECT_EQ(t->hotkey_edit_texts[clip], "rascunho");  // the closed editor keeps its text
}

// The draft is trimmed before it is bound and stored. Success also clears the old error, closes
// the editor and adds a notice.
TEST(HotkeyControl, ApplyTrimsStoresAndToasts) {
  TestApp t;
  t->hotkey_edit_slot = 0;
  t->hotkey_edit_texts[0] = " Ctrl+Alt+F10 ";
  t->hotkey_errors[0] = "antigo";
  apply_hotkey_intent(t.app(), 0, hotkey_intent::Apply{});
  EXPECT_EQ(t->user_settings.clip_hotkey_own, "Ctrl+Alt+F10");
  ASSERT_FALSE(t.hotkeys->bound.empty());
  EXPECT_EQ(t.hotkeys->bound.back(), (std::pair<std::uint8_t, std::string>{0, "Ctrl+Alt+F10"}));
  EXPECT_FALSE(t->hotkey_errors[0]);
  EXPECT_EQ(t->hotkey_edit_slot, kNoHotkeySlot);
  ASSERT_FALSE(t->notices.empty());
  EXPECT_EQ(t->notices.back().text, "Atalho do clipe aplicado");
  EXPECT_EQ(t->notices.back().kind, tavimo::app::NoticeKind::Success);

  // No editor is open at this point, since Apply closed it; apply_monitor_hotkey works from the
  // draft of slot 2 alone.
  t->hotkey_edit_texts[2] = "Ctrl+Alt+F6";
  apply_monitor_hotkey(t.app());
  EXPECT_EQ(t->user_settings.monitor_hotkey, "Ctrl+Alt+F6");
  EXPECT_EQ(t->notices.back().text, "Atalho de troca de monitor aplicado");
}

// A refusal leaves the saved hotkey and the notices as they were and keeps the editor open with
// its error. Cancel then reloads the draft from the saved value.
TEST(HotkeyControl, RefusedTextKeepsTheEditorAndCancelRestores) {
  TestApp t(refusing({"Ctrl+Q"}));
  // Counted first, so notices already present in a new app don't affect the comparison.
  const std::size_t notices = t->notices.size();
  apply_hotkey_intent(t.app(), 1, hotkey_intent::Change{});
  t->hotkey_edit_texts[1] = "Ctrl+Q";
  apply_hotkey_intent(t.app(), 1, hotkey_intent::Apply{});
  EXPECT_EQ(t->hotkey_edit_slot, 1);
  EXPECT_EQ(t->hotkey_errors[1], "recusado: Ctrl+Q");
  EXPECT_EQ(t->user_settings.panic_hotkey, "Ctrl+Alt+F12");
  EXPECT_EQ(t->notices.size(), notices);
  // Both rows of the slot are the same editor with the same error.
  EXPECT_TRUE(hotkey_control_model(t.app(), *pref_hotkey_slot(31)).editing);
  EXPECT_TRUE(hotkey_control_model(t.app(), *pref_hotkey_slot(33)).editing);
  apply_hotkey_intent(t.app(), 1, hotkey_intent::Cancel{});
  EXPECT_EQ(t->hotkey_edit_slot, kNoHotkeySlot);
  EXPECT_EQ(t->hotkey_edit_texts[1], "Ctrl+Alt+F12");
  EXPECT_FALSE(t->hotkey_errors[1]);
}

// A missing manager is handled like a refusal: the error is set, the editor stays open and the
// setting is unchanged.
TEST(HotkeyControl, WithoutManagerTheUnavailableText) {
  TestAppOptions o;
  o.hotkey_manager = false;
  TestApp t(o);
  t->hotkey_edit_slot = 0;
  t->hotkey_edit_texts[0] = "Ctrl+Alt+F9";
  apply_hotkey_intent(t.app(), 0, hotkey_intent::Apply{});
  EXPECT_EQ(t->hotkey_errors[0], "Atalhos globais indisponíveis neste computador");
  EXPECT_EQ(t->hotkey_edit_slot, 0);
  EXPECT_EQ(t->user_settings.clip_hotkey_own, "Ctrl+Alt+F10");
}

// Parts are trimmed and empty ones dropped, so a lone "+" gives no caps at all.
TEST(HotkeyControl, KeyCapsSplitAndWidths) {
  EXPECT_EQ(split_key_text("Ctrl++Alt"), (std::vector<std::string>{"Ctrl", "Alt"}));
  EXPECT_EQ(split_key_text(" Ctrl + Alt + F10 "), (std::vector<std::string>{"Ctrl", "Alt", "F10"}));
  EXPECT_TRUE(split_key_text("+").empty());
  EXPECT_TRUE(split_key_text("").empty());
  // At 7 per byte, "Ctrl" is 28 + 12 = 40 and "Alt" is 21 + 12 = 33. "F" would be 19 and is raised
  // to the minimum of 24. The total adds 4 for each gap between caps, so 8 for three caps.
  const auto seven = [](std::string_view t) { return 7.0f * static_cast<float>(t.size()); };
  const auto one = key_cap_widths(split_key_text("F"), seven);
  EXPECT_EQ(one, std::vector<float>{24.0f});
  const auto three = key_cap_widths(split_key_text("Ctrl+Alt+F10"), seven);
  EXPECT_EQ(three, (std::vector<float>{40.0f, 33.0f, 33.0f}));
  EXPECT_EQ(key_caps_width(three), 40.0f + 33.0f + 33.0f + 8.0f);
  EXPECT_EQ(key_caps_width({}), 0.0f);
}

// The record must hold the text as one piece, not just its separate caps. The second call has no
// parts to draw and must not disturb the first.
TEST(HotkeyControl, KeyCapsReportTheWholeText) {
  TestApp t;
  const auto& frame = t.frame([](tavimo::app::App&, tavimo::ui::UiContext& ctx) {
    key_caps(ctx, "Ctrl+Alt+F10");
    key_caps(ctx, "+");
  });
  EXPECT_NE(frame.record.find("Ctrl+Alt+F10"), nullptr);
}

}  // namespace
