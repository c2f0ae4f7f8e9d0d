/*
 * Turns a stored key combination into caps for display and carries an edit through change, apply
 * and cancel. The edit texts, the errors per slot and the number of the open slot are kept in App,
 * so these functions hold no state of their own. Change seeds the edit text from the setting
 * before it opens the slot, and Apply reads that text back.
 */
#include "app/ui/transmit/hotkey_control.hpp"

#include <algorithm>
#include <array>

#include "app/ui/app.hpp"
#include "app/ui/transmit/texts.hpp"
#include "core/utf8.hpp"

namespace tavimo::ui::transmit {

std::vector<std::string> split_key_text(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` gives the text after the last "+" its turn: in "Ctrl+", start reaches 5, the size,
  // and substr yields an empty part that is dropped. A missing "+" is clamped to the size, so
  // start then passes it and the loop ends.
  while (start <= text.size()) {
    const std::size_t plus = std::min(text.find('+', start), text.size());
    const std::string_view part = core::trim_white_space(text.substr(start, plus - start));
    if (!part.empty()) parts.emplace_back(part);
    start = plus + 1;
  }
  return parts;
}

std::vector<float> key_cap_widths(const std::vector<std::string>& parts,
                                  const std::function<float(std::string_view)>& measure) {
  std::vector<float> widths;
  widths.reserve(parts.size());
  for (const auto& p : parts) widths.push_back(std::max(measure(p) + 12.0f, kKeyCapHeight));
  return widths;
}

float key_caps_width(const std::vector<float>& widths) {
  float total = 0;
  for (float w : widths) total += w;
  // Gaps lie between caps only: three caps of 24 make 72 + 2 * 4 = 80. The check also keeps size()
  // - 1 from wrapping on an empty list.
  if (widths.size() > 1) total += kKeyCapGap * static_cast<float>(widths.size() - 1);
  return total;
}

namespace {

template <class S>
auto& hotkey_field(S& s, std::uint8_t slot) {
  switch (slot) {
    case 1: return s.panic_hotkey;
    case 2: return s.monitor_hotkey;
    // Slots other than 1 and 2 land here, 255 included, so the functions that index by slot check
    // the range first.
    default: return s.clip_hotkey_own;
  }
}

}  // namespace

const std::string& hotkey_setting(const app::App& app, std::uint8_t slot) {
  return hotkey_field(app.user_settings, slot);
}

HotkeyControlModel hotkey_control_model(const app::App& app, std::uint8_t slot) {
  HotkeyControlModel m;
  m.editing = app.hotkey_edit_slot == slot;
  m.current = hotkey_setting(app, slot);
  m.caps = split_key_text(m.current);
  return m;
}

void reset_hotkey_edit(app::App& app, std::uint8_t slot) {
  if (slot > 2) return;
  app.hotkey_edit_texts[slot] = hotkey_setting(app, slot);
  app.hotkey_errors[slot].reset();
}

void apply_hotkey(app::App& app, std::uint8_t slot) {
  if (slot > 2) return;
  static constexpr std::array<std::string_view, 3> kApplied{texts::kClipHotkeyApplied, texts::kPanicHotkeyApplied,
                                                            texts::kMonitorHotkeyApplied};
  const std::string text(core::trim_white_space(core::to_valid_utf8(app.hotkey_edit_texts[slot])));
  if (!app.hotkeys) {
    app.hotkey_errors[slot] = std::string(texts::kHotkeysUnavailable);
    return;
  }
  // The manager is asked before anything is stored, so a refused combination leaves the setting
  // and the edit text as they were.
  if (auto r = app.hotkeys->set(slot, text); !r) {
    app.hotkey_errors[slot] = r.error();
    return;
  }
  hotkey_field(app.user_settings, slot) = text;
  app.applied_hotkeys[slot] = text;
  app.hotkey_errors[slot].reset();
  app.push_notice(std::string(kApplied[slot]), app::NoticeKind::Success);
}

void apply_hotkey_intent(app::App& app, std::uint8_t slot, const HotkeyIntent& intent) {
  if (std::holds_alternative<hotkey_intent::Change>(intent)) {
    reset_hotkey_edit(app, slot);
    app.hotkey_edit_slot = slot;
  } else if (std::holds_alternative<hotkey_intent::Apply>(intent)) {
    apply_hotkey(app, slot);
    // A remaining error keeps the editor open with the typed text; the range check must come
    // before the indexing.
    if (slot <= 2 && !app.hotkey_errors[slot]) app.hotkey_edit_slot = kNoHotkeySlot;
  } else {
    reset_hotkey_edit(app, slot);
    app.hotkey_edit_slot = kNoHotkeySlot;
  }
}

}  // namespace tavimo::ui::transmit
