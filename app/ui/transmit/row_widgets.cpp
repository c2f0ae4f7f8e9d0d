/*
 * Draws the small controls of a transmit or preference row with ImGui, taking their colours from
 * the palette of the context's theme. The button pushes its own ImGui styles around the toolkit's
 * button and takes them off again before it returns. The progress bar is painted straight onto the
 * window's draw list, so it reserves its own layout space and registers its own accessibility
 * node, then hands its text to the row label.
 */
#include "app/ui/transmit/row_widgets.hpp"

#include <imgui.h>

#include "app/theme/palette.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/update_row.hpp"

namespace tavimo::ui::transmit {
namespace {

const theme::Palette& row_palette(Theme theme) { return theme::Palette::for_theme(theme); }

}  // namespace

Color32 key_edge_color(Theme theme) { return row_palette(theme).stroke_strong; }
Color32 key_face_color(Theme theme) { return row_palette(theme).surface_hover; }
Color32 progress_fill_color(Theme theme) { return row_palette(theme).blue; }
Color32 progress_track_color(Theme theme) { return row_palette(theme).surface; }

Response row_button(UiContext& ctx, std::string_view text, RowButton kind, bool enabled) {
  const auto& p = row_palette(ctx.theme());
  // Disabled is tested first, so it overrides the kind: a disabled Primary gets the muted surface,
  // not the accent. Quiet falls through to a fully transparent fill.
  const Color32 fill = !enabled ? p.surface_hover : kind == RowButton::Primary ? p.stroke_accent
                                                : kind == RowButton::Secondary ? p.surface
                                                                               : Color32{0, 0, 0, 0};
  const Color32 hover = kind == RowButton::Primary ? p.blue_light : p.surface_hover;
  const Color32 active = kind == RowButton::Primary ? p.blue_dark : p.surface_active;
  const Color32 ink = !enabled ? p.text_muted : kind == RowButton::Primary ? p.white : p.text;
  ImGui::PushStyleColor(ImGuiCol_Button, fill.packed());
  // A disabled button uses its fill for hover and press too, so it doesn't react to the pointer.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, (enabled ? hover : fill).packed());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, (enabled ? active : fill).packed());
  ImGui::PushStyleColor(ImGuiCol_Text, ink.packed());
  ImGui::PushStyleColor(ImGuiCol_Border, p.stroke_strong.packed());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, kind == RowButton::Secondary ? 1.0f : 0.0f);
  Response r = button(ctx, text, enabled);
  // These counts must match the two style variables and five colours pushed above; a mismatch
  // would leak the style into later widgets or unbalance ImGui's stacks.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return r;
}

void row_label(UiContext& ctx, std::string_view text) {
  if (text.empty()) return;
  label(ctx, text, row_palette(ctx.theme()).text_weak);
}

void progress_bar(UiContext& ctx, float fraction, std::string_view text) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Drawing on the draw list doesn't move the cursor. The Dummy claims the bar's area, and
  // SameLine below then places the text to its right.
  ImGui::Dummy(ImVec2(kProgressWidth, kProgressHeight));
  const Rect bar = Rect::from_size({at.x, at.y}, {kProgressWidth, kProgressHeight});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(ImVec2(bar.min.x, bar.min.y), ImVec2(bar.max.x, bar.max.y),
                      progress_track_color(ctx.theme()).packed(), 4.0f);
  // The fill is the track's width times fraction: 0.25 covers the left quarter, and zero or less
  // leaves the bare track.
  if (fraction > 0.0f) {
    draw->AddRectFilled(ImVec2(bar.min.x, bar.min.y), ImVec2(bar.min.x + bar.width() * fraction, bar.max.y),
                        progress_fill_color(ctx.theme()).packed(), 4.0f);
  }
  AccessNode node;
  node.role = AccessRole::ProgressIndicator;
  node.label = std::string(text);
  node.value = std::string(text);
  node.rect = bar;
  ctx.add_access_node(std::move(node));
  ImGui::SameLine();
  row_label(ctx, text);
}

}  // namespace tavimo::ui::transmit
