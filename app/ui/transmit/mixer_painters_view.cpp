/*
 * Paints the mixer's labels, buttons, sliders and level meters at rectangles the caller has
 * already worked out. Input comes from ImGui or the toolkit, while the visible shapes go straight
 * into the window's draw list, with colours and geometry from the plain functions of the painters'
 * header. The button, slider and meter each end by adding an access node, so what is drawn is also
 * described to assistive tools. Text goes through one helper that clips it and records the run.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/mixer_painters.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {
namespace {

ImVec2 mixer_im(Vec2 v) { return {v.x, v.y}; }

// Proportional text switches to the semi-bold face from size 14 up. The result can be null, and
// the callers test it before measuring or drawing.
ImFont* mixer_font(UiContext& ctx, float size, bool monospace) {
  using theme::FontFamily;
  return theme::font_for(ctx, monospace ? FontFamily::Monospace
                                        : (size >= 14 ? FontFamily::InterSemiBold : FontFamily::Proportional),
                         size);
}

// One line of text with its left edge and vertical centre given, clipped to `clip`.
void mixer_text(UiContext& ctx, Vec2 left_centre, const Rect& clip, std::string_view text, ImFont* font, float size,
                Color32 colour) {
  const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const Vec2 at{left_centre.x, left_centre.y - s.y / 2};
  const ImVec4 clip_rect(clip.min.x, clip.min.y, clip.max.x, clip.max.y);
  ImGui::GetWindowDrawList()->AddText(font, size, mixer_im(at), colour.packed(), text.data(),
                                      text.data() + text.size(), 0, &clip_rect);
  Rect run = Rect::from_size(at, {s.x, s.y});
  // The recorded run stops at the clip's right edge, so it does not claim width that was cut off.
  run.max.x = std::min(run.max.x, clip.max.x);
  record_text_run(ctx, text, run, colour);
}

}  // namespace

void mixer_label(UiContext& ctx, const Rect& rect, std::string_view text, float size, std::uint32_t code,
                 bool monospace) {
  ImFont* font = mixer_font(ctx, size, monospace);
  // Without a font the label is skipped entirely, its hover item included.
  if (!font) return;
  mixer_text(ctx, {rect.min.x, rect.center().y}, rect, text, font, size, theme::palette_color_for(ctx, code));
  ImGui::PushID(text.data(), text.data() + text.size());
  const ImGuiID id = ImGui::GetID("mixer-label");
  ImGui::PopID();
  const ImRect bb(mixer_im(rect.min), mixer_im(rect.max));
  // Hover only: an item that never claims the pointer, so a clickable row under it still gets the click.
  ImGui::ItemAdd(bb, id, nullptr, ImGuiItemFlags_NoNav);
}

bool mixer_button(UiContext& ctx, const Rect& rect, std::string_view label, std::optional<std::string_view> glyph,
                  std::uint32_t background, std::uint32_t foreground, bool enabled) {
  const Response r = interact(ctx, Id("action").with(label), rect, enabled);
  if (r.hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Keyboard focus shows the outline only while ImGui's navigation highlight is on, so focus left
  // behind by a mouse click does not keep the ring lit.
  const bool focused = r.has_focus && ImGui::GetCurrentContext()->NavDisableHighlight == false;
  Color32 fill = mixer_button_fill(theme::palette_color_for(ctx, background), r.pressed && enabled,
                                   r.hovered && enabled);
  // The fill goes directly to the draw list, which knows nothing of ImGui's disabled state, so the
  // fading is done by hand here and for the text below.
  if (!enabled) fill = fill.with_alpha(static_cast<std::uint8_t>(fill.a * ImGui::GetStyle().DisabledAlpha));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(mixer_im(rect.min), mixer_im(rect.max), fill.packed(), 4);
  if (glyph) {
    const Vec2 c = rect.center();
    // The icon takes an 18 by 18 square around the centre. The label is not drawn in this case but
    // still forms the id and the accessible name.
    theme::mixer_glyph(ctx, *glyph, Rect{{c.x - 9, c.y - 9}, {c.x + 9, c.y + 9}});
  } else if (ImFont* font = theme::font_for(ctx, theme::FontFamily::Proportional, 12)) {
    const ImVec2 s = font->CalcTextSizeA(12, FLT_MAX, 0, label.data(), label.data() + label.size());
    Color32 fg = theme::palette_color_for(ctx, foreground);
    if (!enabled) fg = fg.with_alpha(static_cast<std::uint8_t>(fg.a * ImGui::GetStyle().DisabledAlpha));
    // Centres the label, but a text wider than the button starts at its left edge, so the clip
    // cuts the end and not the beginning.
    mixer_text(ctx, {std::max(rect.center().x - s.x / 2, rect.min.x), rect.center().y}, rect, label, font, 12, fg);
  }
  if ((r.hovered || focused) && enabled)
    list->AddRect(mixer_im(rect.min), mixer_im(rect.max), mixer_accent(ctx.theme()).packed(), 4, 0, 1);
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(label);
  node.enabled = enabled;
  node.rect = rect;
  node.id = r.id;
  ctx.add_access_node(std::move(node));
  return r.clicked;  // keyboard activation comes through the same behaviour
}

bool mixer_slider(UiContext& ctx, const Rect& rect, std::uint8_t& value, std::string_view label, std::uint32_t code,
                  bool enabled) {
  ImGui::SetCursorScreenPos(mixer_im(rect.min));
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::SetNextItemWidth(rect.width());
  // ImGui makes the frame as high as the font plus twice this padding: for a height of 30 and a
  // font of 13, 8.5 on both sides fills the rectangle exactly.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max((rect.height() - ImGui::GetFontSize()) / 2, 0.0f)));
  // ImGui's slider is used for its dragging and keyboard handling only. Its six colours are made
  // transparent here, and the visible track and knob are painted further down.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, 0);
  ImGui::PushStyleColor(ImGuiCol_SliderGrab, 0);
  ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, 0);
  ImGui::PushStyleColor(ImGuiCol_Text, 0);
  if (!enabled) ImGui::BeginDisabled();
  float number = value;
  // The empty format hides ImGui's own number and also leaves the value unrounded, so 42.9 arrives
  // as it is and is stored as 42. NoInput turns off typing a number in place.
  const bool moved = ImGui::SliderFloat("##mixer-slider", &number, 0, 100, "", ImGuiSliderFlags_NoInput);
  // These queries refer to the last submitted item, so they have to stay directly after the
  // slider.
  const bool hovered = ImGui::IsItemHovered();
  // Counting the active state keeps the ring while a drag leads the pointer off the slider.
  const bool focused = ImGui::IsItemFocused() || ImGui::IsItemActive();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar();
  ImGui::PopID();
  const std::uint8_t before = value;
  if (moved && enabled) value = u8_slider_value(number);

  const bool light = ctx.theme() == Theme::Light;
  // Computed after the value is updated, so the knob follows the pointer within the same frame.
  const MixerSliderGeometry g = mixer_slider_geometry(rect, value);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float alpha = enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
  const auto faded = [alpha](Color32 c) { return c.with_alpha(static_cast<std::uint8_t>(c.a * alpha)).packed(); };
  const Color32 colour = theme::palette_color_for(ctx, code);
  list->AddRectFilled(mixer_im(g.track.min), mixer_im(g.track.max), faded(Color32::rgb(light ? 0xDDE1E7 : 0x30343B)), 3);
  if (g.fill) list->AddRectFilled(mixer_im(g.fill->min), mixer_im(g.fill->max), faded(colour), 3);
  list->AddCircleFilled(mixer_im(g.knob), 7, faded(colour));
  if ((hovered || focused) && enabled) list->AddCircle(mixer_im(g.knob), 9, mixer_accent(ctx.theme()).packed(), 0, 1);

  AccessNode node;
  node.role = AccessRole::Slider;
  node.label = std::string(label);
  node.value = std::to_string(value);
  node.enabled = enabled;
  node.rect = rect;
  ctx.add_access_node(std::move(node));
  // Compares the stored whole numbers: a drag from 42.2 to 42.7 moves the slider but reports no
  // change.
  return value != before;
}

void mixer_vu_meter(UiContext& ctx, const Rect& rect, bool active, float level_db, bool live) {
  const MixerMeterModel m = mixer_meter_model(active, level_db, live);
  const Color32 colour = theme::palette_color_for(ctx, m.code);
  if (ImFont* mono = theme::font_for(ctx, theme::FontFamily::Monospace, 10)) {
    const Rect caption = Rect::from_size(rect.min, {20, 15});
    mixer_text(ctx, {caption.min.x, caption.center().y}, caption, texts::kMeterCaption, mono, 10,
               theme::palette_color_for(ctx, 0x8C909F));
    const ImVec2 s = mono->CalcTextSizeA(10, FLT_MAX, 0, m.text.data(), m.text.data() + m.text.size());
    // Right-aligned by its measured width, on the caption's centre line at 7.5, which leaves the
    // bar below it from 19 to 27.
    mixer_text(ctx, {rect.max.x - s.x, rect.min.y + 7.5f}, rect, m.text, mono, 10, colour);
  }
  const bool light = ctx.theme() == Theme::Light;
  const Vec2 a{rect.min.x, rect.min.y + kMeterBarTop};
  const Vec2 b{rect.max.x, rect.min.y + kMeterBarBottom};
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(mixer_im(a), mixer_im(b), Color32::rgb(light ? 0xFFFFFF : 0x15171B).packed(), 4);
  // The bar grows from the left in proportion: 0.5 on a width of 88 paints 44.
  if (m.fill > 0) list->AddRectFilled(mixer_im(a), {a.x + (b.x - a.x) * m.fill, b.y}, colour.packed(), 4);
  AccessNode node;
  node.role = AccessRole::ProgressIndicator;
  node.label = std::string(texts::kMeterCaption);
  node.value = m.text;
  node.rect = rect;
  ctx.add_access_node(std::move(node));
}

}  // namespace tavimo::ui::transmit
