/*
 * Draws what lies over the screens: the preferences modal, the toasts and a framed panel.
 * draw_modal_layer() lays the scrim first, then sizes and centres the window and lets the panel
 * table's draw_preferences fill it. The open state lives in App and is reset in one place,
 * close_preferences(), whether the close button or the panel's own content ended it. Toasts are
 * laid out at the cursor of the current window, and their accent bars are handed back to the
 * caller.
 */
#include "app/ui/modal_layer.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::app {

namespace {

ImVec2 im(ui::Vec2 v) { return {v.x, v.y}; }

float body_size() {
  for (const auto& s : theme::text_styles())
    if (s.name == "body") return s.size;
  return 14;
}

}  // namespace

ui::Vec2 prefs_window_size(ui::Vec2 content) {
  // A 1000 × 600 content gives 920 × 552. Below 352 × 288 the minimum wins over the margins.
  return {std::clamp(content.x - 32, 320.0f, 920.0f), std::clamp(content.y - 48, 240.0f, 680.0f)};
}

void draw_scrim(const ui::Rect& area, ui::UiContext& ctx, const theme::Palette& palette) {
  // Above the screens' panels (which sit on the middle layer) and below the modal window.
  ui::PanelScope scrim(ctx, "scrim", area, ui::Frame::filled(palette.black.with_alpha(150)), ui::Layer::Foreground);
  ui::interact(ctx, ui::Id("scrim"), area);
}

void close_preferences(App& app) {
  app.prefs_open = false;
  app.prefs_search.clear();  // the section stays selected for the next opening
  app.prefs_focused_item.reset();
  app.hotkey_edit_slot = 255;
}

bool draw_modal_window(ui::UiContext& ctx, std::string_view id, std::string_view title, const ui::Rect& rect,
                       const std::function<void()>& content) {
  const theme::Palette& palette = theme::Palette::for_theme(ctx.theme());
  bool open = true;
  ui::Frame frame = ui::Frame::filled(palette.panel_fill, 16, 12);
  frame.stroke = palette.stroke;
  frame.stroke_width = 1;
  ui::PanelScope window(ctx, std::string(id), rect, frame, ui::Layer::Foreground);
  ui::AccessNode node;
  node.role = ui::AccessRole::Window;
  node.label = std::string(title);
  node.rect = rect;
  node.id = ui::Id(id);
  ctx.add_access_node(std::move(node));
  ui::label(ctx, title);
  // Puts the close button 40 before the right edge, at 880 in a window 920 wide. At 40 or narrower
  // the offset is 0, which ImGui takes as directly after the title.
  ImGui::SameLine(std::max(0.0f, rect.width() - 40));
  if (ui::button(ctx, ui_texts::kCloseMark).clicked) open = false;
  // The content is still drawn in the frame of the closing click; the caller acts on the result
  // afterwards.
  if (content) content();
  return open;
}

void draw_modal_layer(App& app, ui::UiContext& ctx) {
  const theme::Palette& palette = theme::Palette::for_theme(ctx.theme());
  ui::Rect content = ctx.screen_rect();
  draw_scrim(content, ctx, palette);
  ui::Vec2 size = prefs_window_size(content.size());
  ui::Rect rect = ui::anchored_rect(content, ui::Anchor::Center, {0, 0}, size);
  bool open = draw_modal_window(ctx, "prefs", ui_texts::kPreferencesTitle, rect,
                                [&] { app.workers.panels.draw_preferences(app, ctx, size); });
  // The content may have cleared `prefs_open` itself, so that case needs the same reset as the
  // close button.
  if (!open || !app.prefs_open) close_preferences(app);
}

ui::Color32 notice_accent(const theme::Palette& p, NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Info: return p.blue;
    case NoticeKind::Success: return p.green_text;
    case NoticeKind::Warning: return p.amber;
    case NoticeKind::Error: return p.rose;
  }
  // Reached for a value outside the enumerators, which gets the Info colour.
  return p.blue;
}

std::vector<ui::Rect> draw_toasts(ui::UiContext& ctx, const std::vector<Notice>& notices) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  ImFont* font = theme::font_for_style(ctx, "body");
  const float size = body_size();
  std::vector<ui::Rect> bars;
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (const auto& n : notices) {
    ImVec2 text = font ? font->CalcTextSizeA(size, FLT_MAX, 0, n.text.c_str()) : ImGui::CalcTextSize(n.text.c_str());
    // The 14 leaves room for the accent bar before the text. A text 200 wide gives w = 214 and a
    // frame 238 wide; the cap keeps the frame at 420 or less.
    float w = std::min(14 + text.x, 420.0f - 24), h = std::max(20.0f, text.y);
    ImVec2 at = ImGui::GetCursorScreenPos();
    ui::Rect box = ui::Rect::from_size({at.x, at.y}, {w + 24, h + 20});
    list->AddRectFilled(im(box.min), im(box.max), p.surface.packed(), 8);
    list->AddRect(im(box.min), im(box.max), p.stroke.packed(), 8, 0, 1);
    ImGui::SetCursorScreenPos({at.x + 12, at.y + 10});
    theme::toast_line(ctx, notice_accent(p, n.kind), n.text, p.text);
    // The bar is 4 wide and 20 high, centred on the line: with h = 20 it runs from 10 to 30 below
    // the frame's top.
    float cy = at.y + 10 + h / 2;
    bars.push_back({{at.x + 12, cy - 10}, {at.x + 16, cy + 10}});
    ImGui::SetCursorScreenPos({at.x, box.max.y});
    ImGui::Dummy({box.width(), 8});
  }
  return bars;
}

void obs_whip_panel_frame(ui::UiContext& ctx, const std::function<void()>& content) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  ui::ChildScope child(ctx, ui::Id("obs-whip-panel"), {0, 0}, false, ui::Frame::filled(p.field_fill, 12, 8));
  // `content` must hold a function here: calling an empty std::function throws, whereas
  // draw_modal_window() skips it.
  content();
}

}  // namespace tavimo::app
