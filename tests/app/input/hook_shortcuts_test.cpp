/*
 * Tests for turning shortcut texts into hotkey entries and for the order of the resulting table.
 * The parser is checked text by text; the table tests then combine three fixed entries with up to
 * three configurable ones. Order carries meaning here, because a lookup takes the first entry that
 * fits, so an earlier entry hides a later one with the same keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/input/hook_shortcuts.hpp"

namespace tavimo::input {
namespace {

struct HookCase {
  std::string text;
  std::optional<HookHotkey> want;  // id 7 when accepted
};

// The id is always 7, the same value the parse test passes in, so a comparison also shows that the
// id is carried through.
HookHotkey hk(std::uint32_t vk, bool ctrl, bool alt, bool shift = false, bool win = false) {
  return {vk, 7, ctrl, alt, shift, win};
}

// Function keys count up from 0x70, so F24 is 0x70 + 23 = 0x87, while letters and digits use their
// upper-case ASCII code. Case, outer spaces and repeated modifiers make no difference. A lone "f"
// is the letter, but an F followed by anything other than a number from 1 to 24 is refused.
TEST(HookShortcuts, ParseTable) {
  const std::vector<HookCase> cases = {
      {"Ctrl+Alt+F10", hk(0x79, true, true)},
      {"  cTRL +  ALT+ f10\t", hk(0x79, true, true)},
      {"Control+Option+Command+Shift+F1", hk(0x70, true, true, true, true)},
      {"win+F1", hk(0x70, false, false, false, true)},
      {"meta+super+cmd+F1", hk(0x70, false, false, false, true)},
      {"Ctrl+Ctrl+F2", hk(0x71, true, false)},
      {"F9", hk(0x78, false, false)},
      {"F05", hk(0x74, false, false)},
      {"F24", hk(0x87, false, false)},
      {"Ctrl+Alt+a", hk(0x41, true, true)},
      {"Ctrl+Alt+A", hk(0x41, true, true)},
      {"Ctrl+Alt+7", hk(0x37, true, true)},
      {"Alt+Ctrl+z", hk(0x5A, true, true)},
      {"f", hk(0x46, false, false)},
      {"F0", std::nullopt},
      {"F25", std::nullopt},
      {"Fa", std::nullopt},
      {"F99999999999", std::nullopt},
      {"F-1", std::nullopt},
      {"Ctrl++A", std::nullopt},
      {"+A", std::nullopt},
      {"Ctrl+Alt", std::nullopt},
      {"Ctrl+Alt+", std::nullopt},
      {"Hyper+A", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Ctrl+Space", std::nullopt},
      {"Ctrl+Alt+Home", std::nullopt},
      {"Ctrl+Alt+KeyA", std::nullopt},
      {"Ctrl+Alt+;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_hotkey(c.text, 7), c.want) << '"' << c.text << '"';
}

TEST(HookShortcuts, TableWithDefaultsHasFixedEntriesFirst) {
  // The arguments are the panic, clip and monitor shortcuts in that order, and they follow the
  // three fixed entries in the same order.
  auto table = keyhook_hotkey_table("Ctrl+Alt+F12", "Ctrl+Alt+F10", "Ctrl+Alt+F7");
  std::vector<HookHotkey> want = {
      {0x7A, kHookLeaveCapture, true, true, false, false}, {0x78, kHookPauseCapture, true, true, false, false},
      {0x77, kHookStatsOverlay, true, true, false, false}, {0x7B, kHookPanic, true, true, false, false},
      {0x79, kHookClip, true, true, false, false},         {0x76, kHookMonitor, true, true, false, false},
  };
  EXPECT_EQ(table, want);
}

// The hook takes the first entry with the key and exactly these modifiers.
std::optional<std::uint8_t> first_match(const std::vector<HookHotkey>& table, std::uint32_t vk, bool ctrl, bool alt) {
  for (const auto& h : table)
    if (h.virtual_key == vk && h.ctrl == ctrl && h.alt == alt && !h.shift && !h.win) return h.id;
  return std::nullopt;
}

TEST(HookShortcuts, RejectedTextsLeaveEntriesOutAndFixedOnesWin) {
  auto table = keyhook_hotkey_table("Ctrl+Alt+F9", "Ctrl+Alt+Home", "");
  // Two of the three texts are rejected, which leaves 3 fixed entries plus 1. Panic then shares
  // key 0x78 with the fixed pause entry and stays in the table, but the lookup reaches pause
  // first.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[3], (HookHotkey{0x78, kHookPanic, true, true, false, false}));
  EXPECT_EQ(first_match(table, 0x78, true, true), kHookPauseCapture);

  // Duplicates are kept, so the table still has six entries; among the configurable ones panic
  // comes first and wins.
  auto same = keyhook_hotkey_table("Ctrl+Alt+F3", "Ctrl+Alt+F3", "Ctrl+Alt+F3");
  ASSERT_EQ(same.size(), 6u);
  EXPECT_EQ(first_match(same, 0x72, true, true), kHookPanic);
}

}  // namespace
}  // namespace tavimo::input
