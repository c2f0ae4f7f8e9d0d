#include <imgui.h>

#include <fmt/format.h>

#include "app/decode/common/latency_trace.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "app/ui/transmit/hotkey_control.hpp"
#include "app/ui/transmit/pref_controls.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "app/ui/transmit/texts.hpp"
#include "app/ui/transmit/update_row.hpp"
#include "core/version.hpp"

namespace tavimo::ui::transmit {
namespace {

constexpr std::string_view kPrefsIdleMemory = "prefs-control-idle-minutes";

template <class E, std::size_t N>
void prefs_choices(UiContext& ctx, E& value, const std::array<std::pair<E, std::string_view>, N>& options) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) ImGui::SameLine();
    theme::choice_row(ctx, value, options[i].first, options[i].second);
  }
}

std::uint32_t prefs_idle_minutes(UiContext& ctx) {
  const auto stored = ctx.memory().get<std::uint64_t>(Id(kPrefsIdleMemory));
  return stored ? static_cast<std::uint32_t>(*stored) : kDefaultIdleMinutes;
}

void prefs_idle_combo(app::App& app, UiContext& ctx) {
  const std::uint32_t m = prefs_idle_minutes(ctx);
  const std::string shown = idle_minutes_label(m);
  ImGui::SetNextItemWidth(120);
  if (ImGui::BeginCombo("##prefs-control-idle", shown.c_str())) {
    for (std::uint32_t choice : kIdleMinuteChoices) {
      const std::string text = idle_minutes_label(choice);
      if (ImGui::Selectable(text.c_str(), idle_choice_selected(choice, m))) {
        if (auto command = idle_minutes_change(m, choice)) {
          ctx.memory().set_persisted(Id(kPrefsIdleMemory), std::uint64_t{choice});
          app.send_command(*command);
        }
      }
    }
    ImGui::EndCombo();
  }
  AccessNode node;
  node.role = AccessRole::ComboBox;
  node.label = "prefs-control-idle";
  node.value = shown;
  ctx.add_access_node(std::move(node));
}

}  // namespace

// The controls this build draws; the items whose effects reach outside the settings and are not wired
// here yet draw nothing.
void draw_pref_item(app::App& app, UiContext& ctx, std::uint8_t id) {
  settings::Settings& s = app.user_settings;
  ImGui::PushID(id);
  switch (id) {
    case 2: theme::toggle_switch(ctx, s.start_minimized); break;
    case 4: theme::toggle_switch(ctx, s.close_to_tray); break;
    case 5: theme::toggle_switch(ctx, s.tray_stop_watching); break;
    case 6: theme::toggle_switch(ctx, s.discord_presence); break;
    case 7: theme::toggle_switch(ctx, s.check_updates); break;
    case 8: draw_update_row(app, ctx); break;
    case 9:
      prefs_choices<settings::ThemeMode, 3>(ctx, s.theme, {{{settings::ThemeMode::Dark, "Escuro"},
                                                            {settings::ThemeMode::Light, "Claro"},
                                                            {settings::ThemeMode::System, "Sistema"}}});
      break;
    case 11: theme::toggle_switch(ctx, s.compact_mode); break;
    case 13: {
      std::uint8_t v = s.low_latency_watch ? 1 : 0;
      theme::choice_row(ctx, v, 0, "Padrão");
      ImGui::SameLine();
      theme::choice_row(ctx, v, 1, "Baixa latência");
      s.low_latency_watch = v == 1;
      break;
    }
    case 14: {
      // Only a room without a media server greys it out (outside a room the flag is true).
      const bool enabled = app.status.sfu_available;
      if (!enabled) ImGui::BeginDisabled();
      bool value = s.p2p_direct;
      if (theme::toggle_switch(ctx, value).changed && enabled) s.p2p_direct = value;
      if (!enabled) ImGui::EndDisabled();
      break;
    }
    case 15: theme::toggle_switch(ctx, s.vsync); break;
    case 19:
    case 34: draw_hotkey_control(app, ctx, 2); break;
    case 20:
      if (theme::toggle_switch(ctx, s.experimental_120fps).changed && !s.experimental_120fps)
        lower_fps_after_120_off(s.preset);
      break;
    case 24:
    case 32: draw_hotkey_control(app, ctx, 0); break;
    case 25: theme::toggle_switch(ctx, s.auto_fullscreen_on_control); break;
    case 26: theme::toggle_switch(ctx, s.capture_on_fullscreen); break;
    case 27: theme::toggle_switch(ctx, s.send_gamepad); break;
    case 28:
      prefs_choices<settings::HostCursor, 3>(ctx, s.host_cursor, {{{settings::HostCursor::Auto, "Auto"},
                                                                  {settings::HostCursor::Always, "Sempre"},
                                                                  {settings::HostCursor::Hidden, "Oculto"}}});
      break;
    case 29: draw_gamepad_driver_row(app, ctx); break;
    case 30: prefs_idle_combo(app, ctx); break;
    case 31:
    case 33: draw_hotkey_control(app, ctx, 1); break;
    case 35: key_caps(ctx, "Ctrl+Alt+F8"); break;
    case 36: key_caps(ctx, "Ctrl+Alt+F9"); break;
    case 37: key_caps(ctx, "Ctrl+Alt+F11"); break;
    case 38: key_caps(ctx, "Ctrl+B"); break;
    case 39: key_caps(ctx, "Alt+S"); break;
    case 40: key_caps(ctx, "F"); break;
    case 41: key_caps(ctx, "Ctrl+0"); break;
    case 42:
      if (theme::toggle_switch(ctx, s.trace_latency).changed) decode::set_latency_trace(s.trace_latency);
      break;
    default: break;
  }
  ImGui::PopID();
}

void draw_preferences(app::App& app, UiContext& ctx, Vec2 size) {
  const theme::Palette& palette = theme::Palette::for_theme(ctx.theme());
  const Color32 muted = theme::palette_color_for(ctx, 0x94A3B8);
  // Header and footer lines.
  if (theme::sized_button(ctx, 2, texts::kPrefsClose, false).clicked) app.prefs_open = false;
  ImGui::SameLine();
  label(ctx, fmt::format(fmt::runtime(texts::kPrefsVersion), core::kVersion), muted);
  label(ctx, texts::kPrefsFooter, muted);

  const bool strip = size.x < kPrefsStripBelow;
  const float body_h = std::max(ImGui::GetContentRegionAvail().y, 40.0f);
  PrefsListModel model = prefs_list_model(app.prefs_search, app.prefs_section);
  const auto nav_entries = [&](bool wrap) {
    for (const PrefNavEntry& e : model.nav) {
      const std::string text = e.count ? fmt::format("{}  {}", e.name, *e.count) : std::string(e.name);
      if (wrap && e.section > 0) ImGui::SameLine();
      ImGui::PushID(e.section);
      const bool clicked = ImGui::Selectable(text.c_str(), e.selected, 0,
                                             ImVec2(wrap ? ImGui::CalcTextSize(text.c_str()).x + 20 : 0, 32));
      ImGui::PopID();
      AccessNode node;
      node.role = AccessRole::Tab;
      node.label = std::string(e.name);
      node.selected = e.selected;
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      node.rect = Rect{{a.x, a.y}, {b.x, b.y}};
      ctx.add_access_node(std::move(node));
      if (clicked) {
        app.prefs_section = e.section;
        app.prefs_search.clear();
      }
    }
  };
  const auto search_field = [&](float width) {
    ImGui::SetNextItemWidth(width);
    char buffer[256] = {};
    app.prefs_search.copy(buffer, sizeof buffer - 1);
    if (ImGui::InputTextWithHint("##prefs-search", texts::kPrefsSearchHint.data(), buffer, sizeof buffer))
      app.prefs_search = buffer;
    AccessNode node;
    node.role = AccessRole::TextInput;
    node.label = std::string(texts::kPrefsSearchHint);
    node.value = app.prefs_search;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    node.rect = Rect{{a.x, a.y}, {b.x, b.y}};
    ctx.add_access_node(std::move(node));
  };
  if (strip) {
    ChildScope nav(ctx, Id("prefs-nav-strip"), {size.x - 16, 90});
    search_field(ImGui::GetContentRegionAvail().x);
    nav_entries(true);
  } else {
    {
      ChildScope nav(ctx, Id("prefs-nav"), {kPrefsNavWidth, body_h});
      search_field(kPrefsNavWidth - 8);
      ImGui::Dummy(ImVec2(0, 12));
      nav_entries(false);
    }
    ImGui::SameLine();
  }
  model = prefs_list_model(app.prefs_search, app.prefs_section);  // after a click or a letter of this frame

  const PrefsShown now{app.prefs_section, !model.searching};
  const Id shown_id("prefs-shown");
  const bool to_top = prefs_scroll_to_top(ctx.memory().get<PrefsShown>(shown_id), now);
  ctx.memory().set(shown_id, now);
  ChildScope list(ctx, Id("prefs"), {ImGui::GetContentRegionAvail().x, ImGui::GetContentRegionAvail().y}, true);
  if (to_top) ImGui::SetScrollY(0);
  ImGui::Dummy(ImVec2(0, 20));
  label(ctx, model.title);
  label(ctx, model.subtitle, muted);
  ImGui::Dummy(ImVec2(0, 16));
  if (model.no_results) {
    label(ctx, texts::kPrefsNothingFound, muted);
    return;
  }
  const float card_w = ImGui::GetContentRegionAvail().x;
  for (const PrefGroup& group : model.groups) {
    // The card's fill goes under its rows: drawn after them on a lower channel.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 card_min = ImGui::GetCursorScreenPos();
    ImGui::Indent(16);
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::PushItemWidth(card_w - 32);
    theme::caption_text(ctx, group.heading);
    ImGui::Dummy(ImVec2(0, 4));
    for (std::uint8_t id : group.items) {
      const PrefItem& item = kPrefItems.at(id);
      ImGui::PushID(id);
      const bool inline_row = ImGui::GetContentRegionAvail().x >= kPrefsRowInlineFrom;
      label(ctx, item.title, theme::palette_color_for(ctx, 0xE2E8F0));
      if (item.item_badge != kNoBadge) {
        ImGui::SameLine();
        theme::badge(ctx, item.item_badge == 0 ? 6 : 7, kPrefBadges.at(item.item_badge), 20);
      }
      if (!item.help.empty()) {
        ImGui::SameLine();
        if (ui::button(ctx, texts::kPrefsMoreInfoMark).hovered) {
          TooltipScope tip(ctx);
          theme::hover_text_body(ctx, item.help);
        }
        AccessNode info;
        info.role = AccessRole::Button;
        info.label = std::string(texts::kPrefsMoreInfo);
        ctx.add_access_node(std::move(info));
      }
      if (!item.hint.empty()) label(ctx, item.hint, muted);
      if (inline_row) ImGui::SameLine(std::max(ImGui::GetContentRegionAvail().x - 260, 0.0f));
      draw_pref_item(app, ctx, id);
      ImGui::Dummy(ImVec2(1, 1));  // ends the row's line also when the item has no control
      if (auto error = prefs_hotkey_error(id, app.hotkey_edit_slot, app.hotkey_errors)) {
        label(ctx, *error, theme::palette_color_for(ctx, 0xFFB3AD));
        ImGui::Dummy(ImVec2(0, 8));
      }
      if (id != group.items.back()) ImGui::Separator();
      ImGui::PopID();
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PopItemWidth();
    ImGui::Unindent(16);
    const ImVec2 card_max{card_min.x + card_w, ImGui::GetCursorScreenPos().y};
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(card_min, card_max, theme::palette_color_for(ctx, 0x1C2027).packed(), 12);
    dl->AddRect(card_min, card_max, theme::palette_color_for(ctx, 0x334155).packed(), 12, 0, 1);
    dl->ChannelsMerge();
    ImGui::Dummy(ImVec2(0, 16));
  }
  (void)palette;
}

}  // namespace tavimo::ui::transmit
