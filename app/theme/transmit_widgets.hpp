#pragma once
// Small widgets of the transmit UI: the styled label, the source-kind button, text placed at a point, and
// the stable key of buttons whose hover text changes with their state.
#include <cstdint>
#include <string_view>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
class UiContext;
enum class Theme : std::uint8_t;
}  // namespace tavimo::ui

namespace tavimo::theme {

// 0xADC6FF gives the accent text colour, (49, 87, 198) light and (155, 175, 244) dark; any other code
// its palette colour.
ui::Color32 design_text_color(ui::Theme theme, std::uint32_t code);

// A one-line label in the layout; monospace wins over semibold.
ui::Response styled_label(ui::UiContext& ctx, std::string_view text, float size, std::uint32_t code, bool monospace,
                          bool semibold);
// The same for a secret: `text` is painted, `spoken` stands for it in the access record.
ui::Response secret_label(ui::UiContext& ctx, std::string_view text, std::string_view spoken, float size,
                          std::uint32_t code, bool monospace);
// The full-width, 34 high choice of "Monitor" / "Janela" / "Câmera"; true when activated.
bool source_kind_button(ui::UiContext& ctx, bool selected, std::string_view label, std::string_view icon);
// `text` with its left edge at x and its vertical centre at y.
void place_text(ui::UiContext& ctx, float x, float y, std::string_view text, float size, std::uint32_t code,
                bool monospace, bool semibold);

// The key a hover text maps to (the text itself when it is none of the table's), compared byte for byte.
std::string_view toolbar_key_text(std::string_view hover_text);
// The widget Id of a button with this hover text under the current Id scope.
ui::Id toolbar_button_key(ui::UiContext& ctx, std::string_view hover_text);

}  // namespace tavimo::theme
