/*
 * Draws the text and buttons of the transmit UI on the current ImGui window and records an access
 * node for each of them. Colours go through one function that handles the accent code before the
 * palette, and fonts through one helper. The label functions advance ImGui's layout cursor, while
 * text placed at a point does not take part in the layout. The two functions at the end derive
 * button Ids from hover texts, so that a button stays the same widget when its hover text changes
 * with its state.
 */
#include "app/theme/transmit_widgets.hpp"

#include "app/theme/access_info.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/theme_texts.hpp"
#include "app/theme/widget_paint.hpp"

namespace tavimo::theme {

namespace {

using paint::im;

paint::TextFont transmit_font(ui::UiContext& ctx, float size, bool monospace, bool semibold) {
  FontFamily family = monospace ? FontFamily::Monospace : semibold ? FontFamily::InterSemiBold : FontFamily::Proportional;
  return paint::family_font(ctx, family, size);
}

}  // namespace

ui::Color32 design_text_color(ui::Theme theme, std::uint32_t code) {
  if (code == 0xADC6FF) return theme == ui::Theme::Light ? ui::Color32{49, 87, 198, 255} : ui::Color32{155, 175, 244, 255};
  return palette_color(Palette::for_theme(theme), code);
}

ui::Response styled_label(ui::UiContext& ctx, std::string_view text, float size, std::uint32_t code, bool monospace,
                          bool semibold) {
  auto font = transmit_font(ctx, size, monospace, semibold);
  ui::Rect rect = paint::next_rect(paint::text_size(font, text));
  // Tells ImGui's layout how much room the text takes. The rectangle has to be read before this
  // call, because the call moves the cursor.
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  ui::Response r;
  // Built from the text alone, without the ImGui Id scope, so two labels with the same text share
  // one Id.
  r.id = ui::Id("styled-label").with(text);
  r.rect = rect;
  r.hovered = ImGui::IsMouseHoveringRect(im(rect.min), im(rect.max));
  paint::draw_text(ctx, font, rect.min, design_text_color(ctx.theme(), code), text);
  return r;
}

ui::Response secret_label(ui::UiContext& ctx, std::string_view text, std::string_view spoken, float size,
                          std::uint32_t code, bool monospace) {
  auto font = transmit_font(ctx, size, monospace, false);
  ui::Rect rect = paint::next_rect(paint::text_size(font, text));
  ImGui::ItemSize(ImRect(im(rect.min), im(rect.max)));
  const ui::Color32 color = design_text_color(ctx.theme(), code);
  // Painted directly: paint::draw_text would also record the painted string as an access label and
  // so disclose the secret.
  ImGui::GetWindowDrawList()->AddText(font.font, font.size, im(rect.min), color.packed(), text.data(),
                                      text.data() + text.size());
  ui::Response r;
  // A constant that carries no trace of the secret; every label made here shares it.
  r.id = ui::Id("secret-label");
  r.rect = rect;
  r.hovered = ImGui::IsMouseHoveringRect(im(rect.min), im(rect.max));
  ui::AccessNode node;
  node.role = ui::AccessRole::Label;
  node.label = std::string(spoken);
  node.rect = rect;
  node.id = r.id;
  node.text_color = color;
  node.font = font.font ? std::string(font.font->GetDebugName()) : std::string();
  ctx.add_access_node(std::move(node));
  return r;
}

bool source_kind_button(ui::UiContext& ctx, bool selected, std::string_view label, std::string_view icon) {
  const bool light = ctx.theme() == ui::Theme::Light;
  // ImGui can report zero or negative room; the floor of 1 keeps the rectangle from collapsing or
  // turning inside out.
  float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ui::Rect rect = paint::next_rect({width, 34});
  const bool enabled = paint::ui_enabled();
  ui::Response r = ui::interact(ctx, paint::widget_id("source-kind", label), rect, enabled);
  ui::Color32 fill = selected ? (light ? ui::Color32{221, 225, 231, 255} : ui::Color32{48, 52, 59, 255})
                              : (light ? ui::Color32{249, 250, 251, 255} : ui::Color32{34, 37, 42, 255});
  ui::Color32 c = design_text_color(ctx.theme(), selected ? 0xADC6FF : 0xC2C6D6);
  if (paint::rect_visible(rect)) {
    paint::fill_rect(rect, fill, 6);
    auto font = transmit_font(ctx, 13, false, selected);
    ui::Vec2 text = paint::text_size(font, label);
    // Icon and label are centred as one block: 16 for the icon, 8 for the gap, then the text. In a
    // row from x 0 to 200 with a label 56 wide, content is 80, so the icon starts at 60 and the
    // text at 84.
    float content = 24 + text.x;
    float left = rect.center().x - content / 2;
    float cy = rect.center().y;
    transmit_icon(ctx, icon, {{left, cy - 8}, {left + 16, cy + 8}}, c);
    paint::draw_text(ctx, font, {left + 24, cy - text.y / 2}, c, label);
    // Focus takes precedence over hover, so a row that has both shows the thicker frame.
    if (r.has_focus) paint::border_rect(rect, c, 6, 2);
    else if (r.hovered && enabled) paint::border_rect(rect, c, 6, 1);
  }
  // Recorded outside the visibility test, so a row scrolled out of view still has its node.
  ctx.add_access_node(source_kind_button_info(r, label, enabled, selected));
  return r.clicked;
}

// The Id mixes in the position in sixteenths of a unit, so that equal texts at different places
// stay distinct; x = 10.5 contributes 168. Moving the text by a sixteenth or more therefore gives
// it a new Id.
void place_text(ui::UiContext& ctx, float x, float y, std::string_view text, float size, std::uint32_t code,
                bool monospace, bool semibold) {
  auto font = transmit_font(ctx, size, monospace, semibold);
  ui::Vec2 extent = paint::text_size(font, text);
  ui::Vec2 pos{x, y - extent.y / 2};
  ui::Color32 color = design_text_color(ctx.theme(), code);
  // Drawn directly because the node below carries the position-based Id; paint::draw_text would
  // add a second node for the same text.
  ImGui::GetWindowDrawList()->AddText(font.font, font.size, im(pos), color.packed(), text.data(), text.data() + text.size());
  ui::Rect rect = ui::Rect::from_size(pos, extent);
  // Hover only: placed text takes no click and leaves the layout cursor where it was.
  ui::Id id = ui::Id::from_value(ImGui::GetID("")).with(text).with(static_cast<std::uint64_t>(std::lround(x * 16)))
                  .with(static_cast<std::uint64_t>(std::lround(y * 16)));
  ui::Response r;
  r.id = id;
  r.rect = rect;
  r.hovered = ImGui::IsMouseHoveringRect(im(rect.min), im(rect.max));
  auto node = label_widget_info(r, text, paint::ui_enabled());
  node.text_color = color;
  node.font = font.font ? std::string(font.font->GetDebugName()) : std::string();
  ctx.add_access_node(std::move(node));
}

// The result is either a key constant or the argument itself; in the second case it is valid only
// as long as the caller's text.
std::string_view toolbar_key_text(std::string_view hover_text) {
  using namespace texts;
  for (auto t : {kTransmitScreen, kChangeTransmission, kViewTransmission})
    if (hover_text == t) return kTransmitModalOpenerKey;
  for (auto t : {kSharedAudioOn, kSharedAudioMuted, kStartedWithoutAudio})
    if (hover_text == t) return kPublishAudioToggleKey;
  for (auto t : {kRoomAudioOn, kRoomAudioMuted})
    if (hover_text == t) return kRoomAudioToggleKey;
  return hover_text;
}

// card() interacts under this Id. To arrive at the same Id elsewhere, call this in the same ImGui
// Id scope with a hover text that maps to the same key.
ui::Id toolbar_button_key(ui::UiContext&, std::string_view hover_text) {
  return ui::Id::from_value(ImGui::GetID("")).with(toolbar_key_text(hover_text));
}

}  // namespace tavimo::theme
