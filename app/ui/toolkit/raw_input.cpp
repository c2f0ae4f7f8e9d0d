/*
 * Translates key reports into events; clipboard shortcuts need Ctrl with no other modifier, so
 * Ctrl+Shift+C stays a key event, and repeat is not checked for them.
 */
#include "app/ui/toolkit/raw_input.hpp"

namespace tavimo::ui {

RawEvent key_to_event(int key, std::optional<int> physical, bool pressed, bool repeat, Modifiers mods,
                      const std::string& clipboard_text) {
  if (pressed && mods.ctrl && !mods.alt && !mods.shift && !mods.super) {
    if (key == keys::C) return CopyEvent{};
    if (key == keys::X) return CutEvent{};
    if (key == keys::V) return PasteEvent{clipboard_text};
  }
  return KeyEvent{key, physical, pressed, repeat, mods};
}

}  // namespace tavimo::ui
