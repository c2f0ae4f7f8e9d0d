/*
 * Draws the landing page's join card, the settings strip above it and the controller driver button
 * with Dear ImGui. Each frame the card takes a new LobbyModel and draws it from top to bottom;
 * text fields edit app.user_settings in place, while clicks and Enter only fill one optional
 * intent, which is applied after the last widget. Much of the text and the frames goes straight to
 * the window's draw list, so the helpers also reserve the layout space and record text runs or
 * access nodes in ctx. Everything here must run inside an open ImGui window.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <cfloat>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/lobby.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/triggers.hpp"

namespace tavimo::ui::room {
namespace {

// Reads the disabled bit that BeginDisabled sets, so the section header and the link follow
// draw_join_form's state without taking a parameter.
bool lobby_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

Color32 lobby_code(UiContext& ctx, std::uint32_t code) { return theme::palette_color_for(ctx, code); }
// The dark code comes first; it is used for every theme other than Light.
Color32 lobby_pick(UiContext& ctx, std::uint32_t dark, std::uint32_t light) {
  return Color32::rgb(ctx.theme() == Theme::Light ? light : dark);
}

// Content drawn by `body` inside a filled, stroked frame as wide as the available width.
template <class F>
void lobby_frame(Color32 fill, std::optional<Color32> stroke, float radius, float margin, F&& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The frame's height is known only after `body` has run, so the content goes to channel 1 and
  // the fill to channel 0 later; the merge puts the fill underneath. A draw list's channel split
  // does not nest, so `body` must not call lobby_frame or split this list itself.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(at.x + margin, at.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(at.x + width - margin);
  ImGui::PushItemWidth(width - 2 * margin);
  body(width - 2 * margin);
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group. With at.y 100, margin 16 and content 20 tall,
  // the group ends at 136, bottom is 152 and the Dummy below is 52 tall.
  const float bottom = ImGui::GetItemRectMax().y + margin;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(at, ImVec2(at.x + width, bottom), fill.packed(), radius);
  if (stroke) draw->AddRect(at, ImVec2(at.x + width, bottom), stroke->packed(), radius, 0, 1.0f);
  draw->ChannelsMerge();
  // Go back to the corner and submit the frame as one item, so the layout continues below the
  // bottom margin and not below the content.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(width, bottom - at.y));
}

// With a null font the current font and its size are used and `size` is ignored. Measuring and
// drawing share the same wrap width, so the Dummy and the recorded run cover what is painted. The
// text is passed as a pointer range because a string_view need not end in a null.
void lobby_text(UiContext& ctx, std::string_view text, Color32 colour, ImFont* font, float size) {
  if (font) ImGui::PushFont(font);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float wrap = ImGui::GetContentRegionAvail().x;
  ImFont* f = ImGui::GetFont();
  const float px = font ? size : ImGui::GetFontSize();
  const ImVec2 sz = f->CalcTextSizeA(px, FLT_MAX, wrap, text.data(), text.data() + text.size());
  ImGui::GetWindowDrawList()->AddText(f, px, at, colour.packed(), text.data(), text.data() + text.size(), wrap);
  ImGui::Dummy(sz);
  record_text_run(ctx, text, Rect::from_size({at.x, at.y}, {sz.x, sz.y}), colour);
  if (font) ImGui::PopFont();
}

// A titled single-line field; true when Enter ended its edit this frame.
bool labeled_text_field(UiContext& ctx, const LobbyField& field, std::string& text, bool enabled) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::BeginGroup();
  const Color32 weak = lobby_code(ctx, 0x94A3B8);
  lobby_text(ctx, field.title, weak, theme::font_for_style(ctx, "CaptionStrong"), 12);
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  bool entered = false;
  // No spacing inside the box: the 6 above the input and the 6-high Dummy after it are then the
  // whole vertical padding.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  // The margin is 0 because the body insets itself, by 10 at the sides and 6 at the top. In a box
  // 300 wide the input runs from 10 to 290.
  lobby_frame(lobby_code(ctx, 0x0A0E15), p.stroke_strong, 8, 0, [&](float width) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + 10, ImGui::GetCursorScreenPos().y + 6));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::SetNextItemWidth(width - 20);
    // ImGui edits the string's own buffer; when the text outgrows it, the resize callback gets
    // `&text` and enlarges the string. Without the flag the capacity would be a hard limit.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (field.masked) flags |= ImGuiInputTextFlags_Password;
    if (!enabled) flags |= ImGuiInputTextFlags_ReadOnly;
    // The "##" hides the label but keeps it as the ID, so two fields in the same ID scope need
    // different titles.
    const std::string imgui_label = "##" + field.title;
    if (text.capacity() < 16) text.reserve(16);
    // The size passed is the capacity plus one, for the terminating null that std::string keeps
    // beyond its capacity.
    ImGui::InputText(imgui_label.c_str(), text.data(), text.capacity() + 1, flags, ui::resize_string_callback, &text);
    // Deactivation also follows Tab, Escape or a click elsewhere, so the key test picks out Enter;
    // `false` ignores key repeats. This and the rectangle below refer to the last item, so no
    // other item may come between them and the InputText.
    entered = ImGui::IsItemDeactivated() &&
              (ImGui::IsKeyPressed(keys::Enter, false) || ImGui::IsKeyPressed(keys::KeypadEnter, false));
    AccessNode node;
    node.role = AccessRole::TextInput;
    node.label = field.title;
    node.enabled = enabled;
    if (!field.masked) node.value = text;  // a masked field never shows its text
    node.rect = ui::last_item_rect();
    ctx.add_access_node(std::move(node));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 6));
  });
  ImGui::PopStyleVar();
  if (!field.help.empty()) lobby_text(ctx, field.help, weak, theme::font_for_style(ctx, "small"), 12);
  ImGui::PopStyleVar();  // the spacing after the group is the card's
  ImGui::EndGroup();
  // Enter in a disabled field, or in one without joins_on_enter, ends the edit but reports false.
  return entered && enabled && field.joins_on_enter;
}

// The square is reserved before anything is painted, so an empty name still takes its place in the
// row, as a plain disc.
void initial_avatar(UiContext& ctx, std::string_view name, float size) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 centre(at.x + size / 2, at.y + size / 2);
  draw->AddCircleFilled(centre, size / 2, lobby_pick(ctx, 0x25314A, 0xE9EEF9).packed());
  if (name.empty()) return;
  // The first character, ASCII letters upper-cased; other characters as they are.
  std::size_t len = 1;
  // The lead byte of a UTF-8 sequence gives its length: "é" starts with 0xC3, so two bytes are
  // taken. An initial cut in the middle would not draw as the character.
  const auto lead = static_cast<unsigned char>(name[0]);
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  // The min keeps a name that ends inside a sequence from being read past its end.
  std::string first(name.substr(0, std::min(len, name.size())));
  if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') first[0] = static_cast<char>(first[0] - 'a' + 'A');
  ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
  if (!font) font = ImGui::GetFont();
  const ImVec2 sz = font->CalcTextSizeA(11, FLT_MAX, 0, first.c_str());
  draw->AddText(font, 11, ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2),
                lobby_pick(ctx, 0xECEEF2, 0x1B2028).packed(), first.c_str());
}

void draw_identity_row(UiContext& ctx, const std::string& name) {
  initial_avatar(ctx, name, 24);
  ImGui::SameLine();
  lobby_text(ctx, name, lobby_code(ctx, 0xE2E8F0), theme::font_for_style(ctx, "BodyStrong"), 14);
  ImGui::SameLine();
  theme::body_text(ctx, texts::kIdentityVia);
}

// The section header; true while open.
bool lobby_section(UiContext& ctx, std::string_view title, std::string_view salt) {
  // After "###" ImGui takes the ID from the salt alone, so the stored open state survives a change
  // of title.
  const std::string imgui_label = fmt::format("{}###{}", title, salt);
  const bool open = ImGui::CollapsingHeader(imgui_label.c_str());
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(title);
  node.enabled = lobby_enabled();
  node.selected = open;
  node.rect = ui::last_item_rect();
  ctx.add_access_node(std::move(node));
  return open;
}

bool lobby_link(UiContext& ctx, std::string_view text) {
  const Color32 colour = lobby_pick(ctx, 0x9BAFF4, 0x3157C6);
  ImFont* font = ImGui::GetFont();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 sz = font->CalcTextSizeA(12, FLT_MAX, 0, text.data(), text.data() + text.size());
  const Rect rect = Rect::from_size({at.x, at.y}, {sz.x, sz.y});
  // The ID is a fixed literal, so a second link drawn by this function in the same frame would
  // reuse it.
  const Response r = interact(ctx, Id("lobby-guest-link"), rect, lobby_enabled());
  ImGui::GetWindowDrawList()->AddText(font, 12, at, colour.packed(), text.data(), text.data() + text.size());
  ImGui::Dummy(sz);
  AccessNode node;
  node.role = AccessRole::Link;
  node.label = std::string(text);
  node.enabled = r.enabled;
  node.rect = rect;
  node.id = r.id;
  node.text_color = colour;
  ctx.add_access_node(std::move(node));
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r.clicked;
}

// Draws the form and leaves at most one intent in `intent`. Each path that sets it also requires
// m.form_enabled, so a disabled form yields none. Typed text goes into the settings at once,
// whether or not a join follows.
void draw_join_form(app::App& app, UiContext& ctx, const LobbyModel& m, std::optional<LobbyIntent>& intent) {
  settings::Settings& s = app.user_settings;
  ImGui::BeginDisabled(!m.form_enabled);
  if (labeled_text_field(ctx, m.room, s.room, m.form_enabled)) intent = lobby_intent::Join{};
  // The nickname field and the identity box exclude each other; the field wins if the model holds
  // both, and neither is drawn if it holds none.
  if (m.nickname) {
    if (labeled_text_field(ctx, *m.nickname, s.nickname, m.form_enabled)) intent = lobby_intent::Join{};
  } else if (m.identity) {
    theme::caption_text(ctx, texts::kIdentityCaption);
    lobby_frame(lobby_code(ctx, 0x1C3354), std::nullopt, 8, 12, [&](float) { draw_identity_row(ctx, *m.identity); });
  }
  const float width = ImGui::GetContentRegionAvail().x;
  if (theme::nav_button(ctx, 0, width, 44, m.join_text, true).clicked && m.form_enabled) intent = lobby_intent::Join{};
  if (lobby_section(ctx, texts::kConnectionSection, texts::kConnectionSalt)) {
    // The results of the server and token fields are dropped, so Enter in either of them does not
    // join.
    labeled_text_field(ctx, m.server, s.url, m.form_enabled);
    if (m.token) labeled_text_field(ctx, *m.token, s.join_token, m.form_enabled);
  }
  // lobby_link must stand before the form_enabled test: it draws the link, and the short circuit
  // would otherwise hide it while the form is disabled.
  if (m.guest_link && lobby_link(ctx, texts::kContinueAsGuest) && m.form_enabled)
    intent = lobby_intent::ContinueAsGuest{};
  ImGui::EndDisabled();
}

void draw_lobby_card(app::App& app, UiContext& ctx) {
  // Taken once, before the fields can edit the settings, so all parts of the card show the same
  // state for this frame.
  const LobbyModel m = lobby_model(app);
  std::optional<LobbyIntent> intent;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 16));
  lobby_text(ctx, texts::kLobbyHeading, lobby_code(ctx, 0xE2E8F0),
             theme::font_for(ctx, theme::FontFamily::InterSemiBold, 32), 32);
  lobby_text(ctx, texts::kLobbySubtitle, lobby_code(ctx, 0x94A3B8), theme::font_for_style(ctx, "body"), 14);
  lobby_frame(lobby_code(ctx, 0x181C23), lobby_code(ctx, 0x334155), 8, 16,
              [&](float) { theme::body_text(ctx, m.invite_note); });
  ImGui::BeginGroup();
  draw_join_form(app, ctx, m, intent);
  ImGui::EndGroup();
  theme::body_text(ctx, m.server_line);
  if (m.guest_note) theme::body_text(ctx, *m.guest_note);
  for (const LobbyUpdateLine& line : m.update) {
    theme::body_text(ctx, line.text);
    // A click here replaces an intent set earlier in the frame; the last one drawn wins.
    if (line.button && transmit::row_button(ctx, line.button->text, transmit::RowButton::Secondary).clicked)
      intent = line.button->intent;
  }
  ImGui::PopStyleVar();
  // Applied once the card is drawn and the style stack is restored, so an action cannot change the
  // app state halfway through the form.
  if (intent) apply_lobby_intent(app, ctx, *intent);
}

}  // namespace

void lobby_card(app::App& app, UiContext& ctx, float width) {
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  const float x = ImGui::GetCursorScreenPos().x;
  ImGui::PushTextWrapPos(x + width);
  // A zero-height item fixes the column's width for the content-region queries below.
  ImGui::Dummy(ImVec2(width, 0));
  // The result is ignored and the card is drawn regardless; EndChild is due whatever BeginChild
  // returns.
  ImGui::BeginChild("lobby-card", ImVec2(width, 0), false,
                    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                        ImGuiWindowFlags_NoScrollbar);
  draw_lobby_card(app, ctx);
  ImGui::EndChild();
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

void draw_lobby_settings(UiContext& ctx, settings::ThemeMode& theme_mode, bool& prefs_open) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  // The button's width is needed before it is drawn, because the strip is laid out from the right
  // edge: label width plus the frame padding on both sides.
  const float button_w = ImGui::CalcTextSize(texts::kSettingsButton.data(),
                                             texts::kSettingsButton.data() + texts::kSettingsButton.size())
                             .x +
                         2 * style.FramePadding.x;
  ImGui::SetCursorScreenPos(ImVec2(right - button_w, at.y));
  // The click only raises the flag; nothing here lowers it.
  if (transmit::row_button(ctx, texts::kSettingsButton, transmit::RowButton::Quiet).clicked) prefs_open = true;
  const float combo_w = 120;
  // With the right edge at 800, a button 100 wide and spacing 8, the button starts at 700 and the
  // combo covers 572 to 692.
  ImGui::SetCursorScreenPos(ImVec2(right - button_w - style.ItemSpacing.x - combo_w, at.y));
  const auto current = static_cast<std::size_t>(theme_mode);
  // A stored theme outside the three known values shows the first name instead of indexing past
  // the table.
  const std::string face =
      fmt::format(fmt::runtime(texts::kThemeFace), texts::kThemeNames[current < 3 ? current : 0]);
  ImGui::SetNextItemWidth(combo_w);
  const bool open = ImGui::BeginCombo("##lobby-theme", face.c_str());
  AccessNode node;
  node.role = AccessRole::ComboBox;
  node.label = face;
  node.rect = ui::last_item_rect();
  ctx.add_access_node(std::move(node));
  if (open) {
    for (std::size_t i = 0; i < texts::kThemeNames.size(); ++i) {
      const std::string name(texts::kThemeNames[i]);
      const bool selected = i == current;
      // The index is cast straight to ThemeMode, so kThemeNames must keep the order of the enum's
      // values. `current` keeps the old choice until the next frame.
      if (ImGui::Selectable(name.c_str(), selected)) theme_mode = static_cast<settings::ThemeMode>(i);
      AccessNode item;
      item.role = AccessRole::MenuItem;
      item.label = name;
      item.selected = selected;
      item.rect = ui::last_item_rect();
      ctx.add_access_node(std::move(item));
    }
    // EndCombo belongs only to a BeginCombo that returned true.
    ImGui::EndCombo();
  }
  // Both widgets were placed by hand, so the strip is submitted again as one full-width row for
  // the layout to continue below it.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(right - at.x, ImGui::GetFrameHeight()));
}

void lobby_settings_strip(app::App& app, UiContext& ctx) {
  draw_lobby_settings(ctx, app.user_settings.theme, app.prefs_open);
}

void draw_gamepad_driver_button(app::App& app, UiContext& ctx, bool enabled) {
  // `enabled` is tested again after the click, so a disabled button cannot start the installer.
  if (!transmit::row_button(ctx, texts::kInstallPadDriver, transmit::RowButton::Primary, enabled).clicked || !enabled)
    return;
  // Captured by value, so the callback holds no reference to `app`; it is tested for null when the
  // callback runs.
  auto repaint = app.repaint;
  app::start_driver_installer(app.pad_driver_setup, pad_driver_job(), [repaint] {
    if (repaint) repaint->request_repaint();
  });
}

}  // namespace tavimo::ui::room
