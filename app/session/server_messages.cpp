// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/server_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "app/session/direct_signalling.hpp"
#include "app/session/media_routes.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "app/session/web_links.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/describe.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using SM = protocol::ServerMessage;
using Result = std::expected<void, SessionError>;

// Equal heights are kept, so the result has one entry per layer: 360, 1080, 720 becomes 1080, 720,
// 360.
std::vector<std::uint32_t> layer_heights(std::span<const protocol::Layer> layers) {
  std::vector<std::uint32_t> out;
  for (const auto& l : layers) out.push_back(l.height);
  std::stable_sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::optional<std::string> watch_refusal_message(std::string_view reason) {
  if (reason == "p2p_failed") return std::string(texts::kRefusedP2p);
  if (reason == "watcher_limit") return std::string(texts::kRefusedWatcherLimit);
  return std::nullopt;
}

// The whole text must be the number. "+720" gives 720, but "720p" gives none because parsing stops
// before the end, and "4294967296" gives none because it does not fit in 32 bits.
std::optional<std::uint32_t> parse_layer_height(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty check has to come first, since front() on an empty view is undefined; a lone "+" is
  // empty by now.
  if (digits.empty() || digits.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Keeps the intersection of what the server reports and what the grants table holds. If the server
// lists keyboard and mouse and the grant covers mouse and gamepad, the player keeps only the
// mouse. A session missing from the table starts with nothing and is therefore dropped.
std::vector<protocol::Player> granted_players(const SessionState& state, std::vector<protocol::Player> players) {
  std::vector<protocol::Player> out;
  for (auto& p : players) {
    auto it = state.grants.find(p.session.value);
    protocol::ControlPermissions kept{false, false, false};
    if (it != state.grants.end()) {
      kept.keyboard = p.permissions.keyboard && it->second.keyboard;
      kept.mouse = p.permissions.mouse && it->second.mouse;
      kept.gamepad = p.permissions.gamepad && it->second.gamepad;
    }
    if (!kept.keyboard && !kept.mouse && !kept.gamepad) {
      core::log::warn("controle não concedido por este host ignorado", {{"session", p.session.value}});
      continue;
    }
    out.push_back({p.session, kept});
  }
  return out;
}

namespace {

// A stream carries the session id of the member who publishes it, so the two ids can be compared
// directly. Outside a room no stream counts as own.
bool own_stream(const SessionState& state, SessionId stream) { return state.room && state.room->own_session == stream; }

void ignored(const SM& message) { core::log::debug("mensagem ignorada", {{"other", core::capped_text(protocol::debug_text(message))}}); }

// Returns a copy, so the caller holds nothing that points into the status once the read is over.
std::optional<MemberStatus> find_member(const SessionState& state, SessionId session) {
  return state.status.read([&](const SessionStatus& s) -> std::optional<MemberStatus> {
    for (const auto& m : s.members)
      if (m.session == session) return m;
    return std::nullopt;
  });
}

// Keyboard or mouse makes a player a controller; a gamepad alone only counts as playing. The
// choice of texts, the cursor handling and the control mode all rest on this split.
bool controls(const protocol::ControlPermissions& p) { return p.keyboard || p.mouse; }

// The first match in list order wins when several players hold a keyboard or mouse.
std::optional<SessionId> controlling_player(const std::vector<protocol::Player>& players) {
  for (const auto& p : players)
    if (controls(p.permissions)) return p.session;
  return std::nullopt;
}

std::string kinds_text(const protocol::ControlPermissions& p) { return input_kinds_text(p.keyboard, p.mouse, p.gamepad); }

void on_member_joined(SessionState& state, const SM::MemberJoined& m) {
  MemberStatus member{m.name, m.device_tag, m.platform, m.version, m.session, m.guest, m.client};
  status_member_joined(state.status, std::move(member));
  state.repaint();
  state.post_line(fmt::format(fmt::runtime(texts::kMemberJoined), m.name, m.session.value));
}

void on_member_left(SessionState& state, const SM::MemberLeft& m) {
  // The label is looked up in the status, so it must be read before the member is removed from it.
  auto label = member_label(state.status, m.session);
  status_member_left(state.status, m.session);
  state.repaint();
  state.post_line(fmt::format(fmt::runtime(texts::kMemberLeft), label));
}

// Records what another member's new stream offers, announces it, and then resumes a parked watch
// if this publisher was being watched before. The own stream is left out here.
asio::awaitable<void> on_stream_started(SessionState& state, const SM::StreamStarted& m) {
  if (own_stream(state, m.stream)) co_return;
  auto heights = layer_heights(m.layers);
  auto id = m.stream.value;
  state.stream_heights[id] = heights;
  state.stream_colors[id] = m.color;
  state.stream_low_latency[id] = m.capabilities.low_latency;
  status_add_stream(state.status, id);
  state.repaint();
  std::string list;
  // Heights are listed only when there is a choice: 1080 and 720 give " (1080/720)", a single
  // layer adds nothing.
  if (heights.size() >= 2) list = fmt::format(" ({})", fmt::join(heights, "/"));
  state.post_line(fmt::format(fmt::runtime(texts::kStreamStarted), id, list, m.color.describe()));
  auto member = find_member(state, m.stream);
  if (!member) co_return;
  // A publisher who comes back may have a new session id, so the parked watch is matched by the
  // member's identity key and not by its old stream id.
  auto key = member_identity_key(*member);
  auto it = std::find_if(state.pending_watches.begin(), state.pending_watches.end(),
                         [&](const PendingWatch& p) { return p.identity_key == key; });
  if (it == state.pending_watches.end() || !state.reception) co_return;
  // The entry leaves the list before the co_await. While this coroutine is suspended other code
  // may change pending_watches, which could invalidate the iterator, and an entry left there could
  // be resumed twice.
  auto pending = std::move(*it);
  state.pending_watches.erase(it);
  // The old id must be saved before it is overwritten. The new id then goes into both the watch
  // and its status, which have to agree.
  pending.previous_stream = pending.stream;
  pending.stream = id;
  pending.status.stream = id;
  co_await state.reception->resume_watching(std::move(pending));
}

// Forgets the stream's heights and latency flag, then decides what becomes of a running watch: it
// is stopped if the publisher is still a member, and parked if the publisher is gone but can be
// recognised on return.
asio::awaitable<void> on_stream_stopped(SessionState& state, const SM::StreamStopped& m) {
  if (own_stream(state, m.stream)) co_return;
  auto id = m.stream.value;
  state.stream_heights.erase(id);
  state.stream_low_latency.erase(id);
  status_remove_stream(state.status, id);
  state.repaint();
  state.post_line(fmt::format(fmt::runtime(texts::kStreamStopped), id));
  if (!state.reception) co_return;
  // The publisher is still in the room and merely stopped sharing, so there is no return to wait
  // for and the watch ends for good.
  if (find_member(state, m.stream)) {
    co_await state.reception->stop_watching(id, false);
    co_return;
  }
  // The publisher is no longer in the member list. With an identity key the watch can be found
  // again by on_stream_started, so it is parked; without one no later stream could be matched to
  // it, and it is stopped below.
  if (auto* leg = state.reception->leg(id); leg && !leg->identity_key.empty()) {
    park_watch(state, id, texts::kLeftTheRoom);
    co_return;
  }
  if (state.reception->leg(id)) co_await state.reception->stop_watching(id, false);
}

void on_stream_watchers(SessionState& state, const SM::StreamWatchers& m) {
  status_set_stream_watchers(state.status, m.stream.value, m.watchers);
  state.repaint();
  // Every stream's watchers go into the status, but only the own stream's count is posted as a
  // line.
  if (own_stream(state, m.stream))
    state.post_line(fmt::format(fmt::runtime(texts::kWatchingMe), m.watchers.size()));
}

void on_stream_layer(SessionState& state, const SM::StreamLayer& m) {
  auto heights = layer_heights(m.available);
  // The table is updated even when the stream is not being watched. It takes a copy because the
  // leg's status receives the vector itself further down.
  state.stream_heights[m.stream.value] = heights;
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  if (!leg) return;
  // A missing or unreadable current layer clears the shown height instead of leaving the old one.
  leg->status.layer_height = parse_layer_height(m.current);
  leg->status.layer_heights = std::move(heights);
  state.hosts.publish_watching_list();
}

void on_reception_state(SessionState& state, const SM::ReceptionState& m) {
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  // The epoch and the attempt must both match the running watch. A report about an earlier attempt
  // would otherwise change the state of the current one.
  if (!leg || leg->epoch != m.epoch || leg->attempt != m.watch_attempt) return;
  if (m.state == protocol::CodecSupport::CodecUnsupported) {
    leg->status.failure_code = texts::kCodecUnsupported;
    leg->status.state.value = ViewerState::UnsupportedCodec{m.codec.name};
  } else if (std::holds_alternative<ViewerState::UnsupportedCodec>(leg->status.state.value)) {
    // Reached only when the codec was marked unsupported before and no longer is. The watch goes
    // back to connecting; a watch in any other state keeps it.
    leg->status.failure_code.reset();
    leg->status.state.value = ViewerState::Connecting{};
  }
  state.hosts.publish_watching_list();
}

void on_error(SessionState& state, const SM::Error& m) {
  using C = protocol::ErrorCode;
  if (m.code == C::WhipDisabled) {
    state.post_line(std::string(texts::kWhipDisabled));
    return;
  }
  if (m.code == C::ControlUnsupported) {
    auto now = state.clock.now();
    bool asked = state.status.read([&](const SessionStatus& s) {
      return std::any_of(s.own_control_requests.begin(), s.own_control_requests.end(), [&](const OwnControlRequest& r) {
        // The cast drops the fraction, so a request sent 9.9 seconds ago counts as 9 and still
        // matches, while one sent 10 seconds ago does not.
        return std::chrono::duration_cast<std::chrono::seconds>(now - r.sent_at).count() <= 9;
      });
    });
    core::log::info("controle recusado: o outro lado não tem controle remoto", {{"message", m.message}, {"asked", asked}});
    // The same error code can concern either side. A recent request of our own means the host
    // cannot be controlled, so the open requests are cleared; otherwise the line for the viewer's
    // side is posted.
    if (asked) {
      status_clear_own_control_requests(state.status);
      state.repaint();
      state.post_line(std::string(texts::kControlUnsupportedHost));
    } else {
      state.post_line(std::string(texts::kControlUnsupportedViewer));
    }
    return;
  }
  state.post_line(fmt::format(fmt::runtime(texts::kServerError), protocol::variant_name(m.code), m.message));
}

void on_control_requested(SessionState& state, const SM::ControlRequested& m) {
  auto label = member_label(state.status, m.session);
  status_upsert_control_request(state.status, m.session, m.kind);
  state.repaint();
  state.post_line(fmt::format(fmt::runtime(m.kind == protocol::ControlKind::Play ? texts::kAsksToPlay : texts::kAsksToControl),
                              label));
}

// The viewer's game-controller reader for `stream`; without one in this build nothing starts.
std::shared_ptr<void> start_gamepad_reader(SessionState& state, std::uint64_t stream) {
  // The returned handle is kept in the watch's control record and its release stops the reader. A
  // null handle is valid there and simply means that no reader runs.
  if (!state.start.start_gamepad_reader) {
    core::log::debug("leitor de controle do espectador indisponível nesta versão", {{"stream", stream}});
    return nullptr;
  }
  return state.start.start_gamepad_reader(stream, state.hosts.input_sender());
}

// Compares the old and new player lists by session. If A had the mouse and B joins with a gamepad
// while A gains the keyboard, B gets a "plays" line and A a "may use" line; a player whose
// permissions did not change gets none.
void post_host_lines(SessionState& state, const std::vector<protocol::Player>& players,
                     const std::vector<protocol::Player>& before) {
  auto find = [](const std::vector<protocol::Player>& list, SessionId who) {
    return std::find_if(list.begin(), list.end(), [&](const protocol::Player& p) { return p.session == who; });
  };
  for (const auto& p : players) {
    auto label = member_label(state.status, p.session);
    auto was = find(before, p.session);
    if (was == before.end()) {
      state.post_line(fmt::format(fmt::runtime(controls(p.permissions) ? texts::kControlsYourScreen : texts::kPlaysOnYourScreen),
                                  label));
    } else if (was->permissions != p.permissions) {
      state.post_line(fmt::format(fmt::runtime(texts::kMayUse), label, kinds_text(p.permissions)));
    }
  }
  for (const auto& b : before)
    if (find(players, b.session) == players.end())
      state.post_line(fmt::format(fmt::runtime(texts::kNoLongerPlays), member_label(state.status, b.session)));
  // Posted in addition to the line for each player who left, and only on the change to an empty
  // list, so repeated empty states stay silent.
  if (players.empty() && !before.empty()) state.post_line(std::string(texts::kNobodyControls));
}

// The transmission follows the own stream's players: injector, controlled-since time, cursor.
asio::awaitable<void> follow_players(SessionState& state, const std::vector<protocol::Player>& players,
                                     const std::vector<protocol::Player>& before) {
  if (!state.transmit) co_return;
  auto controller = controlling_player(players);
  if (auto* core = state.transmit->core()) {
    auto previous = controlling_player(before);
    // The time restarts only when control passes to someone else. If the same player stays first
    // in control, the earlier time is kept even when other players come or go.
    if (controller && controller != previous) core->controlled_since = state.clock.now();
    else if (!controller && previous) core->controlled_since.reset();
    co_await state.transmit->players_changed(players);
  }
  if (controller) {
    // The cursor is made visible in the capture before its reader starts; when nobody controls,
    // the reader stops before the cursor is hidden. The reader is touched only while transmitting.
    co_await state.transmit->set_capture_cursor_visible(true);
    if (state.transmit->transmitting()) state.transmit->ensure_cursor_reader();
  } else {
    if (state.transmit->transmitting()) state.transmit->stop_cursor_reader();
    co_await state.transmit->set_capture_cursor_visible(false);
  }
}

// Brings the watch's control record in line with this user's entry in the player list: created on
// the first grant, updated while it lasts, removed when the entry is gone. Nothing happens for a
// stream that is not being watched.
void follow_viewer_control(SessionState& state, const protocol::ControlState& cs,
                           const std::vector<protocol::Player>& players, bool asked) {
  auto stream = cs.stream.value;
  auto* leg = state.reception ? state.reception->leg(stream) : nullptr;
  if (!leg) return;
  std::optional<protocol::ControlPermissions> mine;
  if (state.room)
    for (const auto& p : players)
      if (p.session == state.room->own_session) mine = p.permissions;
  auto label = member_label(state.status, cs.stream);
  if (mine && !leg->control) {
    WatchControlRecord record;
    record.mode = controls(*mine) ? ControlMode::Control : ControlMode::Play;
    record.permissions = *mine;
    record.asked = asked;
    record.gamepad_reader = start_gamepad_reader(state, stream);
    // The mode is copied into the status before the record is moved into the leg.
    leg->status.control = record.mode;
    leg->control = std::move(record);
    state.hosts.publish_watching_list();
    if (controls(*mine)) state.post_line(fmt::format(fmt::runtime(asked ? texts::kYouControl : texts::kGaveYouControl), label));
    else state.post_line(fmt::format(fmt::runtime(texts::kYouPlay), label));
  } else if (mine) {
    // A running record only takes over the new permissions; its gamepad reader goes on undisturbed
    // and no line is posted.
    leg->control->permissions = *mine;
    state.hosts.publish_watching_list();
  } else if (leg->control) {
    leg->control.reset();  // stops the reader
    leg->status.control.reset();
    state.hosts.publish_watching_list();
    state.post_line(fmt::format(fmt::runtime(texts::kYouNoLongerControl), label));
  }
}

asio::awaitable<void> on_control_state(SessionState& state, const protocol::ControlState& cs) {
  auto stream = cs.stream.value;
  bool own = own_stream(state, cs.stream);
  auto players = cs.effective_players();
  // The host acts only on what it granted itself.
  if (own) players = granted_players(state, std::move(players));
  // The earlier players and the user's own requests have to be read before the new state is
  // written to the status below, because the "before" list is what later steps compare against to
  // find who joined, changed or left.
  std::vector<protocol::Player> before;
  bool asked = false;
  state.status.read([&](const SessionStatus& s) {
    for (const auto& e : s.players)
      if (e.stream == stream) before = e.players;
    for (const auto& r : s.own_control_requests)
      if (r.stream == stream) asked = true;
  });
  // The status gets the list already cut down for the own stream, so the next comparison starts
  // from the players this host accepted.
  status_set_control_state(state.status, stream, players, cs.grant);
  state.repaint();
  if (own) {
    post_host_lines(state, players, before);
    co_await follow_players(state, players, before);
  }
  follow_viewer_control(state, cs, players, asked);
}

void on_whip_token(SessionState& state, SM::WhipToken m) {
  status_set_whip_token(state.status, std::move(m.token), whip_endpoint(state.server_url), state.clock.now(),
                        m.expires_in_secs);
  state.repaint();
  state.post_line(fmt::format(fmt::runtime(texts::kWhipToken), m.expires_in_secs / 60));
}

// The short identity of a member for a watch link: device tag and client kind, else "nome:" and the name.
std::optional<std::string> watch_key(const SessionState& state, std::optional<std::uint64_t> stream) {
  // None here means that no share link was being waited for; a publisher who has left the member
  // list gives none as well.
  if (!stream) return std::nullopt;
  auto member = find_member(state, SessionId{*stream});
  if (!member) return std::nullopt;
  // Both parts are needed: a member with a device tag but no client kind falls back to the name.
  if (member->device_tag && member->client)
    return fmt::format("{}.{}", *member->device_tag, protocol::wire_name(*member->client));
  return "nome:" + member->name;
}

void on_share_token(SessionState& state, SM::ShareToken m) {
  // The request is taken and cleared in one step, so one answer uses it up. A further token finds
  // no pending stream and ends in the too-late line, as does a token arriving after the room or
  // the publisher is gone.
  auto pending = std::exchange(state.pending_share_link, std::nullopt);
  auto key = watch_key(state, pending);
  if (!state.room || !key) {
    state.post_line(std::string(texts::kShareTooLate));
    return;
  }
  status_set_share_link(state.status, share_link(state.server_url, state.room->room, m.token, *key));
  state.repaint();
}

}  // namespace

// Copies what a resume needs out of the leg, drops the leg, and stores the copy for
// on_stream_started to find by identity key. Without a leg for the stream nothing changes.
void park_watch(SessionState& state, std::uint64_t stream, std::string_view reason) {
  auto* leg = state.reception ? state.reception->leg(stream) : nullptr;
  if (!leg) return;
  PendingWatch p;
  p.status = leg->status;
  // Replaces the copied state, so the parked watch shows as waiting for its publisher while the
  // rest of its status is kept.
  p.status.state.value = ViewerState::Waiting{leg->publisher_name};
  p.identity_key = leg->identity_key;
  p.publisher_name = leg->publisher_name;
  p.began = leg->began;
  p.parked_at = state.clock.now();
  p.stream = stream;
  p.volume = leg->volume;
  p.remote_control_mode = leg->remote_control_mode;
  p.muted = leg->muted;
  // A separate copy of the name, because the closing line needs it after p has been moved into the
  // list.
  auto name = p.publisher_name;
  // From here the leg pointer must not be used; everything needed from it has been copied above.
  state.reception->drop_leg(stream);
  status_remove_watched(state.status, stream);
  state.repaint();
  state.pending_watches.push_back(std::move(p));
  state.post_line(fmt::format(fmt::runtime(texts::kParked), name, reason, kPendingWatchKept.count()));
  state.hosts.publish_watching_list();
}

// Tries the message kinds in turn. The handlers called directly here cannot fail, so only the
// direct signalling and media route branches can return an error and end the visit.
asio::awaitable<Result> handle_server_message(SessionState& state, SM message) {
  auto& kind = message.kind;
  if (auto* m = std::get_if<SM::RoomUpdated>(&kind)) {
    status_set_room_capabilities(state.status, m->capabilities.sfu, m->capabilities.whip);
    state.repaint();
    state.post_line(std::string(m->capabilities.sfu ? texts::kSfuBack : texts::kSfuGone));
  } else if (auto* m = std::get_if<SM::MemberJoined>(&kind)) {
    on_member_joined(state, *m);
  } else if (auto* m = std::get_if<SM::MemberLeft>(&kind)) {
    on_member_left(state, *m);
  } else if (auto* m = std::get_if<SM::StreamStarted>(&kind)) {
    co_await on_stream_started(state, *m);
  } else if (auto* m = std::get_if<SM::StreamStopped>(&kind)) {
    co_await on_stream_stopped(state, *m);
  } else if (auto* m = std::get_if<SM::StreamWatchers>(&kind)) {
    on_stream_watchers(state, *m);
  } else if (auto* m = std::get_if<SM::StreamLayer>(&kind)) {
    on_stream_layer(state, *m);
  } else if (auto* m = std::get_if<SM::DirectLayer>(&kind)) {
    // Another member's stream is logged as ignored; for the own stream the choice of layer has an
    // effect only while a transmission runs and is dropped silently otherwise.
    if (!own_stream(state, m->stream)) ignored(message);
    else if (state.transmit && state.transmit->transmitting()) state.transmit->select_viewer_layer(m->epoch, m->max_height);
  } else if (auto* m = std::get_if<SM::ReceptionState>(&kind)) {
    on_reception_state(state, *m);
  } else if (auto* m = std::get_if<SM::PublicationState>(&kind)) {
    // The heights first: the transmit side has no reach into the session's table.
    state.stream_heights[m->state.stream.value] = layer_heights(m->state.config.layers);
    // Heights are stored for whichever stream the message names, but only a state of the own
    // stream confirms a live change.
    if (own_stream(state, m->state.stream) && state.transmit) state.transmit->confirm_live_change(m->state);
  } else if (auto* m = std::get_if<SM::PublicationUpdateRejected>(&kind)) {
    if (state.transmit) state.transmit->apply_live_change(m->publication_id, m->request_id, m->reason);
  } else if (auto* m = std::get_if<SM::Error>(&kind)) {
    on_error(state, *m);
  } else if (auto* m = std::get_if<SM::ControlRequested>(&kind)) {
    on_control_requested(state, *m);
  } else if (auto* m = std::get_if<SM::ControlState>(&kind)) {
    co_await on_control_state(state, m->state);
  } else if (auto* m = std::get_if<SM::WhipToken>(&kind)) {
    on_whip_token(state, std::move(*m));
  } else if (auto* m = std::get_if<SM::ShareToken>(&kind)) {
    on_share_token(state, std::move(*m));
  } else if (is_direct_signalling_message(message)) {
    // The whole message may be moved here, since no pointer into its kind is used afterwards.
    co_return co_await handle_direct_signalling(state, std::move(message));
  } else if (is_media_route_message(message)) {
    co_return co_await handle_media_route_message(state, std::move(message));
  } else {
    ignored(message);
  }
  co_return Result{};
}

}  // namespace tavimo::session
