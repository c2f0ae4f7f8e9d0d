/*
 * Draws one frame of the audio mixer with Dear ImGui and runs the clicks made in it.
 * draw_mixer_window builds the window model from the configuration and state, places each widget
 * relative to the starting cursor, and opens a child area for the application list, whose rows
 * have models of their own. Button and row clicks become intents that apply_mixer_intent carries
 * out, while the filter text and the volumes are lent to their controls directly. The returned
 * flag gathers the intents' answers on whether the change must go to the session at once.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/audio_mixer/discovery.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/mixer_painters.hpp"
#include "app/ui/transmit/mixer_window.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {
namespace {

ImVec2 mixer_view_im(Vec2 v) { return {v.x, v.y}; }

void mixer_filter_field(UiContext& ctx, const Rect& rect, std::string& filter) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::Proportional, 12);
  if (font) ImGui::PushFont(font);
  ImGui::SetCursorScreenPos(mixer_view_im(rect.min));
  ImGui::SetNextItemWidth(rect.width());
  // Centres the text in a field 28 high: a 12 font gets 8 above and below. From a font size of 20
  // upwards the padding stays at 4 and the field grows instead.
  const float pad_y = std::max((28 - ImGui::GetFontSize()) / 2, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, pad_y));
  // ImGui edits the string's own buffer. The size passed is capacity plus one because a
  // std::string keeps room for the terminator beyond its capacity, and the resize callback gets
  // the string itself so that its length can follow the edit.
  filter.reserve(64);
  ImGui::InputTextWithHint("##mixer-filter", texts::kFilterHint.data(), filter.data(), filter.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, ui::resize_string_callback, &filter);
  ImGui::PopStyleVar();
  if (font) ImGui::PopFont();
  AccessNode node;
  node.role = AccessRole::TextInput;
  node.label = std::string(texts::kFilterHint);
  // Read after the input has run, so the access tree carries this frame's text.
  node.value = filter;
  node.rect = rect;
  ctx.add_access_node(std::move(node));
}

// A plain label at the cursor in the theme's default style; outside text drawn as text.
void mixer_plain(UiContext& ctx, std::string_view text, std::optional<Color32> colour = std::nullopt) {
  // A wrap position of 0 wraps at the window's right edge.
  ImGui::PushTextWrapPos(0);
  label(ctx, text, colour);
  ImGui::PopTextWrapPos();
}

// Reports a click through `intent` instead of applying it, so the caller decides when the
// configuration changes. `value` matters to sliders only, and a slider without one is not drawn.
void mixer_draw_widget(UiContext& ctx, const MixerWidget& w, Vec2 origin, bool& send_now,
                       std::optional<MixerIntent>& intent, std::uint8_t* value) {
  const Rect rect = w.rect.translate(origin);
  ImDrawList* list = ImGui::GetWindowDrawList();
  switch (w.kind) {
    case MixerWidgetKind::Fill: {
      const Color32 c = w.coded ? theme::palette_color_for(ctx, w.background)
                                : (ctx.theme() == Theme::Light ? w.light : w.dark);
      list->AddRectFilled(mixer_view_im(rect.min), mixer_view_im(rect.max), c.packed(), w.rounding);
      break;
    }
    case MixerWidgetKind::Label: mixer_label(ctx, rect, w.text, w.size, w.foreground, w.monospace); break;
    // A Glyph widget must carry a glyph name, as the optional is dereferenced here.
    case MixerWidgetKind::Glyph: theme::mixer_glyph(ctx, *w.glyph, rect); break;
    case MixerWidgetKind::Button: {
      const std::optional<std::string_view> glyph = w.glyph ? std::optional<std::string_view>(*w.glyph) : std::nullopt;
      if (mixer_button(ctx, rect, w.text, glyph, w.background, w.foreground, w.enabled) && w.intent) intent = w.intent;
      break;
    }
    case MixerWidgetKind::Slider:
      if (value) mixer_slider(ctx, rect, *value, w.text, w.foreground, w.enabled);
      break;
    case MixerWidgetKind::Meter: mixer_vu_meter(ctx, rect, w.active, w.level, w.live); break;
    // draw_mixer_window handles these two itself, because they need the filter string and the
    // child area.
    case MixerWidgetKind::TextField:
    case MixerWidgetKind::List: break;
  }
  (void)send_now;
}

bool mixer_row(UiContext& ctx, const std::string& key, settings::Application& app, const audio_mixer::AudioApp* live,
               const session::SessionStatus& status, settings::MixerConfig& config, MixerWindowState& state) {
  const float w = ImGui::GetContentRegionAvail().x;
  const Vec2 origin{ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y};
  bool send_now = false;
  // The row's own click first: the controls' scope already follows it.
  const float height = w >= 700 ? 48 : 84;
  // The height is settled before the row's model exists, because the click is handled first. A
  // width of 700 gives one line of 48, and 699 gives 84.
  const Rect row = Rect::from_size(origin, {w, height});
  // The key scopes the ids, so the same "mixer-row" name is a different item in each row.
  ImGui::PushID(key.c_str());
  const ImGuiID id = ImGui::GetID("mixer-row");
  const ImRect bb(mixer_view_im(row.min), mixer_view_im(row.max));
  ImGui::ItemSize(bb);
  bool hovered = false, held = false, clicked = false;
  // ItemAdd returns false for a row scrolled out of view, and `clicked` then stays false.
  if (ImGui::ItemAdd(bb, id)) {
    // The row covers its whole rectangle, so overlap must be allowed for the buttons and slider
    // submitted later to take the mouse from it.
    clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap);
    ImGui::SetItemAllowOverlap();
  }
  const bool focused = ImGui::GetFocusID() == id;
  // Applied before the model is built, and `app` refers to the entry inside `config`, so the
  // colours, label and access node below already show the new selection. The last argument
  // concerns only a change of mode, hence false.
  if (clicked) send_now |= apply_mixer_intent(config, state, mixer_intent::ToggleSelected{key}, false);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  const MixerRowModel model = mixer_row_model(key, app, live, status, config.muted, state, w);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const std::uint32_t back = app.selected ? 0x1C2027 : 0x262A32;
  list->AddRectFilled(bb.Min, bb.Max, theme::palette_color_for(ctx, back).packed(), 8);
  list->AddRect(bb.Min, bb.Max, theme::palette_color_for(ctx, app.selected ? 0x4EDEA3 : 0x262A32).packed(), 8, 0, 1);
  // The focus ring sits 2 inside the border, so its radius of 6 runs parallel to the outer 8.
  if (focused) list->AddRect({bb.Min.x + 2, bb.Min.y + 2}, {bb.Max.x - 2, bb.Max.y - 2}, mixer_accent(ctx.theme()).packed(), 6, 0, 1);
  AccessNode node;
  node.role = AccessRole::CheckBox;
  node.label = model.access_label;
  node.selected = app.selected;
  node.rect = row;
  ctx.add_access_node(std::move(node));

  std::optional<MixerIntent> intent;
  for (const MixerWidget& widget : model.widgets) {
    // With an icon available, the tile is drawn first and the image over it. At 14 from the top
    // and 20 high, it is centred in a row of 48.
    if (widget.name == "row-tile" && model.icon) {
      mixer_draw_widget(ctx, widget, origin, send_now, intent, nullptr);
      const Vec2 a = origin + Vec2{18, 14};
      list->AddImage(model.icon->to_imgui(),
                     mixer_view_im(a), mixer_view_im(a + Vec2{20, 20}));
      continue;
    }
    // Only this slider gets the application's volume. Moving it raises no intent, so it does not
    // set send_now.
    mixer_draw_widget(ctx, widget, origin, send_now, intent, widget.name == "row-volume" ? &app.volume : nullptr);
  }
  // Waits until the loop has finished, so the widgets of a row all come from one state.
  if (intent) send_now |= apply_mixer_intent(config, state, *intent, false);
  ImGui::PopID();
  // The controls moved the cursor, so it is put back at the row's lower edge. The empty item then
  // makes the list's content reach that far.
  ImGui::SetCursorScreenPos(mixer_view_im(origin + Vec2{0, height}));
  ImGui::Dummy(ImVec2(w, 0));
  return send_now;
}

bool mixer_app_list(UiContext& ctx, settings::MixerConfig& config, MixerWindowState& state,
                    const audio_mixer::AudioAppList& discovery, const std::optional<std::string>& unavailable,
                    const session::SessionStatus& status) {
  bool send_now = false;
  // Built once for the whole list. The row keys are copies, so a click in one row cannot disturb
  // the loop over the others.
  const MixerListModel m = mixer_list_model(config, state, discovery, unavailable, status);
  const Color32 error_colour = Color32::rgb(ctx.theme() == Theme::Light ? 0xB53F4B : 0xD65B66);
  for (const std::string& e : m.errors) mixer_plain(ctx, e, error_colour);
  if (m.source_mode) {
    // One font is pushed on either path, which keeps the single PopFont balanced.
    if (ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 16)) ImGui::PushFont(font);
    else ImGui::PushFont(ImGui::GetFont());
    label(ctx, texts::kSourceHeading);
    ImGui::PopFont();
    mixer_plain(ctx, texts::kSourceLine1);
    mixer_plain(ctx, texts::kSourceLine2);
    return false;
  }
  if (m.none_selected) {
    mixer_plain(ctx, texts::kNoneSelected);
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (m.hidden_count > 0) {
    label(ctx, fmt::format(fmt::runtime(texts::kHiddenCount), m.hidden_count));
    ImGui::SameLine();
    // The result is dropped, so showing the hidden applications does not ask for a send. The rows
    // come from the model built above and follow in the next frame.
    if (button(ctx, texts::kShowAll).clicked) apply_mixer_intent(config, state, mixer_intent::ShowAll{}, false);
    ImGui::Dummy(ImVec2(0, 8));
  }
  for (const std::string& key : m.rows) {
    auto it = config.applications.find(key);
    if (it == config.applications.end()) continue;  // a click above cannot remove one, but stay safe
    send_now |= mixer_row(ctx, key, it->second, mixer_live_app(discovery, key), status, config, state);
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (m.empty_text) mixer_plain(ctx, *m.empty_text);
  return send_now;
}

}  // namespace

bool draw_mixer_window(UiContext& ctx, MixerWindowState& state, settings::MixerConfig& config,
                       const MixerFrameInputs& in) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const Vec2 origin{start.x, start.y};
  // Without vertical spacing, stacked items touch. The gaps in the list come from its Dummy items
  // of height 8.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  bool send_now = false;
  const bool unavailable = in.unavailable.has_value();
  // Each widget reads the model of the values as they stand when it is drawn.
  const std::size_t count = mixer_window_model(config, state, in).widgets.size();
  MixerGeometry geometry;
  for (std::size_t i = 0; i < count; ++i) {
    // Rebuilt for each widget, so a click on one is already visible in those drawn after it.
    const MixerWindowModel model = mixer_window_model(config, state, in);
    geometry = model.geometry;
    // An intent can shorten the widget list during the loop. If 12 were counted and 9 remain,
    // drawing stops at index 9; widgets beyond the first count wait for the next frame.
    if (i >= model.widgets.size()) break;
    const MixerWidget& w = model.widgets[i];
    std::optional<MixerIntent> intent;
    if (w.kind == MixerWidgetKind::TextField) {
      mixer_filter_field(ctx, w.rect.translate(origin), state.filter);
    } else if (w.kind == MixerWidgetKind::List) {
      const Rect list = w.rect.translate(origin);
      ImGui::SetCursorScreenPos(mixer_view_im(list.min));
      // The scope object has to outlive the list drawing, as the rows are laid out inside its
      // child area.
      ChildScope scope(ctx, Id("mixer-applications"), list.size(), true);
      send_now |= mixer_app_list(ctx, config, state, in.discovery, in.unavailable, in.status);
    } else {
      mixer_draw_widget(ctx, w, origin, send_now, intent, w.name == "master-volume" ? &config.volume : nullptr);
    }
    // Runs before the next model is built. The real availability is passed here because a mode
    // change may be among these intents.
    if (intent) send_now |= apply_mixer_intent(config, state, *intent, unavailable);
  }
  ImGui::PopStyleVar();
  // The widgets were placed at absolute positions, so the cursor returns to the start and one item
  // of the window's size reserves the area in the host's layout.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(geometry.w, geometry.h));
  return send_now;
}

}  // namespace tavimo::ui::transmit
