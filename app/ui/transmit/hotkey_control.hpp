#pragma once
// The control of a hotkey row: the key caps with "Alterar", or the editor with "Aplicar" and "Cancelar";
// one slot is edited at a time, and both rows of a slot show the same state.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

inline constexpr std::uint8_t kNoHotkeySlot = 255;
inline constexpr float kHotkeyFieldWidth = 160;
inline constexpr float kKeyCapHeight = 24;
inline constexpr float kKeyCapGap = 4;

// The parts between the "+" signs, trimmed, empty ones dropped.
std::vector<std::string> split_key_text(std::string_view text);

// Cap widths: text width + 12, at least 24; `measure` gives the width at monospace 11.
std::vector<float> key_cap_widths(const std::vector<std::string>& parts,
                                  const std::function<float(std::string_view)>& measure);
float key_caps_width(const std::vector<float>& widths);

struct HotkeyControlModel {
  bool editing = false;
  std::string current;  // the stored combination (caps mode)
  std::vector<std::string> caps;
};

namespace hotkey_intent {
struct Change {};
struct Apply {};
struct Cancel {};
}  // namespace hotkey_intent
using HotkeyIntent = std::variant<hotkey_intent::Change, hotkey_intent::Apply, hotkey_intent::Cancel>;

// The stored text of a slot (0 clip, 1 panic, 2 monitor).
const std::string& hotkey_setting(const app::App& app, std::uint8_t slot);
HotkeyControlModel hotkey_control_model(const app::App& app, std::uint8_t slot);

void reset_hotkey_edit(app::App& app, std::uint8_t slot);
// Rebinding from the edit text, trimmed: the setting, a cleared error and the slot's toast on success; the
// manager's error (or the unavailable text without one) and nothing else on failure.
void apply_hotkey(app::App& app, std::uint8_t slot);
inline void apply_clip_hotkey(app::App& app) { apply_hotkey(app, 0); }
inline void apply_panic_hotkey(app::App& app) { apply_hotkey(app, 1); }
inline void apply_monitor_hotkey(app::App& app) { apply_hotkey(app, 2); }

void apply_hotkey_intent(app::App& app, std::uint8_t slot, const HotkeyIntent& intent);

// Views.
void key_caps(UiContext& ctx, std::string_view text);
void draw_hotkey_control(app::App& app, UiContext& ctx, std::uint8_t slot);

}  // namespace tavimo::ui::transmit
