/*
 * Works out the geometry and contents of the room screen: the dock's buttons, the stage with its
 * video cells, the statistics window, the participants and the panels that slide in from an edge.
 * Most functions are pure and take plain values, and a few at the end tie them to the UI context.
 * For an edge panel, edge_hover runs edge_active and then edge_target on a shared EdgeRevealState
 * and returns the animated reveal, a value that draw_edge_handle can take to fade its handle.
 * sync_idle_limit likewise wraps idle_limit_to_send with the UI memory and the session command.
 */
#include "app/ui/room_view.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/members_sidebar.hpp"
#include "app/ui/participants.hpp"
#include "app/ui/toolkit/layout.hpp"

namespace tavimo::app {
namespace {

constexpr std::uint32_t kDockPlain = 0x262A32;

DockItem dock_button(std::uint8_t action, const char* icon, bool enabled, std::uint32_t color, std::string tooltip) {
  return DockItem{DockItem::Button, action, enabled, color, icon, std::move(tooltip)};
}
DockItem dock_separator() { return DockItem{DockItem::Separator, 0, true, 0, {}, {}}; }

// A separator has no width of its own; its space comes from the step that layout_dock adds before
// it.
float dock_item_width(std::uint8_t kind) {
  return kind == DockItem::Separator ? 0.0f : kind == DockItem::LivePill ? 72.0f : 40.0f;
}

// Zero, negative and NaN rates give 0, so the cast never sees a negative number; 29.97 gives 30.
std::uint32_t rounded_rate(float fps) { return fps > 0 ? static_cast<std::uint32_t>(std::lround(fps)) : 0; }

}  // namespace

// A width of exactly kNarrowWidth counts as wide. In a narrow window the open list floats and the
// closed one leaves nothing, not even the rail.
ParticipantsElement participants_element(bool show_sidebar, float width) {
  const bool wide = width >= kNarrowWidth;
  if (show_sidebar) return wide ? ParticipantsElement::SidePanel : ParticipantsElement::FloatingWindow;
  return wide ? ParticipantsElement::Rail : ParticipantsElement::None;
}

// Lists the dock from left to right, with one set while watching and another while transmitting.
// Share, source and transmission audio stay in place when unavailable and are only disabled, so
// their neighbours do not shift; the mixer button of the first set is left out instead.
std::vector<DockItem> floating_dock_items(const DockInputs& in) {
  namespace a = dock_action;
  std::vector<DockItem> items;
  if (!in.live) {
    items.push_back(dock_button(a::Statistics, "stats", true, kDockPlain, "Estatísticas"));
    items.push_back(dock_button(a::Preferences, "settings", true, kDockPlain, "Preferências de áudio e vídeo"));
    if (in.mixer_available) items.push_back(dock_button(a::Mixer, "tune", true, kDockPlain, "Mixer de áudio"));
    items.push_back(dock_separator());
    items.push_back(dock_button(a::Share, "share", in.share_enabled, 0x4D8EFF, "Transmitir minha tela (Alt+S)"));
    items.push_back(dock_separator());
    items.push_back(dock_button(a::RoomAudio, "speaker", true, in.room_muted ? 0x31353D : kDockPlain,
                                in.room_muted ? "Áudio da sala silenciado — ativar (Alt+M)"
                                              : "Áudio da sala ligado — silenciar (Alt+M)"));
    items.push_back(dock_button(a::Leave, "leave", true, kDockPlain, "Desconectar da sala"));
    return items;
  }
  items.push_back(DockItem{DockItem::LivePill, 0, true, 0, {}, {}});
  items.push_back(dock_separator());
  items.push_back(dock_button(a::ChangeSource, "source", in.live_changes_available && !in.live_change_pending,
                              kDockPlain, "Alterar fonte e configuração da transmissão"));
  // Missing audio is tested before the mute state, since a transmission without audio has nothing
  // to unmute.
  std::string audio_tip = !in.transmission_has_audio
                              ? "Transmissão iniciada sem áudio; habilite o áudio antes de iniciar"
                              : in.transmission_audio_muted ? "Áudio compartilhado silenciado — ativar"
                                                            : "Áudio compartilhado ligado — silenciar";
  items.push_back(dock_button(a::TransmissionAudio, "audio", in.transmission_has_audio,
                              in.transmission_audio_muted ? kDockPlain : 0x164C3B, std::move(audio_tip)));
  items.push_back(dock_separator());
  items.push_back(
      dock_button(a::TransmissionStatistics, "analytics", true, kDockPlain, "Estatísticas da minha transmissão"));
  items.push_back(dock_button(a::TransmissionMixer, "tune", true, kDockPlain,
                              in.mixer_available ? "Mixer de áudio" : "Consultar configuração da transmissão"));
  items.push_back(dock_button(a::StopTransmission, "stop", true, 0xDC2626, "Encerrar transmissão (Alt+E)"));
  items.push_back(dock_separator());
  items.push_back(dock_button(a::Leave, "leave", true, kDockPlain, "Sair da sala"));
  return items;
}

// Gives each item's left edge, in the order of the items, and the total width with 10 at both
// ends. Two buttons lie at 10 and 56, width 106. Button, separator, button lie at 10, 66 and 66,
// width 116.
DockLayout layout_dock(const std::vector<DockItem>& items) {
  DockLayout out;
  if (items.empty()) return out;
  float x = 10;
  std::optional<std::uint8_t> previous;
  for (const auto& item : items) {
    // The 16 goes before a separator and the 6 only between two other items, so an item right
    // after a separator gets no extra gap.
    if (item.kind == DockItem::Separator)
      x += 16;
    else if (previous && *previous != DockItem::Separator)
      x += 6;
    out.x.push_back(x);
    x += dock_item_width(item.kind);
    previous = item.kind;
  }
  out.width = x + 10;
  return out;
}

// Returns the limit in seconds when the session still has to be told, else nothing. A stored 15
// minutes gives 900, and no stored value gives 600.
std::optional<std::uint32_t> idle_limit_to_send(std::optional<std::uint32_t> stored_minutes,
                                                core::Duration session_limit, std::optional<std::uint32_t> sent) {
  // Multiplied in 64 bits, as 100,000,000 minutes are 6,000,000,000 s; the next line then caps
  // that at the 32-bit maximum instead of wrapping.
  const std::uint64_t seconds = stored_minutes ? std::uint64_t{*stored_minutes} * 60 : 600;
  const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX));
  const auto current = std::chrono::duration_cast<std::chrono::seconds>(session_limit).count();
  // Comparing with the value last sent keeps the command from being repeated while the session
  // still reports the old limit.
  if (current == static_cast<std::int64_t>(limit) || sent == limit) return std::nullopt;
  return limit;
}

StatsWindowGeometry stats_window_geometry(bool narrow, float max_width, ui::Rect content, bool expanded) {
  const float h = content.height();
  // The height is what remains after 144, held between 160 and 668: a content height of 600 gives
  // 456, one of 1000 gives 668.
  if (!narrow) return {{std::max(max_width, 100.0f), std::clamp(h - 64 - 80, 160.0f, 668.0f)}, false};
  const float width = std::max(std::max(content.width() - 32, 0.0f), 100.0f);
  // With a content height of 700 the expanded window is 556 high and the other one 476.
  const float height = expanded ? std::max(h - 144, 160.0f) : std::max(content.height() * 0.68f, 100.0f);
  return {{width, height}, true};
}

ui::Rect fit_16_9(const ui::Rect& r) {
  const float w = std::max(r.width(), 0.0f), h = std::max(r.height(), 0.0f);
  // A wide area is limited by its height, others by their width: 1600 by 900 fits whole, 800 by
  // 600 gives 800 by 450. The height is tested first so that the division never has a zero below
  // it.
  ui::Vec2 size = h > 0 && w / h > 16.0f / 9.0f ? ui::Vec2{h * 16 / 9, h} : ui::Vec2{w, w * 9 / 16};
  const ui::Vec2 c = r.center();
  return {{c.x - size.x / 2, c.y - size.y / 2}, {c.x + size.x / 2, c.y + size.y / 2}};
}

// With a valid selection there is one main picture, over a strip if there are more streams;
// otherwise a grid. A selected index past the end falls back to the grid, so a stale selection is
// harmless to the layout.
StageLayout stage_layout(const ui::Rect& r, std::size_t streams, std::optional<std::size_t> selected) {
  StageLayout out;
  out.preview_corner = r.max;
  if (streams == 0) return out;
  if (selected && *selected < streams) {
    const float strip = streams > 1 ? 120.0f : 0.0f;
    const float gap = streams > 1 ? 12.0f : 0.0f;
    out.main = fit_16_9({r.min, {r.max.x, r.max.y - strip - gap}});
    if (strip > 0) out.filmstrip = ui::Rect{{r.min.x, r.max.y - 120}, r.max};
    // The preview corner rests on the top of the strip, or on the area's bottom when there is no
    // strip.
    out.preview_corner = {r.max.x, r.max.y - strip};
    return out;
  }
  std::size_t columns = r.width() < 700 ? 1 : streams < 5 ? 2 : 3;
  if (streams == 1) columns = 1;
  // Rounds up so that the last, partly filled row counts. Five streams in 1280 by 720 take 3
  // columns and 2 rows, with cells of 416 by 352 and pictures of 416 by 234.
  const std::size_t rows = (streams + columns - 1) / columns;
  const float cell_w = std::max((r.width() - 16.0f * float(columns - 1)) / float(columns), 0.0f);
  const float cell_h = std::max((r.height() - 16.0f * float(rows - 1)) / float(rows), 0.0f);
  for (std::size_t i = 0; i < streams; ++i) {
    const float x = r.min.x + float(i % columns) * (cell_w + 16);
    const float y = r.min.y + float(i / columns) * (cell_h + 16);
    out.cells.push_back(fit_16_9(ui::Rect::from_size({x, y}, {cell_w, cell_h})));
  }
  return out;
}

// Joins only the parts that are known, as in "720p30 · 2.5 Mb/s", and gives an empty string when
// none is.
std::string feed_metadata_line(const session::WatchedStream& s) {
  std::vector<std::string> parts;
  const std::uint32_t fps = rounded_rate(s.received_fps);
  // With at most one layer the frame's own height is shown. With several, a set maximum height is
  // shown in its place, and without one the height is marked as automatic.
  if (s.layer_heights.size() <= 1) {
    if (s.height > 0) parts.push_back(fmt::format("{}p{}", s.height, fps));
  } else if (s.max_height) {
    parts.push_back(fmt::format("{}p{}", *s.max_height, fps));
  } else if (s.height > 0) {
    parts.push_back(fmt::format("Auto · {}p{}", s.height, fps));
  }
  if (s.video_bitrate_bps > 0) parts.push_back(fmt::format("{:.1f} Mb/s", double(s.video_bitrate_bps) / 1e6));
  if (s.codec) parts.push_back(*s.codec);
  if (s.rtt_ms) parts.push_back(fmt::format("canal {:.1f} ms", *s.rtt_ms));
  // A latency record with no samples is left out, because its median would say nothing.
  if (s.control_status.input_latency && s.control_status.input_latency->n > 0)
    parts.push_back(fmt::format("entrada {:.0f} ms", s.control_status.input_latency->p50));
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : " · ") + p;
  return line;
}

// The panel is active when it is held open, or when the pointer is in the edge zone or within the
// panel's last rectangle grown by kEdgeMargin. Without a pointer only keep_revealed counts. Active
// frames move last_active on, which starts the hide delay anew.
bool edge_active(EdgeRevealState& state, double now, const ui::Rect& c, std::optional<ui::Vec2> pointer,
                 bool left_edge, bool keep_revealed) {
  bool active = keep_revealed;
  if (pointer) {
    const ui::Vec2 p = *pointer;
    const bool near_edge = left_edge ? p.x <= c.min.x + kEdgeZone : p.y >= c.max.y - kEdgeZone;
    const bool inside = state.rect && p.x >= state.rect->min.x - kEdgeMargin &&
                        p.y >= state.rect->min.y - kEdgeMargin && p.x <= state.rect->max.x + kEdgeMargin;
    if (inside)
      active = keep_revealed || p.y <= state.rect->max.y + kEdgeMargin || near_edge;
    else
      active = keep_revealed || near_edge;
  }
  if (active) state.last_active = now;
  return active;
}

EdgeTarget edge_target(const EdgeRevealState& state, double now, bool auto_hide) {
  if (!auto_hide) return {true, false};
  // During the delay the panel stays up and asks for frames, so that its end is noticed without
  // any input.
  if (now - state.last_active < kEdgeHideAfter) return {true, true};
  return {false, false};
}

// The handle is a bar of 4 by 44 lying 4 to 8 from its edge: upright at the left, flat at the
// bottom.
ui::Rect edge_handle_rect(const ui::Rect& c, bool left_edge) {
  if (left_edge) {
    const ui::Vec2 centre{c.min.x + 6, c.center().y};
    return {{centre.x - 2, centre.y - 22}, {centre.x + 2, centre.y + 22}};
  }
  const ui::Vec2 centre{c.center().x, c.max.y - 6};
  return {{centre.x - 22, centre.y - 2}, {centre.x + 22, centre.y + 2}};
}

// The handle fades as the panel appears: it is full at reveal 0 and gone at 1. All four channels
// are scaled, so the colour is premultiplied; live at 0.5 gives red 110 and alpha 128.
ui::Color32 edge_handle_color(float reveal, bool live) {
  const float f = 1.0f - std::clamp(reveal, 0.0f, 1.0f);
  const auto scale = [f](int v) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::floor(float(v) * f + 0.5f)), 0, 255));
  };
  return live ? ui::Color32{scale(220), scale(38), scale(38), scale(255)}
              : ui::Color32{scale(51), scale(65), scale(85), scale(255)};
}

ParticipantsListModel participants_list_model(const session::SessionStatus& status) {
  ParticipantsListModel model;
  model.members = ordered_members(status);
  // Each member goes into exactly one of the two lists, and both keep the order of model.members.
  for (const auto& m : model.members) (is_listed_transmitting(status, m) ? model.transmitting : model.in_room).push_back(m);
  return model;
}

void draw_participants_list(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool compact) {
  const ParticipantsListModel model = participants_list_model(status);
  // Measured before the child is opened, since the child takes its size from it.
  const ui::Rect area = ui::available_rect();
  SidebarInputs in;
  in.fill = theme::palette_color_for(ctx, 0x141822);
  in.border = theme::palette_color_for(ctx, 0x252B3B);
  // The inputs hold pointers to the local model, so the panel must not keep them after this
  // function returns.
  in.members = &model.members;
  in.compact = compact;
  in.available_height = area.height();
  in.transmitting = &model.transmitting;
  in.in_room = &model.in_room;
  in.status = &status;
  ui::ChildScope child(ctx, ui::Id("participants-list"), area.size());
  members_sidebar_panel(app, ctx, in);
}

std::optional<std::uint32_t> sync_idle_limit(App& app, ui::UiContext& ctx, const session::SessionStatus& status) {
  // A reconnect that will resume the transmission counts as live, so a changed limit is sent
  // during it too.
  const bool live = status.phase == session::SessionPhase::Transmitting ||
                    (status.reconnect && status.reconnect->resume_transmission);
  if (!live) return std::nullopt;
  auto& memory = ctx.memory();
  const ui::Id minutes_id("prefs-control-idle-minutes"), sent_id("prefs-control-idle-sent");
  // The toolkit persists no 32-bit values: the persisted entry is read as 64-bit too (clamped).
  std::optional<std::uint32_t> minutes = memory.get<std::uint32_t>(minutes_id);
  if (!minutes)
    if (auto wide = memory.get<std::uint64_t>(minutes_id))
      minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(*wide, UINT32_MAX));
  const auto limit = idle_limit_to_send(minutes, status.control_idle_limit,
                                        memory.get<std::uint32_t>(sent_id));
  if (!limit) return std::nullopt;
  // Remembered so that the next call with the same setting sends nothing.
  memory.set<std::uint32_t>(sent_id, *limit);
  app.send_command(session::command::SetControlIdleLimit{*limit});
  return limit;
}

float edge_hover(EdgeRevealState& state, ui::UiContext& ctx, std::string_view id, bool left_edge, bool auto_hide,
                 bool keep_revealed) {
  const double now = ctx.time();
  // The result is not needed, because edge_target works from the last_active that this call
  // updates. It must therefore run first.
  edge_active(state, now, ctx.screen_rect(), ctx.pointer_pos(), left_edge, keep_revealed);
  const EdgeTarget target = edge_target(state, now, auto_hide);
  if (target.repaint_soon)
    ctx.request_repaint_after(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(kEdgeRepaintAfter)),
                              "edge reveal");
  return ui::animate_bool_with_time(
      ctx, ui::Id(id), target.shown,
      std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(kEdgeAnimation)));
}

void draw_edge_handle(ui::UiContext& ctx, bool left_edge, float reveal, bool live) {
  const ui::Color32 premultiplied = edge_handle_color(reveal, live);
  // A fully revealed panel leaves alpha 0, and then no handle is drawn.
  if (premultiplied.a == 0) return;
  // ImGui blends straight alpha: the same look is the unscaled colour at the faded alpha.
  const ui::Color32 straight = (live ? ui::Color32::rgb(0xDC2626) : ui::Color32::rgb(0x334155)).with_alpha(premultiplied.a);
  const ui::Rect r = edge_handle_rect(ctx.screen_rect(), left_edge);
  // The foreground list puts the handle above the windows.
  ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), straight.packed(), 2);
}

}  // namespace tavimo::app
