/*
 * Turns shortcut texts such as "ctrl+alt+p" into hotkey records and builds the table of fixed and
 * configurable shortcuts. parse_hook_hotkey() splits at the plus signs, lowers and trims each
 * part, and takes the last as the key and those before it as modifiers.
 */
#include "app/input/hook_shortcuts.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "core/utf8.hpp"

namespace tavimo::input {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool set_hook_modifier(std::string_view name, HookHotkey& h) {
  // The assignment's own value, true, is returned, so naming a modifier twice is accepted and
  // changes nothing.
  if (name == "ctrl" || name == "control") return h.ctrl = true;
  if (name == "alt" || name == "option") return h.alt = true;
  if (name == "shift") return h.shift = true;
  if (name == "win" || name == "cmd" || name == "meta" || name == "super" || name == "command") return h.win = true;
  return false;
}

std::optional<std::uint32_t> hook_virtual_key(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  if (key.size() < 2 || key[0] != 'f') return std::nullopt;
  std::string_view digits = key.substr(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < 1 || value > 24) return std::nullopt;
  // F keys follow 0x6F in order: "f1" gives 0x70 and "f24" gives 0x87. A lone "f" was handled
  // above as a letter.
  return 0x6F + value;
}

}  // namespace

std::optional<HookHotkey> parse_hook_hotkey(std::string_view text, std::uint8_t id) {
  HookHotkey hotkey;
  hotkey.id = id;
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    std::string part = lower_ascii(core::trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    // No plus is left, so this part must be the key: "Ctrl + F9" gives ctrl and 0x78, while
    // "ctrl+" ends in an empty part and gives nothing.
    if (plus == std::string_view::npos) {
      auto vk = hook_virtual_key(part);
      if (!vk) return std::nullopt;
      hotkey.virtual_key = *vk;
      return hotkey;
    }
    if (!set_hook_modifier(part, hotkey)) return std::nullopt;
    start = plus + 1;
  }
}

std::vector<HookHotkey> keyhook_hotkey_table(std::string_view panic_text, std::string_view clip_text,
                                             std::string_view monitor_text) {
  std::vector<HookHotkey> table = {
      {0x7A, kHookLeaveCapture, true, true, false, false},
      {0x78, kHookPauseCapture, true, true, false, false},
      {0x77, kHookStatsOverlay, true, true, false, false},
  };
  // A text that does not parse adds no row, so the table has three to six entries, the fixed ones
  // first.
  for (auto [text, id] : {std::pair{panic_text, kHookPanic}, std::pair{clip_text, kHookClip},
                          std::pair{monitor_text, kHookMonitor}})
    if (auto h = parse_hook_hotkey(text, id)) table.push_back(*h);
  return table;
}

}  // namespace tavimo::input
