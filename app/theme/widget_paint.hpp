#pragma once
// Shared painting helpers of the theme's widgets (internal to app/theme; includes ImGui).
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include "app/theme/fonts.hpp"
#include "app/ui/toolkit/access.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/viewport.hpp"

namespace tavimo::theme::paint {

inline ImVec2 im(ui::Vec2 v) { return ImVec2(v.x, v.y); }

// Per 8-bit sRGB channel: round(t·to + (1 − t)·from), clamped; alpha stays from.
inline ui::Color32 mix(ui::Color32 from, ui::Color32 to, float t) {
  auto ch = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(t * b + (1 - t) * a), 0l, 255l));
  };
  return {ch(from.r, to.r), ch(from.g, to.g), ch(from.b, to.b), from.a};
}

// The enclosing UI is enabled (no BeginDisabled around it).
inline bool ui_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// A widget's Id from its kind and text under the current ImGui Id scope.
inline ui::Id widget_id(std::string_view kind, std::string_view text) {
  return ui::Id(kind).with(text).with(std::uint64_t{ImGui::GetID("")});
}

struct TextFont {
  ImFont* font = nullptr;
  float size = 14;
};

inline TextFont style_font(ui::UiContext& ctx, std::string_view style) {
  float size = 14;
  for (const auto& s : text_styles())
    if (s.name == style) size = s.size;
  return {font_for_style(ctx, style), size};
}
inline TextFont family_font(ui::UiContext& ctx, FontFamily family, float size) { return {font_for(ctx, family, size), size}; }

inline ui::Vec2 text_size(const TextFont& f, std::string_view text) {
  ImVec2 s = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, text.data(), text.data() + text.size());
  return {s.x, s.y};
}

// Outside text as plain bytes, never a format string; recorded as a text run.
inline ui::Rect draw_text(ui::UiContext& ctx, const TextFont& f, ui::Vec2 pos, ui::Color32 color, std::string_view text) {
  ImGui::GetWindowDrawList()->AddText(f.font, f.size, im(pos), color.packed(), text.data(), text.data() + text.size());
  ui::Rect rect = ui::Rect::from_size(pos, text_size(f, text));
  ui::AccessNode node;
  node.role = ui::AccessRole::Label;
  node.label = std::string(text);
  node.rect = rect;
  node.id = ui::Id("text").with(text);
  node.text_color = color;
  node.font = f.font ? std::string(f.font->GetDebugName()) : std::string();
  ctx.add_access_node(std::move(node));
  return rect;
}

// A filled rounded rectangle and its border of `width` inside it.
inline void fill_rect(const ui::Rect& r, ui::Color32 fill, float rounding) {
  ImGui::GetWindowDrawList()->AddRectFilled(im(r.min), im(r.max), fill.packed(), rounding);
}
inline void border_rect(const ui::Rect& r, ui::Color32 color, float rounding, float width = 1) {
  float h = width / 2;
  ImGui::GetWindowDrawList()->AddRect(ImVec2(r.min.x + h, r.min.y + h), ImVec2(r.max.x - h, r.max.y - h), color.packed(),
                                      std::max(rounding - h, 0.0f), 0, width);
}

inline bool rect_visible(const ui::Rect& r) { return ImGui::IsRectVisible(im(r.min), im(r.max)); }

inline void pointing_hand(ui::UiContext& ctx) {
  ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::PointingHand});
}

// The next item's rectangle of `size` at the layout cursor.
inline ui::Rect next_rect(ui::Vec2 size) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  return ui::Rect::from_size({p.x, p.y}, size);
}

}  // namespace tavimo::theme::paint
