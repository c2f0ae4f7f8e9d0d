#pragma once
// One row per physical key, shared by the X11 input layers: its W3C `code` name, the evdev code (the X
// keycode is evdev + 8), the set-1 scan code with its E0 prefix flag, and the Windows virtual key that
// viewers' messages and hotkey texts are written in.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavimo::platform {

struct KeyRow {
  std::string_view code;  // empty for Ctrl+Break, which shares the Pause key
  std::uint16_t evdev = 0;
  std::uint16_t scan = 0;  // 0xE11D for Pause (its E1 sequence), else one byte
  bool e0 = false;
  std::uint8_t virtual_key = 0;
};

inline constexpr std::uint8_t kX11KeycodeOffset = 8;
inline constexpr std::uint16_t kPauseScan = 0xE11D;

std::span<const KeyRow> key_table();

// Lookups return the first matching row, or nullptr.
const KeyRow* key_by_code(std::string_view code);  // ASCII case-insensitive
const KeyRow* key_by_evdev(std::uint16_t evdev);
const KeyRow* key_by_x_keycode(std::uint8_t keycode);
const KeyRow* key_by_scan(std::uint16_t scan, bool e0);
const KeyRow* key_by_virtual_key(std::uint8_t virtual_key);

inline std::uint8_t x_keycode(const KeyRow& row) { return static_cast<std::uint8_t>(row.evdev + kX11KeycodeOffset); }

}  // namespace tavimo::platform
