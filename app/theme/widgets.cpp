/*
 * Lays out, hit-tests and paints the themed controls with ImGui's layout cursor and draw list. The
 * clickable ones share one path: obtain a rectangle, pass it to ui::interact, paint if visible in
 * colours picked from the enabled, hover and press state, then record an access node. The
 * text-only ones advance the layout with ItemSize and take no clicks. Values such as the chosen
 * option or the switch position belong to the caller, so a widget must be called again each frame
 * with the current value.
 */
#include "app/theme/widgets.hpp"

#include "app/theme/access_info.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/theme/widget_paint.hpp"
#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/layout.hpp"

namespace tavimo::theme {

namespace {

using paint::im;
using paint::mix;
constexpr ui::Color32 kWidgetWhite{255, 255, 255, 255};
// The toolkit's tooltip width.
constexpr float kHoverTextWidth = 600;

const Palette& widget_palette(const ui::UiContext& ctx) { return Palette::for_theme(ctx.theme()); }

// A plain label of the layout in a text style.
ui::Response styled_text_item(ui::UiContext& ctx, std::string_view text, const paint::TextFont& font, ui::Color32 color) {
  ui::Rect rect = paint::next_rect(paint::text_size(font, text));
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  ui::Response r;
  // Not the Id of the access node: draw_text records that one under "text" plus the same string.
  r.id = ui::Id("label").with(text);
  r.rect = rect;
  r.hovered = ImGui::IsMouseHoveringRect(im(rect.min), im(rect.max));
  paint::draw_text(ctx, font, rect.min, color, text);
  return r;
}

}  // namespace

bool choice_row(ui::UiContext& ctx, std::uint8_t& current, std::uint8_t option, std::string_view label) {
  const Palette& p = widget_palette(ctx);
  const bool selected = current == option;
  auto font = paint::style_font(ctx, selected ? "CaptionStrong" : "small");
  ui::Vec2 text = paint::text_size(font, label);
  // The text plus 10 on each side. The selected chip uses another text style, so its width can
  // change with the selection.
  ui::Rect rect = paint::next_rect({text.x + 20, 28});
  const bool enabled = paint::ui_enabled();
  // The option number joins the Id, so two options with the same label remain separate widgets.
  ui::Response r = ui::interact(ctx, paint::widget_id("choice-row", label).with(std::uint64_t{option}), rect, enabled);
  if (paint::rect_visible(rect)) {
    // Stays empty for a chip that is disabled and not selected; such a chip shows just its border
    // and muted text.
    std::optional<ui::Color32> fill;
    ui::Color32 border = p.stroke, color = p.text_weak;
    if (!enabled) {
      if (selected) fill = p.surface_hover;
      color = p.text_muted;
    } else if (selected) {
      fill = p.blue_bg;
      border = p.blue;
      color = p.text;
    } else {
      fill = r.hovered ? p.surface_hover : p.panel_fill;
    }
    if (fill) paint::fill_rect(rect, *fill, 8);
    paint::border_rect(rect, border, 8);
    paint::draw_text(ctx, font, rect.center() - text * 0.5f, color, label);
  }
  ui::AccessNode node;
  node.role = ui::AccessRole::RadioButton;
  node.label = std::string(label);
  node.enabled = enabled;
  node.selected = selected;
  node.rect = rect;
  node.id = r.id;
  ctx.add_access_node(std::move(node));
  // A click on the current option reports false, so true means a real change. The write comes
  // after painting: this chip keeps its old look for the rest of the frame, while chips called
  // later already see the new value.
  if (r.clicked && !selected) {
    current = option;
    return true;
  }
  return false;
}

// The Id depends on the label and the ImGui Id scope, not on variant or size, so two buttons with
// the same label need different scopes.
ui::Response nav_button(ui::UiContext& ctx, int variant, float width, float height, std::string_view label, bool strong) {
  const Palette& p = widget_palette(ctx);
  ui::Rect rect = paint::next_rect({width, height});
  const bool enabled = paint::ui_enabled();
  ui::Response r = ui::interact(ctx, paint::widget_id("nav-button", label), rect, enabled);
  if (paint::rect_visible(rect)) {
    // A ghost button has no fill until it is hovered or pressed, but a disabled button is filled
    // in every variant. Pressed is tested before hovered, since a button being pressed is normally
    // hovered too and would otherwise never show its pressed colour.
    std::optional<ui::Color32> fill;
    if (!enabled) fill = p.surface_hover;
    else if (variant == 0) fill = r.pressed ? p.blue_dark : r.hovered ? p.blue_light : p.blue;
    else if (variant == 1) fill = r.pressed ? p.surface_active : r.hovered ? p.surface_hover : p.surface;
    else if (r.pressed) fill = p.surface_active;
    else if (r.hovered) fill = p.surface_hover;
    if (fill) paint::fill_rect(rect, *fill, 8);
    if (variant == 1) paint::border_rect(rect, p.stroke_strong, 8);
    auto font = paint::style_font(ctx, strong ? "CaptionStrong" : "button");
    ui::Color32 color = !enabled ? p.text_muted : variant == 0 ? kWidgetWhite : p.text;
    paint::draw_text(ctx, font, rect.center() - paint::text_size(font, label) * 0.5f, color, label);
  }
  // Adds role and state to what draw_text recorded, which is just the label as plain text, and
  // does so even when the button is out of view.
  ui::AccessNode node;
  node.role = ui::AccessRole::Button;
  node.label = std::string(label);
  node.enabled = enabled;
  node.rect = rect;
  node.id = r.id;
  ctx.add_access_node(std::move(node));
  return r;
}

ui::Response sized_button(ui::UiContext& ctx, int variant, std::string_view label, bool strong) {
  // Measured in the style that nav_button will paint with; both derive it from `strong`, and the
  // two choices must stay equal or the padding comes out wrong. A label 60 wide gives 84 × 28 when
  // strong and 92 × 32 otherwise.
  float width = paint::text_size(paint::style_font(ctx, strong ? "CaptionStrong" : "button"), label).x;
  if (strong) return nav_button(ctx, variant, width + 24, 28, label, true);
  return nav_button(ctx, variant, width + 32, 32, label, false);
}

ui::Response toggle_switch(ui::UiContext& ctx, bool& value) {
  const Palette& p = widget_palette(ctx);
  ui::Rect rect = paint::next_rect({36, 20});
  const bool enabled = paint::ui_enabled();
  // There is no text to tell switches apart, so two switches in one ImGui Id scope would get the
  // same Id; give each its own scope.
  ui::Response r = ui::interact(ctx, paint::widget_id("toggle-switch", ""), rect, enabled);
  // Flipped before painting, so the animation target, the track colour and the access node below
  // all use the new value in the frame of the click.
  if (r.clicked) {
    value = !value;
    r.changed = true;
  }
  if (paint::rect_visible(rect)) {
    float t = ui::animate_bool(ctx, r.id, value);
    ui::Color32 track = !enabled   ? p.surface_hover
                        : value    ? (r.pressed ? p.blue_dark : r.hovered ? p.blue_light : p.blue)
                        : (r.pressed || r.hovered) ? p.text_weak
                                                   : p.stroke_strong;
    if (r.hovered && enabled) paint::pointing_hand(ctx);
    paint::fill_rect(rect, track, 10);
    // The ring is built 3 outside the track, so its radius goes from 10 to 13 to keep the two
    // curves parallel.
    if (r.has_focus) paint::border_rect(rect.expand(3), p.blue, 13, 2);
    // Moves the knob's centre between 10 inside the left edge and 10 inside the right edge. For a
    // switch from x 100 to 136, t = 0 gives 110, t = 0.5 gives 118 and t = 1 gives 126. The radius
    // of 8 leaves a margin of 2 at either end.
    float x = t * (rect.max.x - 10) + (1 - t) * (rect.min.x + 10);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(x, rect.center().y), 8,
                                                (enabled ? kWidgetWhite : p.text_muted).packed(), 24);
  }
  ctx.add_access_node(toggle_switch_info(r, enabled, value));
  return r;
}

// Kinds 2, 4 and 5 have no case and share the muted default with any number out of range. Fill and
// border are the same colour in every kind, and badge() paints no separate border.
WidgetColors badge_colors(ui::UiContext& ctx, int kind) {
  const Palette& p = widget_palette(ctx);
  switch (kind) {
    case 0: return {p.red, p.red, kWidgetWhite};
    case 1: return {p.green_bg, p.green_bg, p.text};
    case 3: return {p.surface_active, p.surface_active, p.text};
    case 6: {
      // Each channel moves 18 % of the way from the deep background to amber; a channel at 20
      // heading for 220 becomes 56.
      ui::Color32 fill = mix(p.bg_deep, p.amber, 0.18f);
      return {fill, fill, p.amber};
    }
    case 7: return {p.surface_active, p.surface_active, p.link};
    default: return {p.surface_hover, p.surface_hover, p.text_weak};
  }
}

ui::Response badge(ui::UiContext& ctx, int kind, std::string_view label, float line_height) {
  WidgetColors colors = badge_colors(ctx, kind);
  auto font = paint::style_font(ctx, "CaptionStrong");
  ui::Vec2 text = paint::text_size(font, label);
  // The caller's line height is a minimum, so a badge can match the row it stands in; taller text
  // still enlarges it. With line_height 18 and text 14 high, the badge is 22 high.
  float row = std::max(line_height, text.y);
  ui::Rect rect = paint::next_rect({text.x + 12, row + 4});
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  ui::Response r;
  r.id = paint::widget_id("badge", label);
  r.rect = rect;
  r.hovered = ImGui::IsMouseHoveringRect(im(rect.min), im(rect.max));
  if (paint::rect_visible(rect)) {
    paint::fill_rect(rect, colors.fill, 4);
    paint::draw_text(ctx, font, {rect.min.x + 6, rect.center().y - text.y / 2}, colors.text, label);
  }
  return r;
}

ui::Response body_text(ui::UiContext& ctx, std::string_view text) {
  return styled_text_item(ctx, text, paint::style_font(ctx, "body"), widget_palette(ctx).text_weak);
}

ui::Response caption_text(ui::UiContext& ctx, std::string_view text) {
  return styled_text_item(ctx, text, paint::style_font(ctx, "CaptionStrong"), widget_palette(ctx).text_weak);
}

ui::Response empty_state_panel(ui::UiContext& ctx, std::string_view title, std::string_view hint) {
  const Palette& p = widget_palette(ctx);
  ImVec2 start = ImGui::GetCursorScreenPos();
  float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Runs down the panel past circle, title and hint lines. The layout hears of the panel only at
  // the end, because its height is not known until the hint has been wrapped.
  float y = start.y;
  auto centred = [&](float w) { return start.x + (width - w) / 2; };
  // centred() returns a left edge, so the radius is added to reach the centre: in a panel 300 wide
  // starting at 0, the edge is 130 and the centre 150.
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(centred(40) + 20, y + 20), 20, p.surface_hover.packed(), 32);
  y += 40 + 8;
  auto title_font = paint::style_font(ctx, "BodyStrong");
  ui::Vec2 title_size = paint::text_size(title_font, title);
  paint::draw_text(ctx, title_font, {centred(title_size.x), y}, p.text, title);
  y += title_size.y + 8;
  // The hint wraps at the panel's width; each line is centred.
  auto hint_font = paint::style_font(ctx, "small");
  const char* s = hint.data();
  const char* end = s + hint.size();
  std::string_view whole = hint;
  while (s < end) {
    // ImGui expects a scale here rather than a size, hence the division by the font's own size.
    const char* line_end = hint_font.font->CalcWordWrapPositionA(hint_font.size / hint_font.font->FontSize, s, end, width);
    // If no part of the text fits, the wrap position can be the start itself; moving on by one
    // byte keeps the loop from running forever.
    if (line_end == s) line_end = s + 1;
    std::string_view line(s, static_cast<std::size_t>(line_end - s));
    ui::Vec2 size = paint::text_size(hint_font, line);
    // Drawn without draw_text so that the hint is recorded below as one node with its whole text,
    // not as a node per line.
    ImGui::GetWindowDrawList()->AddText(hint_font.font, hint_font.size, ImVec2(centred(size.x), y),
                                        p.text_weak.packed(), line.data(), line.data() + line.size());
    y += size.y;
    s = line_end;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
  ui::Rect rect{{start.x, start.y}, {start.x + width, y}};
  ui::AccessNode node;
  node.role = ui::AccessRole::Label;
  node.label = std::string(whole);
  node.rect = rect;
  node.id = ui::Id("text").with(whole);
  node.text_color = p.text_weak;
  ctx.add_access_node(std::move(node));
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  ui::Response r;
  r.id = paint::widget_id("empty-state", title);
  r.rect = rect;
  return r;
}

void hover_text_body(ui::UiContext& ctx, std::string_view text) {
  auto font = paint::style_font(ctx, "body");
  ui::Vec2 size = paint::text_size(font, text);
  // Longer text is cut, not wrapped: the clip rectangle hides what lies beyond the width limit,
  // while the access node from draw_text still holds the full string.
  ui::Rect rect = paint::next_rect({std::min(size.x, kHoverTextWidth), size.y});
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(im(rect.min), im(rect.max), true);
  // Uses ImGui's current text colour instead of a palette entry, so a style colour pushed around
  // this call takes effect.
  paint::draw_text(ctx, font, rect.min, ui::Color32::from_packed(ImGui::GetColorU32(ImGuiCol_Text)), text);
  list->PopClipRect();
}

void toast_line(ui::UiContext& ctx, ui::Color32 bar, std::string_view message, ui::Color32 text_color) {
  auto font = paint::style_font(ctx, "body");
  ui::Vec2 text = paint::text_size(font, message);
  // The row is at least as high as the 20 high bar. A taller message enlarges the row, and the bar
  // stays centred beside it.
  float height = std::max(20.0f, text.y);
  ui::Rect row = paint::next_rect({4 + 10 + text.x, height});
  ImGui::ItemSize(ImRect(im(row.min), im(row.max)));
  float cy = row.center().y;
  paint::fill_rect({{row.min.x, cy - 10}, {row.min.x + 4, cy + 10}}, bar, 2);
  paint::draw_text(ctx, font, {row.min.x + 14, cy - text.y / 2}, text_color, message);
}

// Hit testing uses c.interact and drawing uses c.paint, so the painted tile can be moved or scaled
// without shifting the clickable area.
ui::Response card(ui::UiContext& ctx, const CardSpec& c) {
  const Palette& p = widget_palette(ctx);
  const bool on = c.enabled && paint::ui_enabled();
  ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Keyed by the hover text, not the label. Hover texts that stand for states of one button map to
  // one key, so toggling does not make it a new widget.
  ui::Response r = ui::interact(ctx, toolbar_button_key(ctx, c.tooltip), c.interact, on);
  ImGui::SetCursorScreenPos(cursor);  // the caller laid the card out
  ui::Color32 fill, border, text;
  auto named = [&](ui::Color32 blue, ui::Color32 red, ui::Color32 other) {
    return c.accent == 0x4D8EFF ? blue : c.accent == 0xDC2626 ? red : other;
  };
  // The order decides the look. Disabled wins over selection, and a selected plain card drops its
  // accent. Variant 2 reaches the last branch even when selected, so its selection does not alter
  // these colours.
  if (!on) {
    fill = p.surface;
    border = p.stroke;
    text = p.text_muted;
  } else if (c.variant == 0 && c.selected) {
    fill = p.surface_active;
    border = p.link;
    text = p.link;
  } else if (c.variant == 1) {
    fill = c.selected ? p.green_bg : p.red_bg;
    border = text = c.selected ? p.green_text : p.rose;
  } else {
    fill = named(p.blue, p.red, palette_color(p, c.accent));
    border = named(p.blue, p.red, p.stroke);
    text = named(kWidgetWhite, kWidgetWhite, p.text_weak);
  }
  if (on) {
    if (r.pressed) {
      // Tinting towards the text colour, which must already be chosen, strengthens the effect on
      // press. A fill channel of 100 under a text channel of 200 becomes 114 on hover and 124 when
      // pressed.
      fill = mix(fill, text, 0.24f);
    } else if (r.hovered) {
      fill = mix(fill, text, 0.14f);
      paint::pointing_hand(ctx);
    }
  }
  const ui::Rect& pr = c.paint;
  if (paint::rect_visible(pr)) {
    paint::fill_rect(pr, fill, 8);
    paint::border_rect(pr, r.hovered && on ? text : border, 8);
    auto font = paint::family_font(ctx, FontFamily::InterSemiBold, 14);
    ui::Vec2 label = c.label.empty() ? ui::Vec2{} : paint::text_size(font, c.label);
    // An icon takes 20, plus a gap of 6 if a label follows. In a tile centred at 100 with a label
    // 54 wide, left is 60, the icon's centre 70 and the label's start 86.
    float slot = c.icon.empty() ? 0 : c.label.empty() ? 20 : 26;
    float left = pr.center().x - (slot + label.x) / 2;
    float cy = pr.center().y;
    if (!c.icon.empty()) {
      // The icon follows the ratio of painted to interactive height: 36 painted over 40 shrinks an
      // icon of 20 to 18. Without an interactive height the painted one stands in, which makes the
      // ratio 1. The label's font does not scale.
      float h = c.interact.height() > 0 ? c.interact.height() : pr.height();
      float side = (c.icon == "close" ? 14.0f : 20.0f) * pr.height() / h;
      ui::Rect square{{left + 10 - side / 2, cy - side / 2}, {left + 10 + side / 2, cy + side / 2}};
      transmit_icon(ctx, c.icon, square, text);
      // A toggle that is off gets a slash. The wide line in the fill colour first cuts a gap into
      // the icon, then the thin line is drawn inside it; in the reverse order the slash would be
      // covered.
      if (c.variant == 1 && !c.selected) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddLine(im(square.min), im(square.max), fill.packed(), 4.5f);
        list->AddLine(im(square.min), im(square.max), text.packed(), 2.0f);
      }
    }
    if (!c.label.empty()) paint::draw_text(ctx, font, {left + (c.icon.empty() ? 0 : 26), cy - label.y / 2}, text, c.label);
    if (on && c.selected && c.variant == 0) {
      ImGui::GetWindowDrawList()->AddLine(ImVec2(pr.center().x - 5, pr.max.y - 4), ImVec2(pr.center().x + 5, pr.max.y - 4),
                                          text.packed(), 2.0f);
    }
    if (on && c.selected && c.variant == 1)
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pr.max.x - 6, pr.max.y - 6), 2, text.packed(), 12);
    if (r.has_focus) paint::border_rect(pr, p.blue, 8, 2);
  }
  if (r.hovered) {
    ui::TooltipScope tip(ctx);
    hover_text_body(ctx, c.tooltip);
  }
  // Passes the hover text rather than the painted label, which may be empty on an icon-only tile.
  ctx.add_access_node(card_button_info(r, c.variant, c.selected, on, c.tooltip));
  return r;
}

}  // namespace tavimo::theme
