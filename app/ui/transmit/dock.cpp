/*
 * Computes the room dock and the floating bar, and carries out their buttons. room_dock_inputs
 * gathers the App's and the session's state into plain values, and room_dock_model turns these and
 * a panel rectangle into positions, texts and flags without drawing. Each button carries an action
 * number, which run_dock_action later turns into a change of App state or a session command. The
 * two layouts, idle and transmitting, share the dock's frame but fill different parts of the
 * model.
 */
#include "app/ui/transmit/dock.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/session/session_utils.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

namespace {

constexpr float kDockButton = 40, kDockGap = 4;

// The pattern is known only at run time, so fmt checks it during the call; one that does not fit
// the value throws fmt::format_error.
std::string fmt1(std::string_view pattern, const auto& value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// The result points into `status.players`, so it must not outlive that status or a change to the
// list. Null means no own session or no entry for it.
const session::StreamPlayersEntry* own_players(const session::SessionStatus& status) {
  if (!status.own_session) return nullptr;
  for (const auto& e : status.players)
    if (e.stream == status.own_session->value) return &e;
  return nullptr;
}

std::string member_name(const session::SessionStatus& status, std::uint64_t id) {
  for (const auto& m : status.members)
    if (m.session.value == id) return m.name;
  return "?";
}

bool member_listed(const session::SessionStatus& status, std::uint64_t id) {
  return std::any_of(status.members.begin(), status.members.end(), [&](const auto& m) { return m.session.value == id; });
}

// `row_y` is the row's centre line, so buttons of different heights stay aligned: a height of 44
// reaches 22 above and below it, the usual 40 reaches 20.
DockButton dock_button(float x, float w, float row_y, std::string_view icon, std::string_view tooltip,
                       DockButtonKind kind, std::uint32_t color, std::uint8_t action, float h = kDockButton) {
  DockButton b;
  b.rect = Rect::from_size({x, row_y - h / 2}, {w, h});
  b.icon = std::string(icon);
  b.tooltip = std::string(tooltip);
  b.kind = kind;
  b.color = color;
  b.action = action;
  return b;
}

}  // namespace

// Leaves 32 points of the panel free, so 400 gives at most 368; a panel narrower than 32 gives 0
// rather than a negative width.
float dock_width(float panel_width) { return std::clamp(panel_width - 32, 0.0f, kDockMaxWidth); }

// 3725 seconds give 01:02:05. A missing or negative duration counts as 0, and hours do not wrap:
// 100 hours read 100:00:00.
std::string elapsed_text(std::optional<core::Duration> elapsed) {
  const auto secs = elapsed ? std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count()) : 0;
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string live_state_text(bool reconnecting, bool media_connected) {
  // Reconnecting takes precedence, even while media still counts as connected.
  if (reconnecting) return std::string(texts::kDockReconnectingPill);
  return std::string(media_connected ? texts::kDockLive : texts::kDockStarting);
}

std::optional<std::uint64_t> control_holder(const session::SessionStatus& status) {
  if (const auto* e = own_players(status))
    for (const auto& p : e->players)
      if (p.permissions.keyboard || p.permissions.mouse) return p.session.value;
  return std::nullopt;
}

std::optional<DockBadge> control_badge(const session::SessionStatus& status) {
  const auto* entry = own_players(status);
  const std::size_t players = entry ? entry->players.size() : 0;
  const std::size_t requests = status.control_requests.size();
  // From here on at least one of the counts is above 0, and players > 0 implies that `entry` is
  // not null, which the loop below relies on.
  if (players == 0 && requests == 0) return std::nullopt;
  DockBadge b;
  if (players > 0) {
    const auto idle = status.transmission ? status.transmission->control_idle_secs : std::nullopt;
    if (control_holder(status)) {
      // Idle time matters once someone holds keyboard or mouse. From 30 seconds the badge changes:
      // 45 reads 45s, and from 60 whole minutes are shown, so 150 reads 2m.
      if (idle && *idle >= 30) {
        b.text = fmt1(texts::kBadgeIdle, *idle >= 60 ? fmt::format("{}m", *idle / 60) : fmt::format("{}s", *idle));
        b.color = 0xB45309;
      } else {
        b.text = players == 1 ? std::string(texts::kBadgeControlled) : fmt1(texts::kBadgeControlledCount, players);
        b.color = 0xD97706;
      }
    } else {
      b.text = fmt1(texts::kBadgePlaying, players);
      b.color = 0x2563EB;
    }
    b.hover = texts::kBadgePlayers;
    for (const auto& p : entry->players) {
      const auto name = member_name(status, p.session.value);
      const auto kinds = session::input_kinds_text(p.permissions.keyboard, p.permissions.mouse, p.permissions.gamepad);
      b.hover += fmt::format(fmt::runtime(texts::kBadgePlayerLine), name, kinds);
    }
  } else {
    b.text = fmt1(texts::kBadgeRequests, requests);
    b.color = 0xB45309;
  }
  // Pending requests get their own hover line beside the players' lines too, since the badge text
  // then speaks of players only.
  if (requests > 0) b.hover += fmt1(texts::kBadgeRequestsLine, requests);
  b.hover += texts::kBadgeClick;
  return b;
}

std::uint64_t own_watchers(const session::SessionStatus& status) {
  if (!status.own_session) return 0;
  for (const auto& w : status.watchers)
    if (w.stream == status.own_session->value) return w.watchers.size();
  return 0;
}

// Lays out the dock around the panel's centre. Positions on the left grow from `left`, those on
// the right are subtracted from `right`, and `mid` anchors the centre.
RoomDockModel room_dock_model(const Rect& panel, const RoomDockInputs& in) {
  RoomDockModel m;
  m.width = dock_width(panel.width());
  m.compact = m.width < kDockCompactBelow;
  const float n = m.width;
  const Vec2 c = panel.center();
  m.dock = Rect{{c.x - n / 2, c.y - kDockHeight / 2}, {c.x + n / 2, c.y + kDockHeight / 2}};
  const float left = m.dock.min.x + (m.compact ? 8 : 16);
  const float right = m.dock.max.x - (m.compact ? 8 : 16);
  const float mid = m.dock.min.x + n / 2;
  m.row_y = c.y + 12;
  const float top = m.dock.min.y;
  // Ends 90 before the right edge, which leaves a gap of 4 to the 86-wide leave link of the
  // transmitting layout. The max keeps the width from going negative in a narrow dock.
  m.room_label = Rect{{left, top + 4}, {std::max(left, right - 90), top + 28}};
  using K = DockButtonKind;
  namespace a = app::dock_action;

  if (!in.transmitting) {
    const float t_w = m.compact ? 126 : 194;
    // The full layout puts the 194-wide button at mid - 137 to mid + 57; the compact one centres
    // 126 on mid.
    const float t_x = mid - (m.compact ? 0 : 40) - t_w / 2;
    // The statistics button expands only when the buttons after it still end 4 before Transmit.
    const float after = kDockButton + kDockGap + (in.mixer_available ? kDockButton + kDockGap : 0);
    // With the mixer `after` is 88, so the test is left + 232 <= t_x - 4: a t_x of left + 240 lets
    // the button expand, left + 230 does not. Without the mixer `after` is 44.
    m.stats_expanded = !m.compact && in.stats_hot && left + 140 + kDockGap + after <= t_x - kDockGap;
    const float stats_w = m.stats_expanded ? 140 : kDockButton;
    auto stats = dock_button(left, stats_w, m.row_y, "stats", texts::kDockStats, K::Plain, 0x262A32, a::Statistics);
    if (m.stats_expanded) stats.label = texts::kDockStats;
    stats.selected = in.stats_open;
    m.buttons.push_back(stats);
    // Starts after the actual statistics width, so the next buttons move right when it expands.
    float x = left + stats_w + kDockGap;
    auto prefs = dock_button(x, kDockButton, m.row_y, "settings", texts::kDockPreferences, K::Plain, 0x262A32, a::Preferences);
    prefs.selected = in.prefs_open;
    m.buttons.push_back(prefs);
    x += kDockButton + kDockGap;
    if (in.mixer_available) {
      auto mixer = dock_button(x, kDockButton, m.row_y, "tune", texts::kDockMixer, K::Plain, 0x262A32, a::Mixer);
      mixer.selected = in.mixer_open;
      m.buttons.push_back(mixer);
    }
    auto share = dock_button(t_x, t_w, m.row_y, "share", texts::kDockTransmit, K::Accent, 0x4D8EFF, a::Share, 44);
    share.label = m.compact ? texts::kDockTransmitLabelCompact : texts::kDockTransmitLabel;
    share.enabled = in.in_room && !in.supervisor;
    m.buttons.push_back(share);
    // Two 40-wide buttons with a gap of 4 fill the last 84 points: this one ends at right - 44 and
    // the next starts at right - 40.
    auto audio = dock_button(right - 84, kDockButton, m.row_y, "speaker",
                             in.room_audio_muted ? texts::kDockRoomMuted : texts::kDockRoomOn, K::Toggle, 0x262A32,
                             a::RoomAudio);
    audio.selected = !in.room_audio_muted;
    m.buttons.push_back(audio);
    m.buttons.push_back(dock_button(right - 40, kDockButton, m.row_y, "leave", texts::kDockDisconnect, K::Accent,
                                    0x262A32, a::Leave));
    // The pill, timer, audience, badge and leave link are not set in this layout, so a reader must
    // expect them to be unset.
    return m;
  }

  m.leave_link = Rect{{right - 86, top + 4}, {right, top + 28}};
  m.pill_text = live_state_text(in.reconnecting, in.media_connected);
  // The live text gets the narrower pill; the reconnecting and starting texts get 112.
  const float pill_w = m.pill_text == texts::kDockLive ? 86 : 112;
  m.pill = Rect::from_size({left, m.row_y - 11}, {pill_w, 22});
  // The compact dock leaves out timer, audience and badge, and in it the source button follows the
  // pill directly.
  if (!m.compact) {
    m.timer = elapsed_text(in.elapsed);
    m.audience = fmt1(texts::kDockWatching, in.watchers);
    if (in.badge) m.badge = Rect::from_size({left + 282, m.row_y - 11}, {96, 22});
  }
  const float pair_w = m.compact ? 32 : kDockButton;
  float source_x = m.compact ? m.pill->max.x + 8 : mid;
  // The centre pair keeps clear of the badge.
  if (m.badge) source_x = std::max(source_x, m.badge->max.x + kDockGap);
  auto source = dock_button(source_x, pair_w, m.row_y, "source", texts::kDockSource, K::Plain, 0x262A32, a::ChangeSource);
  // Disabled while an earlier live change is pending, so a second one cannot be started from this
  // button.
  source.enabled = in.live_reconfigure && !in.live_change_pending;
  source.selected = in.dialog_open;
  m.buttons.push_back(source);
  auto shared = dock_button(source_x + pair_w + kDockGap, pair_w, m.row_y, "audio",
                            !in.has_audio ? texts::kDockNoAudio
                                          : (in.audio_muted ? texts::kDockSharedMuted : texts::kDockSharedOn),
                            K::Toggle, 0x262A32, a::TransmissionAudio);
  shared.enabled = in.has_audio && in.in_transmission;
  shared.selected = !in.audio_muted;
  m.buttons.push_back(shared);
  // The right group is placed backwards from the stop button. Its neighbours start 88 and 44
  // before stop_x, each 40 wide with a gap of 4 after it.
  const float stop_w = m.compact ? kDockButton : 112;
  const float stop_x = right - stop_w;
  auto own = dock_button(stop_x - 88, kDockButton, m.row_y, "analytics", texts::kDockOwnStats, K::Plain, 0x262A32,
                         a::TransmissionStatistics);
  own.selected = in.own_stats_open;
  m.buttons.push_back(own);
  // Present even without the mixer; the tooltip then says so, and run_dock_action opens the
  // transmit dialog instead.
  m.buttons.push_back(dock_button(stop_x - 44, kDockButton, m.row_y, "tune",
                                  in.mixer_available ? texts::kDockMixer : texts::kDockMixerUnavailable, K::Accent,
                                  0x262A32, a::TransmissionMixer));
  auto stop = dock_button(stop_x, stop_w, m.row_y, "stop", texts::kDockStop, K::Accent, 0xDC2626, a::StopTransmission);
  if (!m.compact) stop.label = texts::kDockStopLabel;
  m.buttons.push_back(stop);
  return m;
}

// `transmitting` is the caller's choice of layout, while in_transmission comes from the session's
// phase, so the two can differ.
RoomDockInputs room_dock_inputs(const app::App& app, const session::SessionStatus& status, bool transmitting) {
  RoomDockInputs in;
  in.transmitting = transmitting;
  in.mixer_available = app.mixer.available;
  in.stats_open = app.stats_sheet_open;
  in.prefs_open = app.prefs_open;
  in.mixer_open = app.mixer_host.open;
  in.dialog_open = app.transmit_dialog_open;
  // The statistics sheet is shared between feeds, so being open is not enough: it must also show
  // the own feed.
  in.own_stats_open = app.stats_sheet_open && app.room_view.stats_target == app::FeedKey::own();
  in.room_audio_muted = app.room_muted;
  in.in_room = status.phase == session::SessionPhase::InRoom;
  in.in_transmission = status.phase == session::SessionPhase::Transmitting;
  in.supervisor = status.supervisor;
  in.reconnecting = status.reconnect.has_value();
  in.media_connected = status.media_connected;
  in.has_audio = status.audio_enabled;
  in.audio_muted = status.audio_muted;
  in.live_reconfigure = status.live_reconfigure;
  in.live_change_pending = status.live_change_pending;
  if (app.transmit_started_at) in.elapsed = app.clock().now() - *app.transmit_started_at;
  in.watchers = own_watchers(status);
  in.badge = control_badge(status);
  return in;
}

std::optional<Rect> floating_bar_rect(const Rect& window, float width, float visible) {
  if (visible <= 0.001f) return std::nullopt;
  // The bar slides up from below the window. At 0.5 the drop is 39 and the bottom lies 27 below
  // the window's edge; at 1 it rests 12 above it. Near 0 the drop approaches 78, which puts even
  // the top edge outside.
  const float drop = visible < 1 ? (1 - visible) * 78 : 0;
  const float x = window.center().x - width / 2;
  const float bottom = window.max.y - 12 + drop;
  return Rect{{x, bottom - 54}, {x + width, bottom}};
}

std::string floating_pill_hover(const session::SessionStatus& status, std::optional<core::Duration> elapsed) {
  const auto state = live_state_text(status.reconnect.has_value(), status.media_connected);
  const auto time = elapsed_text(elapsed);
  const auto watchers = own_watchers(status);
  std::string holder;
  // The listing check leaves the holder out of the text when the name is unknown, where
  // member_name would give a question mark.
  if (const auto h = control_holder(status); h && member_listed(status, *h))
    holder = fmt1(texts::kPillHolder, member_name(status, *h));
  return fmt::format(fmt::runtime(texts::kPillHover), state, time, watchers, holder);
}

// Gives the floating bar's buttons the kind and lit state that fit their action. Actions without a
// case here get the accent look, unlit.
FloatingButtonLook floating_button_look(std::uint8_t action, const RoomDockInputs& in) {
  namespace a = app::dock_action;
  using K = DockButtonKind;
  switch (action) {
    case a::Statistics: return {K::Plain, in.stats_open};
    case a::Preferences: return {K::Plain, in.prefs_open};
    case a::Mixer: return {K::Plain, in.mixer_open};
    case a::RoomAudio: return {K::Toggle, !in.room_audio_muted};
    case a::ChangeSource: return {K::Plain, in.dialog_open};
    case a::TransmissionAudio: return {K::Toggle, in.has_audio && !in.audio_muted};
    case a::TransmissionStatistics: return {K::Plain, in.own_stats_open};
    // Follows run_dock_action: without the mixer this button opens the dialog, so the dialog's
    // state lights it.
    case a::TransmissionMixer: return {K::Plain, in.mixer_available ? in.mixer_open : in.dialog_open};
    default: return {K::Accent, false};
  }
}

float grow_step(float g, bool hovered, bool enabled, float dt) {
  const float target = hovered && enabled ? 1.0f : 0.0f;
  const float step = std::max(dt, 0.0f) / 0.12f;
  return g < target ? std::min(target, g + step) : std::max(target, g - step);
}

// At g = 1 a 40-point button becomes 51.2 wide and high, and its centre rises by 4. At g = 0 the
// rectangle is unchanged.
Rect grown_rect(const Rect& r, float g) {
  const float s = 1 + 0.28f * g;
  const Vec2 c = r.center();
  const float hw = r.width() * s / 2, hh = r.height() * s / 2;
  return Rect{{c.x - hw, c.y - 4 * g - hh}, {c.x + hw, c.y - 4 * g + hh}};
}

void run_dock_action(app::App& app, UiContext& ui, const session::SessionStatus& status, std::uint8_t action,
                     Id opener) {
  namespace a = app::dock_action;
  // Actions that can open the transmit dialog, or the mixer from a transmission, store the pressed
  // button's id under kTransmitOpenerKey first.
  const auto remember = [&] { ui.memory().set(kTransmitOpenerKey, opener); };
  switch (action) {
    case a::Statistics: app.stats_sheet_open = !app.stats_sheet_open; break;
    case a::Preferences: app.prefs_open = true; break;
    case a::Mixer: app.mixer_host.open = true; break;
    case a::Share:
    case a::ChangeSource:
      remember();
      app.transmit_dialog_open = true;
      break;
    case a::RoomAudio: app.toggle_room_audio(status); break;
    case a::Leave: app.send_command(session::command::Leave{}); break;
    case a::TransmissionAudio: {
      // Derived from the status, not from the preset. Two presses against the same status
      // therefore ask for the same value instead of cancelling out. The preset's mixer is set
      // alongside, so both carry the same choice.
      const bool muted = !status.audio_muted;
      app.user_settings.preset.mixer.muted = muted;
      app.send_command(session::command::SetTransmitMuted{muted});
      break;
    }
    // Retargets the sheet and opens it. Unlike Statistics it does not toggle, so pressing it with
    // the sheet open on another feed switches to the own one.
    case a::TransmissionStatistics:
      app.room_view.stats_target = app::FeedKey::own();
      app.stats_sheet_open = true;
      break;
    case a::TransmissionMixer:
      remember();
      if (app.mixer.available)
        app.mixer_host.open = true;
      else
        app.transmit_dialog_open = true;
      break;
    case a::StopTransmission: app.send_command(session::command::StopTransmission{}); break;
    default: break;
  }
}

}  // namespace tavimo::ui::transmit
