#pragma once
// The application's own widgets over the toolkit: option chips, themed buttons, the on/off switch,
// badges, plain labels, the empty state, hover texts, toast lines and tile buttons. Each paints in the
// current theme's palette, records its access node and takes outside texts as plain text.
#include <type_traits>
#include <cstdint>
#include <string_view>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::theme {

// An option chip; a click on another option stores it in `current` and reports true.
bool choice_row(ui::UiContext& ctx, std::uint8_t& current, std::uint8_t option, std::string_view label);
template <class E>
  requires(std::is_enum_v<E> && sizeof(E) == 1)
bool choice_row(ui::UiContext& ctx, E& current, E option, std::string_view label) {
  auto value = static_cast<std::uint8_t>(current);
  bool changed = choice_row(ctx, value, static_cast<std::uint8_t>(option), label);
  current = static_cast<E>(value);
  return changed;
}

// Variant 0 primary, 1 secondary, any other ghost; exactly width × height.
ui::Response nav_button(ui::UiContext& ctx, int variant, float width, float height, std::string_view label, bool strong);
// Sized to its label: strong label + 24 wide, 28 high; else label + 32 wide, 32 high.
ui::Response sized_button(ui::UiContext& ctx, int variant, std::string_view label, bool strong);
// 36 × 20; a click flips `value` and marks the response changed.
ui::Response toggle_switch(ui::UiContext& ctx, bool& value);
// Kind 0 to 7.
ui::Response badge(ui::UiContext& ctx, int kind, std::string_view label, float line_height);
ui::Response body_text(ui::UiContext& ctx, std::string_view text);
ui::Response caption_text(ui::UiContext& ctx, std::string_view text);
ui::Response empty_state_panel(ui::UiContext& ctx, std::string_view title, std::string_view hint);
// The body of every hover text.
void hover_text_body(ui::UiContext& ctx, std::string_view text);
void toast_line(ui::UiContext& ctx, ui::Color32 bar, std::string_view message, ui::Color32 text_color);

// A tile button painted over rectangles the caller laid out; variant 0 plain, 1 toggle, 2 accent.
struct CardSpec {
  ui::Rect interact;
  ui::Rect paint;
  std::string_view icon;  // a transmit icon, or empty
  std::string_view tooltip;
  std::string_view label;  // may be empty
  std::uint32_t accent = 0;
  bool enabled = true;
  int variant = 0;
  bool selected = false;
};
ui::Response card(ui::UiContext& ctx, const CardSpec& spec);

// The colours of badge kinds and cards in the current theme (for the painters and tests).
struct WidgetColors {
  ui::Color32 fill, border, text;
};
WidgetColors badge_colors(ui::UiContext& ctx, int kind);

}  // namespace tavimo::theme
