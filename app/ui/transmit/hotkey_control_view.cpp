/*
 * Draws one hotkey row with ImGui, either as painted key caps with a change button or as a text
 * field with apply and cancel. The model is taken once at the start, clicks are collected as at
 * most one intent, and that intent is carried out after the row is drawn. The typed text is kept
 * in App between frames, since the field's buffer lives for one call.
 */
#include <imgui.h>

#include <cfloat>
#include <cstring>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/hotkey_control.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

void key_caps(UiContext& ctx, std::string_view text) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::Monospace, 11);
  const auto measure = [font](std::string_view t) {
    return font ? font->CalcTextSizeA(11, FLT_MAX, 0, t.data(), t.data() + t.size()).x : 0.0f;
  };
  const auto parts = split_key_text(text);
  const auto widths = key_cap_widths(parts, measure);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the caps' area in the layout, because shapes put straight into the draw list do not
  // move the cursor.
  ImGui::Dummy(ImVec2(key_caps_width(widths), kKeyCapHeight));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Color32 edge = key_edge_color(ctx.theme());
  const Color32 face = key_face_color(ctx.theme());
  const Color32 ink = theme::Palette::for_theme(ctx.theme()).text;
  float x = at.x;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const float w = widths[i];
    draw->AddRectFilled(ImVec2(x, at.y), ImVec2(x + w, at.y + kKeyCapHeight), edge.packed(), 6.0f);
    // Inset by 1 on three sides and by 2 at the bottom, so the edge colour shows as a thicker
    // lower rim.
    draw->AddRectFilled(ImVec2(x + 1, at.y + 1), ImVec2(x + w - 1, at.y + kKeyCapHeight - 2), face.packed(), 5.0f);
    if (font) {
      const float tw = measure(parts[i]);
      draw->AddText(font, 11, ImVec2(x + (w - tw) / 2, at.y + (kKeyCapHeight - 2 - 11) / 2), ink.packed(),
                    parts[i].data(), parts[i].data() + parts[i].size());
    }
    x += w + kKeyCapGap;
  }
  AccessNode node;
  node.role = AccessRole::Label;
  node.label = std::string(text);
  node.rect = Rect::from_size({at.x, at.y}, {key_caps_width(widths), kKeyCapHeight});
  ctx.add_access_node(std::move(node));
}

void draw_hotkey_control(app::App& app, UiContext& ctx, std::uint8_t slot) {
  if (slot > 2) return;
  const HotkeyControlModel model = hotkey_control_model(app, slot);
  std::optional<HotkeyIntent> intent;
  ImGui::PushID(static_cast<int>(slot));
  if (!model.editing) {
    key_caps(ctx, model.current);
    ImGui::SameLine();
    if (row_button(ctx, texts::kChange, RowButton::Secondary).clicked) intent = hotkey_intent::Change{};
  } else {
    char buffer[256];
    std::string& edit = app.hotkey_edit_texts[slot];
    std::strncpy(buffer, edit.c_str(), sizeof buffer - 1);
    // strncpy writes no terminator when the source fills the 255 bytes it may copy.
    buffer[sizeof buffer - 1] = '\0';
    ImGui::SetNextItemWidth(kHotkeyFieldWidth);
    if (ImGui::InputText("##hotkey", buffer, sizeof buffer)) edit = buffer;
    ImGui::SameLine();
    const bool apply = row_button(ctx, texts::kApply, RowButton::Secondary).clicked;
    ImGui::SameLine();
    const bool cancel = row_button(ctx, texts::kCancel, RowButton::Quiet).clicked;
    if (apply)
      intent = hotkey_intent::Apply{};
    else if (cancel)
      intent = hotkey_intent::Cancel{};
  }
  ImGui::PopID();
  // Waits until the widgets are done, so the frame shows one state throughout and the new one
  // appears on the next frame.
  if (intent) apply_hotkey_intent(app, slot, *intent);
}

}  // namespace tavimo::ui::transmit
