#include "platform/key_table.hpp"

#include <algorithm>
#include <array>

namespace tavimo::platform {
namespace {

constexpr std::array kKeyRows = {
    // main block
    KeyRow{"Escape", 1, 0x01, false, 0x1B},
    KeyRow{"Digit1", 2, 0x02, false, 0x31},
    KeyRow{"Digit2", 3, 0x03, false, 0x32},
    KeyRow{"Digit3", 4, 0x04, false, 0x33},
    KeyRow{"Digit4", 5, 0x05, false, 0x34},
    KeyRow{"Digit5", 6, 0x06, false, 0x35},
    KeyRow{"Digit6", 7, 0x07, false, 0x36},
    KeyRow{"Digit7", 8, 0x08, false, 0x37},
    KeyRow{"Digit8", 9, 0x09, false, 0x38},
    KeyRow{"Digit9", 10, 0x0A, false, 0x39},
    KeyRow{"Digit0", 11, 0x0B, false, 0x30},
    KeyRow{"Minus", 12, 0x0C, false, 0xBD},
    KeyRow{"Equal", 13, 0x0D, false, 0xBB},
    KeyRow{"Backspace", 14, 0x0E, false, 0x08},
    KeyRow{"Tab", 15, 0x0F, false, 0x09},
    KeyRow{"KeyQ", 16, 0x10, false, 0x51},
    KeyRow{"KeyW", 17, 0x11, false, 0x57},
    KeyRow{"KeyE", 18, 0x12, false, 0x45},
    KeyRow{"KeyR", 19, 0x13, false, 0x52},
    KeyRow{"KeyT", 20, 0x14, false, 0x54},
    KeyRow{"KeyY", 21, 0x15, false, 0x59},
    KeyRow{"KeyU", 22, 0x16, false, 0x55},
    KeyRow{"KeyI", 23, 0x17, false, 0x49},
    KeyRow{"KeyO", 24, 0x18, false, 0x4F},
    KeyRow{"KeyP", 25, 0x19, false, 0x50},
    KeyRow{"BracketLeft", 26, 0x1A, false, 0xDB},
    KeyRow{"BracketRight", 27, 0x1B, false, 0xDD},
    KeyRow{"Enter", 28, 0x1C, false, 0x0D},
    KeyRow{"ControlLeft", 29, 0x1D, false, 0xA2},
    KeyRow{"KeyA", 30, 0x1E, false, 0x41},
    KeyRow{"KeyS", 31, 0x1F, false, 0x53},
    KeyRow{"KeyD", 32, 0x20, false, 0x44},
    KeyRow{"KeyF", 33, 0x21, false, 0x46},
    KeyRow{"KeyG", 34, 0x22, false, 0x47},
    KeyRow{"KeyH", 35, 0x23, false, 0x48},
    KeyRow{"KeyJ", 36, 0x24, false, 0x4A},
    KeyRow{"KeyK", 37, 0x25, false, 0x4B},
    KeyRow{"KeyL", 38, 0x26, false, 0x4C},
    KeyRow{"Semicolon", 39, 0x27, false, 0xBA},
    KeyRow{"Quote", 40, 0x28, false, 0xDE},
    KeyRow{"Backquote", 41, 0x29, false, 0xC0},
    KeyRow{"ShiftLeft", 42, 0x2A, false, 0xA0},
    KeyRow{"Backslash", 43, 0x2B, false, 0xDC},
    KeyRow{"KeyZ", 44, 0x2C, false, 0x5A},
    KeyRow{"KeyX", 45, 0x2D, false, 0x58},
    KeyRow{"KeyC", 46, 0x2E, false, 0x43},
    KeyRow{"KeyV", 47, 0x2F, false, 0x56},
    KeyRow{"KeyB", 48, 0x30, false, 0x42},
    KeyRow{"KeyN", 49, 0x31, false, 0x4E},
    KeyRow{"KeyM", 50, 0x32, false, 0x4D},
    KeyRow{"Comma", 51, 0x33, false, 0xBC},
    KeyRow{"Period", 52, 0x34, false, 0xBE},
    KeyRow{"Slash", 53, 0x35, false, 0xBF},
    KeyRow{"ShiftRight", 54, 0x36, false, 0xA1},
    KeyRow{"NumpadMultiply", 55, 0x37, false, 0x6A},
    KeyRow{"AltLeft", 56, 0x38, false, 0xA4},
    KeyRow{"Space", 57, 0x39, false, 0x20},
    KeyRow{"CapsLock", 58, 0x3A, false, 0x14},
    KeyRow{"IntlBackslash", 86, 0x56, false, 0xE2},
    // function keys
    KeyRow{"F1", 59, 0x3B, false, 0x70},
    KeyRow{"F2", 60, 0x3C, false, 0x71},
    KeyRow{"F3", 61, 0x3D, false, 0x72},
    KeyRow{"F4", 62, 0x3E, false, 0x73},
    KeyRow{"F5", 63, 0x3F, false, 0x74},
    KeyRow{"F6", 64, 0x40, false, 0x75},
    KeyRow{"F7", 65, 0x41, false, 0x76},
    KeyRow{"F8", 66, 0x42, false, 0x77},
    KeyRow{"F9", 67, 0x43, false, 0x78},
    KeyRow{"F10", 68, 0x44, false, 0x79},
    KeyRow{"F11", 87, 0x57, false, 0x7A},
    KeyRow{"F12", 88, 0x58, false, 0x7B},
    KeyRow{"F13", 183, 0x64, false, 0x7C},
    KeyRow{"F14", 184, 0x65, false, 0x7D},
    KeyRow{"F15", 185, 0x66, false, 0x7E},
    KeyRow{"F16", 186, 0x67, false, 0x7F},
    KeyRow{"F17", 187, 0x68, false, 0x80},
    KeyRow{"F18", 188, 0x69, false, 0x81},
    KeyRow{"F19", 189, 0x6A, false, 0x82},
    KeyRow{"F20", 190, 0x6B, false, 0x83},
    KeyRow{"F21", 191, 0x6C, false, 0x84},
    KeyRow{"F22", 192, 0x6D, false, 0x85},
    KeyRow{"F23", 193, 0x6E, false, 0x86},
    KeyRow{"F24", 194, 0x76, false, 0x87},
    // locks, system keys
    KeyRow{"NumLock", 69, 0x45, false, 0x90},
    KeyRow{"ScrollLock", 70, 0x46, false, 0x91},
    KeyRow{"PrintScreen", 99, 0x37, true, 0x2C},
    KeyRow{"Pause", 119, kPauseScan, false, 0x13},
    KeyRow{"", 119, 0x46, true, 0x03},  // Ctrl+Break
    KeyRow{"ContextMenu", 127, 0x5D, true, 0x5D},
    // navigation
    KeyRow{"Insert", 110, 0x52, true, 0x2D},
    KeyRow{"Delete", 111, 0x53, true, 0x2E},
    KeyRow{"Home", 102, 0x47, true, 0x24},
    KeyRow{"End", 107, 0x4F, true, 0x23},
    KeyRow{"PageUp", 104, 0x49, true, 0x21},
    KeyRow{"PageDown", 109, 0x51, true, 0x22},
    KeyRow{"ArrowUp", 103, 0x48, true, 0x26},
    KeyRow{"ArrowLeft", 105, 0x4B, true, 0x25},
    KeyRow{"ArrowDown", 108, 0x50, true, 0x28},
    KeyRow{"ArrowRight", 106, 0x4D, true, 0x27},
    // keypad
    KeyRow{"Numpad7", 71, 0x47, false, 0x67},
    KeyRow{"Numpad8", 72, 0x48, false, 0x68},
    KeyRow{"Numpad9", 73, 0x49, false, 0x69},
    KeyRow{"NumpadSubtract", 74, 0x4A, false, 0x6D},
    KeyRow{"Numpad4", 75, 0x4B, false, 0x64},
    KeyRow{"Numpad5", 76, 0x4C, false, 0x65},
    KeyRow{"Numpad6", 77, 0x4D, false, 0x66},
    KeyRow{"NumpadAdd", 78, 0x4E, false, 0x6B},
    KeyRow{"Numpad1", 79, 0x4F, false, 0x61},
    KeyRow{"Numpad2", 80, 0x50, false, 0x62},
    KeyRow{"Numpad3", 81, 0x51, false, 0x63},
    KeyRow{"Numpad0", 82, 0x52, false, 0x60},
    KeyRow{"NumpadDecimal", 83, 0x53, false, 0x6E},
    KeyRow{"NumpadEnter", 96, 0x1C, true, 0x0D},
    KeyRow{"NumpadDivide", 98, 0x35, true, 0x6F},
    // right-hand modifiers and the Windows keys
    KeyRow{"ControlRight", 97, 0x1D, true, 0xA3},
    KeyRow{"AltRight", 100, 0x38, true, 0xA5},
    KeyRow{"MetaLeft", 125, 0x5B, true, 0x5B},
    KeyRow{"MetaRight", 126, 0x5C, true, 0x5C},
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

template <class Pred>
const KeyRow* find_row(Pred pred) {
  auto it = std::find_if(kKeyRows.begin(), kKeyRows.end(), pred);
  return it == kKeyRows.end() ? nullptr : &*it;
}

}  // namespace

std::span<const KeyRow> key_table() { return kKeyRows; }

const KeyRow* key_by_code(std::string_view code) {
  if (code.empty()) return nullptr;
  return find_row([&](const KeyRow& r) { return equal_ignoring_case(r.code, code); });
}

const KeyRow* key_by_evdev(std::uint16_t evdev) {
  return find_row([&](const KeyRow& r) { return r.evdev == evdev; });
}

const KeyRow* key_by_x_keycode(std::uint8_t keycode) {
  if (keycode < kX11KeycodeOffset) return nullptr;
  return key_by_evdev(static_cast<std::uint16_t>(keycode - kX11KeycodeOffset));
}

const KeyRow* key_by_scan(std::uint16_t scan, bool e0) {
  if (scan == kPauseScan) return find_row([](const KeyRow& r) { return r.scan == kPauseScan; });
  return find_row([&](const KeyRow& r) { return r.scan == scan && r.e0 == e0; });
}

const KeyRow* key_by_virtual_key(std::uint8_t virtual_key) {
  return find_row([&](const KeyRow& r) { return r.virtual_key == virtual_key; });
}

}  // namespace tavimo::platform
