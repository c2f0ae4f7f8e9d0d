#pragma once
// The two colour sets of the UI and the mapping of the widget code's 24-bit design codes onto them.
#include <array>
#include <cstdint>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
enum class Theme : std::uint8_t;
}  // namespace tavimo::ui

namespace tavimo::theme {

using ui::Color32;

struct Palette {
  Color32 bg_deep, panel_fill, surface, surface_hover, surface_active, field_fill, stroke, stroke_strong,
      stroke_accent, text, text_weak, text_muted, white, link, violet, blue, blue_light, blue_dark, blue_bg, red,
      red_bg, red_bg_strong, red_text, green, green_bg, green_text, amber, rose, rose_light, black;

  static const Palette& dark();
  static const Palette& light();
  static const Palette& for_theme(ui::Theme theme);
};
static_assert(sizeof(Palette) == 30 * 4);

// The field whose design codes hold `code`; any other code is the opaque colour it spells.
Color32 palette_color(const Palette& palette, std::uint32_t code);
// The same with the palette of the context's current theme.
Color32 palette_color_for(const ui::UiContext& ctx, std::uint32_t code);

// The 46 design codes, for tests and tools.
const std::array<std::uint32_t, 46>& design_codes();

}  // namespace tavimo::theme
