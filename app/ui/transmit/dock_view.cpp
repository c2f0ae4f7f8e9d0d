// The room dock and the floating dock drawn from their models with the theme's widgets.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/session/session_status.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/dock.hpp"
#include "app/ui/transmit/dock_view.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

namespace {

constexpr Color32 kDockLiveOutline{255, 83, 79, 77};  // (77, 25, 24, 77) premultiplied
const Id kStatsExpandedKey{"stats-expanded"};

// The toolkit's ImGui Id of a widget Id.
ImGuiID dock_imgui_id(Id id) { return static_cast<ImGuiID>(id.value() ^ (id.value() >> 32)); }

ImVec2 dock_im(Vec2 v) { return ImVec2(v.x, v.y); }

Color32 dock_live_red(const UiContext& ctx) {
  return ctx.theme() == Theme::Dark ? Color32::rgb(0xC84F5A) : Color32::rgb(0xB53F4B);
}

Color32 dock_fill(const UiContext& ctx) {
  return ctx.theme() == Theme::Dark ? Color32::rgb(0x191B1F) : Color32::rgb(0xFFFFFF);
}

int dock_variant(DockButtonKind kind) {
  return kind == DockButtonKind::Toggle ? 1 : kind == DockButtonKind::Accent ? 2 : 0;
}

void dock_hover_text(const Response& r, std::string_view text) {
  if (!r.hovered) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

Response dock_card(UiContext& ctx, const DockButton& b, const Rect& paint) {
  theme::CardSpec spec;
  spec.interact = b.rect;
  spec.paint = paint;
  spec.icon = b.icon;
  spec.tooltip = b.tooltip;
  spec.label = b.label;
  spec.accent = b.color;
  spec.enabled = b.enabled;
  spec.variant = dock_variant(b.kind);
  spec.selected = b.selected;
  return theme::card(ctx, spec);
}

void dock_pill(UiContext& ctx, const Rect& r, Color32 fill, std::string_view text) {
  ImGui::GetWindowDrawList()->AddRectFilled(dock_im(r.min), dock_im(r.max), fill.packed(), 12.0f);
  theme::place_text(ctx, r.min.x + 8, r.center().y, text, 11, 0xFFFFFF, true, false);
}

}  // namespace

bool restore_dock_focus(const app::App& app, UiContext& ctx, bool restore_focus, bool live) {
  if (!restore_focus || app.transmit_dialog_open || !ctx.memory().get<Id>(kTransmitRestoreFocusKey)) return false;
  ctx.memory().remove(kTransmitRestoreFocusKey);
  const Id target = theme::toolbar_button_key(ctx, live ? texts::kDockSource : texts::kDockTransmit);
  ImGui::SetFocusID(dock_imgui_id(target), ImGui::GetCurrentWindow());
  return true;
}

void draw_transmit_dock(app::App& app, UiContext& ctx, const session::SessionStatus& status, bool transmitting,
                        bool restore_focus) {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const Rect panel = Rect::from_size({pos.x, pos.y}, {size.x, size.y});
  RoomDockInputs in = room_dock_inputs(app, status, transmitting);
  // The statistics button is hot when the pointer is over last frame's button, or it has focus.
  const bool was_expanded = ctx.memory().get<bool>(kStatsExpandedKey).value_or(false);
  {
    const RoomDockModel probe = room_dock_model(panel, in);
    if (!probe.buttons.empty() && !transmitting) {
      Rect last = probe.buttons.front().rect;
      last.max.x = last.min.x + (was_expanded ? 140 : 40);
      const auto p = ctx.pointer_pos();
      in.stats_hot = (p && last.contains(*p)) ||
                     GImGui->NavId == dock_imgui_id(theme::toolbar_button_key(ctx, texts::kDockStats));
    }
  }
  const RoomDockModel m = room_dock_model(panel, in);
  if (!transmitting) ctx.memory().set(kStatsExpandedKey, m.stats_expanded);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(dock_im(m.dock.min), dock_im(m.dock.max), dock_fill(ctx).packed(), 16.0f);
  if (transmitting)
    draw->AddRect(dock_im(m.dock.min), dock_im(m.dock.max), kDockLiveOutline.packed(), 16.0f, 0, 1.0f);

  // The room line toggles the participants list.
  const std::string room = fmt::format(fmt::runtime(texts::kDockRoomLine), app.user_settings.room);
  theme::place_text(ctx, m.room_label.min.x, m.room_label.center().y, room, 12, 0x94A3B8, true, false);
  const Response room_r = interact(ctx, Id("dock-room-label"), m.room_label);
  if (room_r.clicked) app.user_settings.show_sidebar = !app.user_settings.show_sidebar;
  dock_hover_text(room_r, fmt::format(fmt::runtime(texts::kDockRoomHover), room));

  if (m.leave_link) {
    theme::place_text(ctx, m.leave_link->min.x, m.leave_link->center().y, texts::kDockLeave, 12, 0x94A3B8, true, false);
    if (interact(ctx, Id("dock-leave-link"), *m.leave_link).clicked) app.send_command(session::command::Leave{});
  }
  if (m.pill) dock_pill(ctx, *m.pill, dock_live_red(ctx), m.pill_text);
  if (!m.timer.empty()) {
    theme::place_text(ctx, m.pill->max.x + 8, m.row_y, m.timer, 12, 0xDFE2ED, true, false);
    const float left = m.dock.min.x + 16;
    theme::transmit_icon(ctx, "audience", Rect::from_size({left + 185 - 8, m.row_y - 8}, {16, 16}));
    theme::place_text(ctx, left + 199, m.row_y, m.audience, 12, 0xC2C6D6, false, false);
  }
  if (m.badge && in.badge) {
    dock_pill(ctx, *m.badge, theme::palette_color_for(ctx, in.badge->color), in.badge->text);
    const Response r = interact(ctx, Id("controlled-badge"), *m.badge);
    dock_hover_text(r, in.badge->hover);
    if (r.clicked) {
      app.host_panel_open = !app.host_panel_open;
      if (app.host_panel_open) app.stats_sheet_open = false;
    }
  }
  if (!transmitting && !m.compact) {
    const float x = m.dock.max.x - 16 - 250;
    const bool reconnecting = status.reconnect.has_value();
    theme::place_text(ctx, x, m.row_y - 8, reconnecting ? texts::kDockReconnecting : texts::kDockConnected, 12,
                      reconnecting ? 0xFFB3AD : 0x4EDEA3, true, false);
    theme::place_text(ctx, x, m.row_y + 9, texts::kDockNoRtt, 10, 0x8C909F, true, false);
  }
  restore_dock_focus(app, ctx, restore_focus, transmitting);
  for (const auto& b : m.buttons) {
    const Response r = dock_card(ctx, b, b.rect);
    if (r.clicked && b.enabled) run_dock_action(app, ctx, status, b.action, r.id);
  }
}

void draw_floating_dock(app::App& app, UiContext& ctx, const session::SessionStatus& status, const Rect& bar,
                        float /*reveal*/, bool restore_focus) {
  const bool live = status.phase == session::SessionPhase::Transmitting || status.transmission.has_value();
  const RoomDockInputs in = room_dock_inputs(app, status, live);
  app::DockInputs items_in;
  items_in.live = live;
  items_in.mixer_available = in.mixer_available;
  items_in.share_enabled = in.in_room && !in.supervisor;
  items_in.room_muted = in.room_audio_muted;
  items_in.live_changes_available = in.live_reconfigure;
  items_in.live_change_pending = in.live_change_pending;
  items_in.transmission_has_audio = in.has_audio;
  items_in.transmission_audio_muted = in.audio_muted;
  const auto items = app::floating_dock_items(items_in);
  const auto layout = app::layout_dock(items);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const bool dark = ctx.theme() == Theme::Dark;
  draw->AddRectFilled(dock_im(bar.min), dock_im(bar.max), dock_fill(ctx).packed(), 16.0f);
  draw->AddRect(dock_im(bar.min), dock_im(bar.max), Color32::rgb(dark ? 0x30343B : 0xDDE1E7).packed(), 16.0f, 0, 1.0f);
  if (live) draw->AddRect(dock_im(bar.min), dock_im(bar.max), kDockLiveOutline.packed(), 16.0f, 0, 1.0f);

  restore_dock_focus(app, ctx, restore_focus, live);
  const float dt = ImGui::GetIO().DeltaTime;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const float x = bar.min.x + layout.x[i], y = bar.min.y + 7;
    if (item.kind == app::DockItem::LivePill) {
      const Rect r = Rect::from_size({x, y}, {72, 40});
      const Color32 red = dock_live_red(ctx);
      const auto quarter = [](std::uint8_t ch) { return static_cast<std::uint8_t>(ch / 4.0f + 0.5f); };
      // (r/4, g/4, b/4, 64) premultiplied, as straight colour.
      const auto straight = [](std::uint8_t ch) { return static_cast<std::uint8_t>(std::min(255, ch * 255 / 64)); };
      const Color32 fill{straight(quarter(red.r)), straight(quarter(red.g)), straight(quarter(red.b)), 64};
      draw->AddRectFilled(dock_im(r.min), dock_im(r.max), fill.packed(), 20.0f);
      draw->AddCircleFilled(ImVec2(x + 14, r.center().y), 4.0f, red.packed());
      theme::transmit_icon(ctx, "audience", Rect::from_size({x + 32 - 8, r.center().y - 8}, {16, 16}));
      theme::place_text(ctx, x + 44, r.center().y, std::to_string(in.watchers), 12, 0xDFE2ED, true, false);
      dock_hover_text(interact(ctx, Id("floating-dock-pill"), r), floating_pill_hover(status, in.elapsed));
      continue;
    }
    if (item.kind != app::DockItem::Button) continue;
    const Rect r = Rect::from_size({x, y}, {40, 40});
    const Id grow_key = theme::toolbar_button_key(ctx, item.tooltip).with("grow");
    const auto p = ctx.pointer_pos();
    const bool hovered = p && r.contains(*p);
    float g = ctx.memory().get<float>(grow_key).value_or(0);
    g = grow_step(g, hovered, item.enabled, dt);
    ctx.memory().set(grow_key, g);
    const FloatingButtonLook look = floating_button_look(item.action, in);
    DockButton b;
    b.rect = r;
    b.icon = item.icon;
    b.tooltip = item.tooltip;
    b.kind = look.kind;
    b.color = item.color;
    b.enabled = item.enabled;
    b.selected = look.selected;
    const Response resp = dock_card(ctx, b, grown_rect(r, g));
    if (resp.clicked && item.enabled) run_dock_action(app, ctx, status, item.action, resp.id);
  }
}

}  // namespace tavimo::ui::transmit
