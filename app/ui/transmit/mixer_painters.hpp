#pragma once
// The mixer window's painters: label, button, percent slider, VU meter. Each places its widget at an
// exact rectangle; the geometry and colours they compute are plain functions here, the drawing is in
// mixer_painters_view.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
enum class Theme : std::uint8_t;
}  // namespace tavimo::ui

namespace tavimo::ui::transmit {

// Each channel (alpha included) times 0.85 while pressed, else 1.12 while hovered; rounded, clamped.
Color32 mixer_button_fill(Color32 background, bool pressed, bool hovered);

// The slider's number stored into the 8-bit value: clamped to 0..255, the fraction dropped.
std::uint8_t u8_slider_value(double number);

struct MixerSliderGeometry {
  Rect track;
  std::optional<Rect> fill;  // only above 0
  Vec2 knob;                 // centre; radius 7
};
MixerSliderGeometry mixer_slider_geometry(const Rect& rect, std::uint8_t value);

struct MixerMeterModel {
  std::string text;     // "{:.0} dB" or "—"
  std::uint32_t code;   // design code of the text and the fill
  float fill = 0;       // 0..1 of the bar
};
// Linear in dB from -60 (empty) to 0 (full); the value shows only when active, finite and above -60.
MixerMeterModel mixer_meter_model(bool active, float level_db, bool live);
inline constexpr float kMeterBarTop = 19;
inline constexpr float kMeterBarBottom = 27;

// The accent of focus rings: #3157C6 light, #4263D7 dark.
Color32 mixer_accent(Theme theme);

// --- painters (UI thread, inside the mixer window)
void mixer_label(UiContext& ctx, const Rect& rect, std::string_view text, float size, std::uint32_t code,
                 bool monospace);
// Clicked by the pointer or activated from the keyboard; a glyph button carries its label as access name.
bool mixer_button(UiContext& ctx, const Rect& rect, std::string_view label, std::optional<std::string_view> glyph,
                  std::uint32_t background, std::uint32_t foreground, bool enabled = true);
// Whether the value changed this frame.
bool mixer_slider(UiContext& ctx, const Rect& rect, std::uint8_t& value, std::string_view label, std::uint32_t code,
                  bool enabled = true);
void mixer_vu_meter(UiContext& ctx, const Rect& rect, bool active, float level_db, bool live);

}  // namespace tavimo::ui::transmit
