#pragma once
// One member of the participants sidebar painted from its row: card, avatar, name, chips and the watch,
// play and control buttons (expanded), or avatar and kind tag (the compact rail); and the drawing pieces
// the sidebar shares with it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ui/participants.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/widgets.hpp"

struct ImFont;

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::app {

struct RowPaint {
  ui::Response response;
  std::optional<RowAction> action;  // a clicked icon button; the last one of the frame
  std::uint64_t session_id = 0;
};

// Row sizes: expanded (available width, 92.5 live / 50 own / 58), compact 40 × 59.5 live, else 40 × 36.
ui::Vec2 participant_row_size(const ParticipantRow& row, bool compact, float available_width);
RowPaint paint_participant_row(ui::UiContext& ctx, const ParticipantRow& row, bool compact);
void paint_avatar(ui::UiContext& ctx, const ui::Rect& rect, const ParticipantRow& row, bool compact);

struct ChipFont {
  ImFont* font = nullptr;
  float size = 10;
};
// No icon: "Sidebar Mono Bold"; "eye": monospace; "live-dot": "Sidebar Inter Bold"; any other icon:
// "JetBrains Mono Medium".
ChipFont chip_font(ui::UiContext& ctx, float size, std::optional<std::string_view> icon);
float chip_width(ui::UiContext& ctx, std::string_view text, float size, std::optional<std::string_view> icon);
void paint_chip(ui::UiContext& ctx, const ui::Rect& rect, std::string_view text, float size, std::uint32_t code,
                std::optional<std::string_view> icon);
void sidebar_heading_text(ui::UiContext& ctx, ui::Vec2 position, std::string_view text, float size, std::uint32_t code);
// For steps i = first..last: (centre x + rx·cos a, centre y + s·ry·sin a), a = i·π/16.
std::vector<ui::Vec2> circle_points(ui::Vec2 centre, float rx, float sign, float ry, int first, int last);

}  // namespace tavimo::app
