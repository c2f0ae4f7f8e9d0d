#pragma once
// The application's look installed into the UI context: its dark and light styles (fills, strokes, radii,
// text colours, spacing) and the theme preference. Switching between the two installed styles (the
// desktop's setting under System) needs no further call.
#include "app/settings/enums.hpp"
#include "app/ui/toolkit/geometry.hpp"

struct ImGuiStyle;

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::theme {

// What ImGui's style has no slot for.
struct ThemeExtras {
  ui::Color32 hyperlink;
  ui::Color32 faint_bg;
  ui::Color32 extreme_bg;
  ui::Color32 panel_fill;
  ui::Color32 selection_stroke;
  ui::Vec2 min_interact_size{40, 32};
  float menu_margin = 8;
};

void apply_theme(ui::UiContext& ctx, settings::ThemeMode mode);
// The extras of the context's current theme.
const ThemeExtras& theme_extras(const ui::UiContext& ctx);

// The spacing shared by both themes (the text styles are the fonts').
void apply_spacing(ImGuiStyle& style);

}  // namespace tavimo::theme
