/*
 * Turns a status snapshot into what the sidebar shows and sends. Members are sorted first, then
 * each becomes a ParticipantRow whose flags decide which menu entries and icon buttons exist; a
 * chosen entry or button yields a RowAction, which row_command turns into a session command. The
 * row is a plain copy, while command building goes back to the status for the user's own session
 * id. Nothing is kept between calls, so pending and active states change only when a later
 * snapshot reports them.
 */
#include "app/ui/participants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/session/session_utils.hpp"
#include "app/settings/settings.hpp"
#include "app/theme/access_info.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/text_case.hpp"
#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "core/version.hpp"
#include "platform/identity.hpp"

namespace tavimo::app {

namespace {

namespace t = ui_texts;
using session::MemberStatus;
using session::SessionPhase;
using session::SessionStatus;

// False for all members while own_session is unset, so no row counts as the user's own until the
// session id is known.
bool row_is_own(const SessionStatus& s, const MemberStatus& m) { return s.own_session && *s.own_session == m.session; }
bool status_in_room(const SessionStatus& s) { return s.phase == SessionPhase::InRoom || s.phase == SessionPhase::Transmitting; }

// The user's own row also counts as live from the phase alone, even when its id is not in the
// streams list.
bool listed_as_live(const SessionStatus& s, const MemberStatus& m) {
  if (std::find(s.streams.begin(), s.streams.end(), m.session.value) != s.streams.end()) return true;
  return row_is_own(s, m) && s.phase == SessionPhase::Transmitting;
}

// The result points into the snapshot's own vector, so it must not outlive `s` or survive a change
// to its players.
const session::StreamPlayersEntry* players_of(const SessionStatus& s, std::uint64_t stream) {
  auto it = std::find_if(s.players.begin(), s.players.end(), [&](const auto& e) { return e.stream == stream; });
  return it == s.players.end() ? nullptr : &*it;
}

// Accepts null so that it can be chained directly onto players_of, where a stream without an entry
// simply means no player.
const protocol::Player* player_in(const session::StreamPlayersEntry* entry, protocol::SessionId who) {
  if (!entry) return nullptr;
  auto it = std::find_if(entry->players.begin(), entry->players.end(), [&](const auto& p) { return p.session == who; });
  return it == entry->players.end() ? nullptr : &*it;
}

std::string stream_line(std::uint32_t height, float fps, std::string_view codec) {
  return fmt::format(fmt::runtime(t::kStreamLine), height, fps, codec);
}

ui::Color32 participant_code_color(const theme::Palette& p, std::uint32_t code) { return theme::palette_color(p, code); }

}  // namespace

// Tuples compare left to right and 0 sorts before 1, so each flag is inverted to put true first.
// With the user as idle session 7, a live member 9 and an idle member 3, the order is 9, 7, 3.
bool participant_before(const SessionStatus& status, const MemberStatus& a, const MemberStatus& b) {
  auto key = [&](const MemberStatus& m) {
    return std::make_tuple(listed_as_live(status, m) ? 0 : 1, row_is_own(status, m) ? 0 : 1, m.session.value);
  };
  return key(a) < key(b);
}

std::vector<MemberStatus> ordered_members(const SessionStatus& status) {
  std::vector<MemberStatus> out = status.members;
  std::stable_sort(out.begin(), out.end(),
                   [&](const MemberStatus& a, const MemberStatus& b) { return participant_before(status, a, b); });
  return out;
}

bool is_listed_transmitting(const SessionStatus& status, const MemberStatus& member) { return listed_as_live(status, member); }

// `live` comes from the caller and is not checked here against the streams list; it gates the
// user's own stream line and can_request.
ParticipantRow participant_row(const SessionStatus& s, const MemberStatus& m, bool live, bool own_starting) {
  ParticipantRow row;
  row.name = m.name;
  row.session_id = m.session.value;
  row.client_kind = m.client ? static_cast<std::uint8_t>(*m.client) : 255;
  row.is_self = row_is_own(s, m);
  row.guest = m.guest;
  row.live = live;
  const std::uint64_t stream = m.session.value;
  // The iterator is read again below for the stream line, but only behind row.watching, which
  // guarantees that it is not the end.
  auto watched = std::find_if(s.watching.begin(), s.watching.end(), [&](const auto& w) { return w.stream == stream; });
  row.watching = watched != s.watching.end();

  if (status_in_room(s) && live && row.is_self) {
    std::string codec = s.transmission ? s.transmission->codec : std::string(t::kNoCodec);
    // The starting state wins over any figures still in the snapshot; after that, a missing
    // transmission or a height of 0 gives the codec-only text.
    if (own_starting) row.metadata = t::kStartingCapture;
    else if (s.transmission && s.transmission->height > 0) row.metadata = stream_line(s.transmission->height, s.fps, codec);
    else row.metadata = fmt::format(fmt::runtime(t::kCodecStarting), codec);
  } else if (row.watching && watched->height != 0) {
    row.metadata = stream_line(watched->height, watched->decoded_fps, watched->codec.value_or(t::kNoCodec));
  }

  if (row.is_self && status_in_room(s)) row.platform_label = std::string(platform::platform_display_name()) + " " + core::kVersion;
  else row.platform_label = session::member_platform_label(m);

  auto same_name = std::count_if(s.members.begin(), s.members.end(), [&](const auto& o) { return o.name == m.name; });
  // The tag only tells namesakes apart. The count includes the member's own entry in the list,
  // hence the threshold of 2.
  if (same_name >= 2 && m.device_tag) row.device_tag = m.device_tag;

  if (status_in_room(s) && s.own_session) {
    // Control is read from the player list of this member's stream: the user controls it if their
    // own session is listed there. Keyboard or mouse permission makes it full control; a player
    // with neither has play only.
    if (const protocol::Player* p = player_in(players_of(s, stream), *s.own_session)) {
      row.controlling = true;
      row.full_control = p->permissions.keyboard || p->permissions.mouse;
    }
    // The same lookup in the other direction: this member among the players of the user's own
    // stream.
    row.controls_me = player_in(players_of(s, s.own_session->value), m.session) != nullptr;
    auto w = std::find_if(s.watchers.begin(), s.watchers.end(), [&](const auto& e) { return e.stream == s.own_session->value; });
    row.watching_me = !row.is_self && w != s.watchers.end() &&
                      std::find(w->watchers.begin(), w->watchers.end(), m.session) != w->watchers.end();
  }
  auto pending = std::find_if(s.own_control_requests.begin(), s.own_control_requests.end(),
                              [&](const auto& r) { return r.stream == stream; });
  // The first request for this stream decides; without one, pending_request keeps its default of
  // 2.
  if (pending != s.own_control_requests.end()) row.pending_request = pending->kind == protocol::ControlKind::Play ? 1 : 0;

  row.can_request = live && s.remote_control && !s.guest && !row.is_self;
  // Relies on watching_me, set above only while in a room, so this line must stay after that
  // block.
  row.can_grant = row.watching_me && s.phase == SessionPhase::Transmitting && !m.guest;
  return row;
}

std::optional<session::SessionCommand> row_command(RowAction action, const ParticipantRow& row,
                                                   const SessionStatus& status, const settings::Settings& settings) {
  namespace c = session::command;
  if (row.is_self) return std::nullopt;
  const std::uint64_t stream = row.session_id;
  const protocol::SessionId member{row.session_id};
  switch (action) {
    case RowAction::Watch: return c::Watch{stream, settings.low_latency_watch};
    case RowAction::StopWatching: return c::StopWatching{stream};
    case RowAction::CopyObsLink: return c::RequestShareLink{stream};
    case RowAction::RequestControl: return c::RequestControl{stream, protocol::ControlKind::Control};
    case RowAction::RequestPlay: return c::RequestControl{stream, protocol::ControlKind::Play};
    // RevokeControl serves both directions: no member plus their stream gives up the user's own
    // control, while RevokeControl below names the member and the user's own stream.
    case RowAction::ReleaseControl: return c::RevokeControl{std::nullopt, stream};
    case RowAction::GrantControl: return c::GrantControl{member, protocol::ControlPermissions{true, true, true}};
    case RowAction::GrantPlay: return c::GrantControl{member, protocol::ControlPermissions{false, false, true}};
    case RowAction::RevokeControl:
      if (!status.own_session) return std::nullopt;
      return c::RevokeControl{member, status.own_session->value};
  }
  return std::nullopt;
}

void send_row_action(App& app, RowAction action, const ParticipantRow& row, const SessionStatus& status) {
  if (auto command = row_command(action, row, status, app.settings())) app.send_command(std::move(*command));
}

// The compact rail gets watch and control entries here, whereas the expanded row offers at most
// the link entry.
std::vector<MenuEntry> participant_menu_entries(const ParticipantRow& row, bool compact) {
  std::vector<MenuEntry> out;
  if (row.is_self) return out;
  if (row.live) {
    out.push_back({t::kObsLink, t::kObsLinkTip, RowAction::CopyObsLink});
    if (compact) {
      if (row.watching) out.push_back({t::kMenuStopWatching, {}, RowAction::StopWatching});
      else out.push_back({t::kMenuWatch, {}, RowAction::Watch});
    }
  }
  if (!compact) return out;
  // Holding control hides the request entries even if can_request is set, so release and request
  // never appear together.
  if (row.controlling) {
    out.push_back({t::kMenuRelease, {}, RowAction::ReleaseControl});
  } else if (row.can_request) {
    // A pending request only adds the suffix; the entry stays and still carries its action.
    out.push_back({std::string(t::kMenuRequestControl) + (row.pending_request == 0 ? t::kMenuSent : ""),
                   t::kMenuRequestControlTip, RowAction::RequestControl});
    out.push_back({std::string(t::kMenuRequestPlay) + (row.pending_request == 1 ? t::kMenuSent : ""),
                   t::kMenuRequestPlayTip, RowAction::RequestPlay});
  }
  if (row.controls_me) {
    out.push_back({t::kMenuRevoke, {}, RowAction::RevokeControl});
  } else if (row.can_grant) {
    out.push_back({t::kMenuGrantControl, {}, RowAction::GrantControl});
    out.push_back({t::kMenuGrantPlay, t::kMenuGrantPlayTip, RowAction::GrantPlay});
  }
  return out;
}

std::vector<RowButton> row_buttons(const ParticipantRow& row) {
  std::vector<RowButton> out;
  if (!row.live || row.is_self) return out;
  out.push_back({0, row.watching, false});
  if (row.controlling || row.can_request) {
    // Play and full control are never both active, since full_control picks one of them.
    out.push_back({1, row.controlling && !row.full_control, row.pending_request == 1});
    out.push_back({2, row.controlling && row.full_control, row.pending_request == 0});
  }
  return out;
}

// Alpha is taken from `c` alone. For example, channel 24 mixed with 148 at t = 0.24 gives 35.52 +
// 18.24 = 53.76, stored as 54.
ui::Color32 mix_colors(ui::Color32 c, ui::Color32 g, float t) {
  auto ch = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(t * b + (1 - t) * a), 0l, 255l));
  };
  return {ch(c.r, g.r), ch(c.g, g.g), ch(c.b, g.b), c.a};
}

// The base colours follow a priority: active, pending, hovered, then idle. The tint is applied
// afterwards, so active and pending buttons still react to the pointer.
RowButtonColors row_button_colors(const theme::Palette& p, const RowButton& b, bool hovered, bool pressed) {
  std::uint32_t fill, border, glyph;
  if (b.active && b.index == 0) std::tie(fill, border, glyph) = std::make_tuple(0x172E2E, 0x34D399, 0x34D399);
  else if (b.active) std::tie(fill, border, glyph) = std::make_tuple(0x1C3354, 0x93C5FD, 0x93C5FD);
  else if (b.pending) std::tie(fill, border, glyph) = std::make_tuple(0x2A2414, 0x715024, 0xFBBF24);
  else if (hovered) std::tie(fill, border, glyph) = std::make_tuple(0x222C3F, 0x334155, 0xE2E8F0);
  else std::tie(fill, border, glyph) = std::make_tuple(0x181D28, 0x252B3B, 0x94A3B8);
  RowButtonColors out{participant_code_color(p, fill), participant_code_color(p, border), participant_code_color(p, glyph)};
  // A press replaces the hover tint rather than adding to it, and the border takes the glyph
  // colour only while the pointer is over the button.
  if (pressed) {
    out.fill = mix_colors(out.fill, out.glyph, 0.24f);
    if (hovered) out.border = out.glyph;
  } else if (hovered) {
    out.fill = mix_colors(out.fill, out.glyph, 0.14f);
    out.border = out.glyph;
  }
  return out;
}

std::string_view row_button_tooltip(const RowButton& b) {
  auto mode = b.index == 0 ? theme::RequestMode::Watch : b.index == 1 ? theme::RequestMode::Play : theme::RequestMode::Control;
  return theme::watch_request_label(mode, b.active, b.pending);
}

// `pending` is not consulted, so clicking a pending button sends the request again. Either active
// control button releases control, whichever kind is held.
RowAction row_button_action(const RowButton& b) {
  if (b.index == 0) return b.active ? RowAction::StopWatching : RowAction::Watch;
  if (b.active) return RowAction::ReleaseControl;
  return b.index == 1 ? RowAction::RequestPlay : RowAction::RequestControl;
}

bool footer_connected(const SessionStatus& status) { return status_in_room(status); }

std::string footer_figure(const SessionStatus& status) {
  // Streams without a measurement are skipped: 20, none and 45 give 45. If none has one, the
  // placeholder text is returned.
  std::optional<float> worst;
  for (const auto& w : status.watching)
    if (w.rtt_ms && (!worst || *w.rtt_ms > *worst)) worst = w.rtt_ms;
  if (!worst) return t::kFooterNoFigure;
  return fmt::format(fmt::runtime(t::kFooterFigure), *worst);
}

std::string footer_status_text(const SessionStatus& status) {
  // A route text wins even while not connected; the phase decides only when there is none.
  if (status.route_text) return *status.route_text;
  return footer_connected(status) ? t::kFooterSfu : t::kFooterConnecting;
}

std::string avatar_initial(std::string_view name) {
  if (name.empty()) return t::kEmptyInitial;
  auto lead = static_cast<unsigned char>(name[0]);
  // The UTF-8 lead byte gives the character's length, so a name starting with 0xC3 yields two
  // bytes. Bytes that cannot start a character count as one.
  std::size_t len = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
  return theme::upper_full(name.substr(0, std::min(len, name.size())));
}

}  // namespace tavimo::app
