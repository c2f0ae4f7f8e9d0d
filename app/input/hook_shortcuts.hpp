#pragma once
// The keyboard hook's local shortcuts: the combinations that keep acting on the viewer while its keyboard
// goes to the host, parsed from the same hotkey texts as the global hotkeys.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavimo::input {

struct HookHotkey {
  std::uint32_t virtual_key = 0;  // Windows virtual-key code
  std::uint8_t id = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const HookHotkey&) const = default;
};

// Shortcut ids the hook reports.
inline constexpr std::uint8_t kHookLeaveCapture = 0;
inline constexpr std::uint8_t kHookPauseCapture = 1;
inline constexpr std::uint8_t kHookPanic = 2;
inline constexpr std::uint8_t kHookClip = 3;
inline constexpr std::uint8_t kHookMonitor = 4;
inline constexpr std::uint8_t kHookStatsOverlay = 5;

// Modifiers (ctrl, control, alt, option, shift, win, cmd, meta, super, command) joined by "+", then a
// letter, a digit or F1 to F24. Blanks around parts and letter case do not matter.
std::optional<HookHotkey> parse_hook_hotkey(std::string_view text, std::uint8_t id);

// The fixed entries first, then the three configured ones that parse: the hook takes the first match.
std::vector<HookHotkey> keyhook_hotkey_table(std::string_view panic_text, std::string_view clip_text,
                                             std::string_view monitor_text);

}  // namespace tavimo::input
