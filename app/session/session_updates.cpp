/*
 * Turns session events into edits of the status record: each `status_` function that changes it
 * hands a lambda to the writer's `update` and makes its changes to the record in that one call.
 * `status_joined` sorts the member, watcher and player lists by id, and the later edits insert by
 * binary search, so that order must hold after every change. The functions for connecting,
 * joining, transmitting, reconnecting and leaving also move the phase and clear what the new phase
 * must not inherit. The `mixer_cell_` functions at the end edit a separate cell that holds the
 * desired mixer settings.
 */
#include "app/session/session_updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/session/texts.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace {

// Keeps the remaining entries in their order, so a sorted list is still sorted afterwards.
template <class List, class Pred>
void remove_where(List& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// Into its place in the list kept by session id, replacing the entry of the same session: one message
// from the server must cost neither a sort nor a scan of the whole list.
void upsert_member(std::vector<MemberStatus>& members, MemberStatus member) {
  // Needs the list already sorted by session. With members 2, 5 and 9, a member 7 goes in before
  // 9, while a second 5 overwrites the first.
  auto at = std::lower_bound(members.begin(), members.end(), member.session,
                             [](const MemberStatus& m, SessionId id) { return m.session < id; });
  if (at != members.end() && at->session == member.session) *at = std::move(member);
  else members.insert(at, std::move(member));
}

// Puts the entry at its place by stream number: with entries for 3 and 8, one for 5 lands between
// them. It does not replace an equal stream, so callers first remove the old entry to keep one per
// stream.
template <class List, class Entry>
void insert_by_stream(List& list, Entry entry) {
  auto at = std::upper_bound(list.begin(), list.end(), entry.stream,
                             [](std::uint64_t stream, const auto& e) { return stream < e.stream; });
  list.insert(at, std::move(entry));
}

std::string_view route_mode_name(protocol::RouteMode mode) {
  switch (mode) {
    case protocol::RouteMode::Pending: return texts::kRoutePending;
    case protocol::RouteMode::P2p: return texts::kRouteP2p;
    case protocol::RouteMode::Sfu: return texts::kRouteSfu;
  }
  // Reached only by a value outside the enumerators, which then reads as pending.
  return texts::kRoutePending;
}

std::string epoch_line(std::string_view mode, std::uint64_t epoch) {
  // `fmt::runtime` puts off the check of the format to run time: a text whose placeholders do not
  // fit these arguments throws here and does not fail the build.
  return fmt::format(fmt::runtime(texts::kRouteEpoch), mode, epoch);
}

std::string viewers_line(std::size_t viewers) { return fmt::format(fmt::runtime(texts::kRouteDirectViewers), viewers); }

// Tells whether `who` is among the players of the given stream; pruning uses it to recognise a
// control request that has been granted.
bool lists_player(const SessionStatus& s, std::uint64_t stream, SessionId who) {
  for (const auto& entry : s.players) {
    if (entry.stream != stream) continue;
    for (const auto& p : entry.players)
      if (p.session == who) return true;
  }
  return false;
}

// Whole seconds from `from` to `to`, 0 when `from` is the later one.
std::int64_t whole_seconds_between(core::Instant from, core::Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

// `session_task` calls this once, before its first command; `status_reset_for_connect` carries the
// value over.
void status_set_control_idle(StatusWriter& w, core::Duration limit) {
  w.update([&](SessionStatus& s) { s.control_idle_limit = limit; });
}

void status_member_joined(StatusWriter& w, MemberStatus member) {
  w.update([&](SessionStatus& s) {
    upsert_member(s.members, std::move(member));
  });
}

// The departing session's stream has the session id as its number, so that stream's watcher entry
// goes along with the member and its control request. The stream itself and its players are not
// touched here; `status_remove_stream` drops those.
void status_member_left(StatusWriter& w, SessionId session) {
  w.update([&](SessionStatus& s) {
    remove_where(s.members, [&](const MemberStatus& m) { return m.session == session; });
    remove_where(s.watchers, [&](const StreamWatchersEntry& e) { return e.stream == session.value; });
    remove_where(s.control_requests, [&](const ControlRequestEntry& e) { return e.session == session; });
  });
}

// A stream already listed is not added again. New ones go to the end, so this list keeps the order
// of arrival, unlike the lists sorted by id.
void status_add_stream(StatusWriter& w, std::uint64_t stream) {
  w.update([&](SessionStatus& s) {
    if (std::find(s.streams.begin(), s.streams.end(), stream) == s.streams.end()) s.streams.push_back(stream);
  });
}

// Watchers and players go with the stream. An own control request for it stays until it is
// dropped, cleared or pruned.
void status_remove_stream(StatusWriter& w, std::uint64_t stream) {
  w.update([&](SessionStatus& s) {
    remove_where(s.streams, [&](std::uint64_t id) { return id == stream; });
    remove_where(s.watchers, [&](const StreamWatchersEntry& e) { return e.stream == stream; });
    remove_where(s.players, [&](const StreamPlayersEntry& e) { return e.stream == stream; });
  });
}

void status_set_stream_watchers(StatusWriter& w, std::uint64_t stream, std::vector<SessionId> watchers) {
  w.update([&](SessionStatus& s) {
    remove_where(s.watchers, [&](const StreamWatchersEntry& e) { return e.stream == stream; });
    // No watchers means no entry at all, so a reader does not meet an entry with an empty list.
    if (watchers.empty()) return;
    insert_by_stream(s.watchers, StreamWatchersEntry{stream, std::move(watchers)});
  });
}

void status_set_room_capabilities(StatusWriter& w, bool sfu, bool whip) {
  w.update([&](SessionStatus& s) {
    s.sfu_available = sfu;
    s.whip_available = whip;
  });
}

// One request per session: asking again changes the kind and keeps the session's place in the
// list, while a new one goes to the end.
void status_upsert_control_request(StatusWriter& w, SessionId session, protocol::ControlKind kind) {
  w.update([&](SessionStatus& s) {
    for (auto& e : s.control_requests) {
      if (e.session == session) {
        e.kind = kind;
        return;
      }
    }
    s.control_requests.push_back({session, kind});
  });
}

void status_remove_control_request(StatusWriter& w, SessionId session) {
  w.update([&](SessionStatus& s) {
    remove_where(s.control_requests, [&](const ControlRequestEntry& e) { return e.session == session; });
  });
}

// Replaces the player list of one stream. A session in the new list has had its request answered,
// so its pending request is removed, and if it is this session, so is its own request for that
// stream. Requests from sessions not listed stay.
void status_set_control_state(StatusWriter& w, std::uint64_t stream, std::vector<protocol::Player> players,
                              std::uint64_t grant) {
  w.update([&](SessionStatus& s) {
    remove_where(s.players, [&](const StreamPlayersEntry& e) { return e.stream == stream; });
    auto listed = [&](SessionId who) {
      return std::any_of(players.begin(), players.end(), [&](const protocol::Player& p) { return p.session == who; });
    };
    remove_where(s.control_requests, [&](const ControlRequestEntry& e) { return listed(e.session); });
    if (s.own_session && listed(*s.own_session))
      remove_where(s.own_control_requests, [&](const OwnControlRequest& r) { return r.stream == stream; });
    // `players` is moved only now, after the last use of `listed`, which reads it by reference. An
    // empty list stores no entry, and the grant number is then not kept.
    if (!players.empty()) {
      insert_by_stream(s.players, StreamPlayersEntry{std::move(players), stream, grant});
    }
  });
}

// Asking again for the same stream replaces the earlier request and restarts the age that pruning
// measures.
void status_add_own_control_request(StatusWriter& w, std::uint64_t stream, protocol::ControlKind kind,
                                    core::Instant now) {
  w.update([&](SessionStatus& s) {
    remove_where(s.own_control_requests, [&](const OwnControlRequest& r) { return r.stream == stream; });
    s.own_control_requests.push_back({now, stream, kind});
  });
}

void status_drop_own_control_request(StatusWriter& w, std::uint64_t stream) {
  w.update([&](SessionStatus& s) {
    remove_where(s.own_control_requests, [&](const OwnControlRequest& r) { return r.stream == stream; });
  });
}

void status_clear_own_control_requests(StatusWriter& w) {
  w.update([](SessionStatus& s) { s.own_control_requests.clear(); });
}

// Drops an own request for any one of three reasons: it was granted, its stream is no longer
// watched, or it is 60 seconds old.
void status_prune_own_control_requests(StatusWriter& w, core::Instant now, const std::vector<std::uint64_t>& watched) {
  w.update([&](SessionStatus& s) {
    remove_where(s.own_control_requests, [&](const OwnControlRequest& r) {
      // Without an own session id nothing can count as granted; the other two tests still apply.
      bool granted = s.own_session && lists_player(s, r.stream, *s.own_session);
      bool still_watched = std::find(watched.begin(), watched.end(), r.stream) != watched.end();
      // Fractions are cut off: a request sent 59.9 s ago counts as 59 and stays, one sent 60 s ago
      // goes. A send time later than `now` counts as 0 and so as fresh.
      bool fresh = whole_seconds_between(r.sent_at, now) < 60;
      return granted || !still_watched || !fresh;
    });
  });
}

// Only a direct route with two or more viewers shows the viewer count; otherwise the line names
// the mode and the epoch. P2p with 3 viewers gives the count, P2p with 1 gives mode and epoch, and
// Sfu with 3 gives mode and epoch as well.
void status_set_route_text(StatusWriter& w, protocol::RouteMode mode, std::uint64_t epoch, std::size_t direct_viewers) {
  auto line = mode == protocol::RouteMode::P2p && direct_viewers > 1 ? viewers_line(direct_viewers)
                                                                     : epoch_line(route_mode_name(mode), epoch);
  w.update([&](SessionStatus& s) { s.route_text = std::move(line); });
}

// The same choice of line for a route already known to be direct: 0 or 1 viewers show the epoch, 2
// or more the count.
void update_route_status(StatusWriter& w, std::uint64_t epoch, std::size_t direct_viewers) {
  auto line = direct_viewers < 2 ? epoch_line(texts::kRouteP2p, epoch) : viewers_line(direct_viewers);
  w.update([&](SessionStatus& s) { s.route_text = std::move(line); });
}

void status_set_whip_token(StatusWriter& w, std::string token, std::string endpoint, core::Instant now,
                           std::uint64_t expires_in_secs) {
  // now + expires_in_secs, saturating at the largest instant.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(core::Instant::max() - now).count();
  // `room` is the number of whole seconds left before the largest instant, and a lifetime that
  // reaches it is clamped because the sum could overflow. With 100 seconds of room, 100 gives the
  // largest instant and 99 gives now plus 99 s. The signed cast is reached only for values below
  // `room`, so it cannot wrap.
  core::Instant expires = static_cast<std::uint64_t>(room) <= expires_in_secs
                              ? core::Instant::max()
                              : now + std::chrono::seconds(static_cast<std::int64_t>(expires_in_secs));
  w.update([&](SessionStatus& s) { s.whip_token = WhipTokenStatus{std::move(token), std::move(endpoint), expires}; });
}

void status_set_share_link(StatusWriter& w, std::string link) {
  w.update([&](SessionStatus& s) {
    // Worked out before the link is stored, while `share_link` still tells whether there was one.
    // The first link gets 1 and each later one the next number, so setting the same text again
    // still shows as a change.
    s.share_link_serial = s.share_link ? s.share_link_serial + 1 : 1;
    s.share_link = std::move(link);
  });
}

// Takes over the server's picture of the room and discards what was gathered before it: control
// requests in both directions and any reconnect in progress. It is also the way out of the
// reconnecting phase.
void status_joined(StatusWriter& w, JoinedStatus j) {
  w.update([&](SessionStatus& s) {
    s.own_session = j.own_session;
    s.own_name = std::move(j.name);
    s.streams = std::move(j.streams);
    s.members = std::move(j.members);
    s.watchers = std::move(j.watchers);
    s.players = std::move(j.players);
    // Kept in order from here on, each later change inserting in place.
    std::stable_sort(s.members.begin(), s.members.end(),
                     [](const MemberStatus& a, const MemberStatus& b) { return a.session < b.session; });
    std::stable_sort(s.watchers.begin(), s.watchers.end(), [](auto& a, auto& b) { return a.stream < b.stream; });
    std::stable_sort(s.players.begin(), s.players.end(), [](auto& a, auto& b) { return a.stream < b.stream; });
    s.control_requests.clear();
    s.own_control_requests.clear();
    s.reconnect.reset();
    s.live_reconfigure = j.live_reconfigure;
    s.reception_updates = j.reception_updates;
    s.remote_control = j.remote_control;
    s.direct_mesh = j.direct_mesh;
    s.direct_layers = j.direct_layers;
    s.media_report = j.media_report;
    s.guest = j.guest;
    s.supervisor = j.supervisor;
    s.capabilities_known = j.capabilities.has_value();
    // Without announced capabilities both services are assumed present unless the room is direct
    // only; `capabilities_known` tells an assumption from an announcement. No capabilities and
    // `direct_only` false gives both true with `capabilities_known` false.
    s.sfu_available = j.capabilities ? j.capabilities->sfu : !j.direct_only;
    s.whip_available = j.capabilities ? j.capabilities->whip : !j.direct_only;
    s.phase = SessionPhase::InRoom;
  });
}

// Starts from a default status and carries over only the fields named here. A field added to
// `SessionStatus` is therefore reset on every connect unless it gets a line of its own.
void status_reset_for_connect(StatusWriter& w) {
  w.update([](SessionStatus& s) {
    SessionStatus fresh;
    fresh.log = std::move(s.log);
    // Goes together with the log: the count includes lines the log has already dropped, so it
    // cannot be worked out again from the log's size.
    fresh.lines_posted = s.lines_posted;
    // The session still enforces the limit it published at start; a reset does not hide it.
    fresh.control_idle_limit = s.control_idle_limit;
    fresh.phase = SessionPhase::Connecting;
    s = std::move(fresh);
  });
}

// Clears what the lost connection had established, its own session id included, but leaves the
// member list, which `status_joined` replaces. The watch list comes from the caller, so watched
// streams can stay visible during the retries.
void status_reconnect_started(StatusWriter& w, std::string reason, bool resume_transmission,
                              std::vector<WatchedStream> watching) {
  w.update([&](SessionStatus& s) {
    s.phase = SessionPhase::Reconnecting;
    // Begins at attempt 1 with no time set for a next try; `status_reconnect_progress` fills both
    // in later.
    s.reconnect = ReconnectStatus{std::move(reason), std::nullopt, 1, resume_transmission};
    s.own_session.reset();
    s.streams.clear();
    s.watchers.clear();
    s.control_requests.clear();
    s.players.clear();
    s.layers.clear();
    s.route_text.reset();
    s.whip_token.reset();
    s.uplink.reset();
    s.audio_level.reset();
    s.media_connected = false;
    s.audio_enabled = false;
    s.audio_requested = false;
    s.watching = std::move(watching);
  });
}

void status_reconnect_progress(StatusWriter& w, std::uint32_t attempt, std::optional<core::Instant> next_try,
                               bool resume_transmission, std::vector<WatchedStream> watching) {
  w.update([&](SessionStatus& s) {
    // A report that comes after joining or leaving finds no reconnect record. It must not create
    // one, and then updates only the watch list.
    if (s.reconnect) {
      s.reconnect->attempt = attempt;
      s.reconnect->next_try = next_try;
      s.reconnect->resume_transmission = resume_transmission;
    }
    s.watching = std::move(watching);
  });
}

// Returns to Idle and drops the room's data together with any reconnect. The transmission and
// publication records are not touched here; `status_transmission_stopped` clears them.
void status_left_room(StatusWriter& w) {
  w.update([](SessionStatus& s) {
    s.phase = SessionPhase::Idle;
    s.own_session.reset();
    s.streams.clear();
    s.watchers.clear();
    s.control_requests.clear();
    s.players.clear();
    s.route_text.reset();
    s.whip_token.reset();
    s.reconnect.reset();
    s.audio_level.reset();
    s.media_connected = false;
  });
}

void status_set_watching(StatusWriter& w, std::vector<WatchedStream> watching) {
  w.update([&](SessionStatus& s) { s.watching = std::move(watching); });
}

void status_remove_watched(StatusWriter& w, std::uint64_t stream) {
  w.update([&](SessionStatus& s) { remove_where(s.watching, [&](const WatchedStream& e) { return e.stream == stream; }); });
}

// Keeps the newest `kWatchResumes` entries and drops the oldest from the front.
void status_push_watch_resume(StatusWriter& w, std::uint64_t seq, std::uint64_t value, std::uint64_t stream) {
  w.update([&](SessionStatus& s) {
    s.watch_resumes.push_back({seq, value, stream});
    while (s.watch_resumes.size() > kWatchResumes) s.watch_resumes.pop_front();
  });
}

// Makes room before adding, so the log stays within `kStatusLogLines`. Once it is full its size no
// longer changes, and only `lines_posted` shows how many lines are new.
void status_append_line(StatusWriter& w, std::string line) {
  w.update([&](SessionStatus& s) {
    if (s.log.size() >= kStatusLogLines) s.log.pop_front();
    s.log.push_back(std::move(line));
    ++s.lines_posted;
  });
}

std::string_view codec_display_name(settings::VideoCodec codec) {
  switch (codec) {
    case settings::VideoCodec::H264: return "H.264";
    case settings::VideoCodec::H265: return "H.265";
    case settings::VideoCodec::Vp9: return "VP9";
    case settings::VideoCodec::Av1: return "AV1";
    case settings::VideoCodec::Vp8: return "VP8";
  }
  // Fallback for a value outside the enumerators.
  return "H.264";
}

// Starts from fresh counters, so nothing from an earlier transmission shows in the new one. The
// codec, frame rate, mode and mute flag are read from `t.request` before it is moved into the
// publication, and that order has to stay.
void status_transmission_started(StatusWriter& w, TransmissionStart t) {
  w.update([&](SessionStatus& s) {
    s.transmission_key = t.key;
    s.mixer_status = {};
    s.phase = SessionPhase::Transmitting;
    TransmissionStatus tx;
    tx.codec = std::string(codec_display_name(t.request.preset.codec));
    tx.color_intended = t.color_intended;
    tx.target_fps = t.request.preset.fps;
    tx.mode = t.request.preset.mode == settings::TransmitMode::RemoteControl ? 1 : 0;
    s.transmission = std::move(tx);
    s.audio_muted = t.request.preset.mixer.muted;
    s.publication = PublicationStatus{std::move(t.request)};
    s.preview = std::move(t.preview);
    s.publication_revision = 0;
    s.live_change_pending = false;
    s.live_change_result.reset();
    // Joins name and kind: an encoder named "abc" without hardware shows as "abc (software)".
    s.encoder = fmt::format("{} ({})", t.encoder, t.hardware ? "hardware" : "software");
    s.media_connected = false;
    // Stands in until `status_set_route_text` or `update_route_status` writes the real route.
    s.route_text = std::string(texts::kRouteAwaiting);
    s.fps = 0;
    s.packets = 0;
    s.local_drops = 0;
    s.keyframe_requests = 0;
    s.bitrate_bps = 0;
    s.audio_bitrate_bps = 0;
    s.audio_enabled = t.audio;
    s.audio_requested = t.audio;
    s.layers = std::move(t.layers);
    s.uplink.reset();
    // Records of the previous transmission must not run on into this one.
    s.telemetry_history.clear();
  });
}

void status_transmission_stopped(StatusWriter& w, std::optional<std::uint64_t> own_stream) {
  w.update([&](SessionStatus& s) {
    // Only a transmitting session goes back to InRoom. If the phase is already Reconnecting or
    // Idle, a stop must not pull it back into the room.
    if (s.phase == SessionPhase::Transmitting) s.phase = SessionPhase::InRoom;
    if (own_stream) remove_where(s.watchers, [&](const StreamWatchersEntry& e) { return e.stream == *own_stream; });
    // The frame rate, video bitrate and packet counters are not cleared here; they keep their last
    // values until the next start zeroes them.
    s.media_connected = false;
    s.audio_enabled = false;
    s.audio_requested = false;
    s.audio_muted = false;
    s.route_text.reset();
    s.audio_level.reset();
    s.audio_bitrate_bps = 0;
    s.transmission.reset();
    s.publication.reset();
    s.preview.reset();
    s.live_change_pending = false;
    s.live_change_result.reset();
    s.layers.clear();
    s.uplink.reset();
  });
}

// Writes one sample of the running transmission, then has `make_record` build a record from the
// updated status, keeps it in the history and returns it. With no transmission only the general
// rates and the history are updated.
std::string status_transmit_tick(StatusWriter& w, TransmitTick t,
                                 const std::function<std::string(const SessionStatus&)>& make_record) {
  std::string record;
  // Carries a colour mismatch out of the lambda, so the log line is written after the update has
  // ended.
  std::optional<std::pair<protocol::ColorSpec, protocol::ColorSpec>> color_differs;
  w.update([&](SessionStatus& s) {
    if (s.transmission) {
      auto& tx = *s.transmission;
      // A tick without a size leaves the last known one in place; the detected colour below works
      // the same way.
      if (t.encoded_size) {
        tx.width = t.encoded_size->first;
        tx.height = t.encoded_size->second;
      }
      tx.latency = std::move(t.latency);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.send_wait).count();
      // Splits off the whole seconds and cuts the rest down to whole milliseconds: 1,234,567,890
      // ns gives 1 × 1000 + 234 = 1234 ms.
      tx.send_wait_ms = static_cast<float>(ns / 1'000'000'000 * 1000 + (ns % 1'000'000'000) / 1'000'000);
      if (t.color_detected) {
        tx.color_detected = t.color_detected;
        // Compared on every tick that brings a detected colour, so a lasting mismatch is logged
        // each time and not just once.
        if (*t.color_detected != tx.color_intended) color_differs.emplace(tx.color_intended, *t.color_detected);
      }
      tx.inputs_injected = t.injector.inputs_injected;
      tx.input_unexpected = t.injector.input_unexpected;
      tx.input_denied = t.injector.input_denied;
      tx.keys_held = t.injector.keys_held;
      tx.buttons_held = t.injector.buttons_held;
      tx.gamepads = t.injector.gamepads;
      tx.virtual_gamepad = t.injector.virtual_gamepad;
      tx.input_blocked = t.injector.input_blocked;
      tx.input_self_blocked = t.injector.input_self_blocked;
      tx.input_self_filtered = t.injector.input_self_filtered;
      // Cleared first, so a tick without an idle time shows none and does not repeat the previous
      // value.
      tx.control_idle_secs.reset();
      if (t.control_idle)
        tx.control_idle_secs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*t.control_idle).count());
    }
    s.fps = t.fps;
    s.bitrate_bps = t.bitrate_bps;
    s.audio_bitrate_bps = t.audio_bitrate_bps;
    // Runs after the fields above are written, so the record already describes this tick.
    if (make_record) record = make_record(s);
    // Pushed even when no record was made, which keeps the history at one entry per tick; the
    // oldest drop out beyond `kTelemetryHistory`.
    s.telemetry_history.push_back(record);
    while (s.telemetry_history.size() > kTelemetryHistory) s.telemetry_history.pop_front();
  });
  if (color_differs)
    core::log::info("cor negociada difere da intenção",
                    {{"pedida", color_differs->first.describe()}, {"detectada", color_differs->second.describe()}});
  return record;
}

// A missing round trip or loss leaves the last value standing, while the nack and pli counts are
// overwritten, so callers must pass totals. Loss arrives as a fraction: 0.025 becomes 2.5 percent.
// Without a transmission the report is ignored.
void status_transmit_stats(StatusWriter& w, std::optional<float> rtt_ms, std::optional<float> loss_fraction,
                           std::uint64_t nacks, std::uint64_t plis, core::Instant now) {
  w.update([&](SessionStatus& s) {
    if (!s.transmission) return;
    auto& tx = *s.transmission;
    if (rtt_ms) tx.rtt_ms = rtt_ms;
    if (loss_fraction) tx.loss_pct = *loss_fraction * 100.0f;
    tx.nacks = nacks;
    tx.plis = plis;
    tx.stats_at = now;
  });
}

void status_layer_stats(StatusWriter& w, std::vector<LayerReport> layers) {
  w.update([&](SessionStatus& s) {
    if (!s.transmission) return;
    // Merges by `rid`: a layer absent from this report keeps its earlier numbers. Layers without a
    // `rid` share one entry, where the last one wins.
    for (auto& l : layers) s.transmission->per_layer[l.rid.value_or(std::string{})] = l.stats;
  });
}

void status_media_connected(StatusWriter& w) {
  w.update([](SessionStatus& s) { s.media_connected = true; });
}

// Adds to the running count, so callers pass only what is new since their last call.
void status_add_keyframe_requests(StatusWriter& w, std::uint64_t count) {
  w.update([&](SessionStatus& s) { s.keyframe_requests += count; });
}

void status_add_control_received(StatusWriter& w, std::uint64_t count) {
  w.update([&](SessionStatus& s) { s.control_received += count; });
}

void status_set_uplink(StatusWriter& w, std::optional<std::uint32_t> kbps) {
  w.update([&](SessionStatus& s) { s.uplink = kbps; });
}

// Overwrites both values, so callers pass totals here and not increments.
void status_set_packet_counts(StatusWriter& w, std::uint64_t packets, std::uint64_t local_drops) {
  w.update([&](SessionStatus& s) {
    s.packets = packets;
    s.local_drops = local_drops;
  });
}

void status_set_audio_level(StatusWriter& w, AudioLevel level) {
  w.update([&](SessionStatus& s) { s.audio_level = level; });
}

void status_clear_virtual_gamepad(StatusWriter& w) {
  w.update([](SessionStatus& s) {
    if (s.transmission) s.transmission->virtual_gamepad = 255;
  });
}

void status_set_audio_enabled(StatusWriter& w, bool enabled) {
  w.update([&](SessionStatus& s) { s.audio_enabled = enabled; });
}

void status_set_audio_muted(StatusWriter& w, bool muted) {
  w.update([&](SessionStatus& s) { s.audio_muted = muted; });
}

// Read the mute flag before `config` is moved away. The full settings are kept only in a current
// publication; without one, just the mute flag is recorded.
void status_set_mixer_config(StatusWriter& w, settings::MixerConfig config) {
  w.update([&](SessionStatus& s) {
    s.audio_muted = config.muted;
    if (s.publication) s.publication->request.preset.mixer = std::move(config);
  });
}

// The level is copied out first, because the whole status is moved on the next line.
void status_set_mixer_status(StatusWriter& w, MixerStatus mixer) {
  w.update([&](SessionStatus& s) {
    s.audio_level = mixer.level;
    s.mixer_status = std::move(mixer);
  });
}

// The previous result is removed, so it cannot be taken for the outcome of the change now pending.
void status_set_live_change_pending(StatusWriter& w) {
  w.update([](SessionStatus& s) {
    s.live_change_pending = true;
    s.live_change_result.reset();
  });
}

// A result does not always end the wait: while a change is still prepared, the pending flag stays
// set beside the result.
void status_set_live_change_result(StatusWriter& w, std::optional<std::string> message, std::uint64_t request_id,
                                   bool change_still_prepared) {
  w.update([&](SessionStatus& s) {
    s.live_change_pending = change_still_prepared;
    s.live_change_result = LiveChangeResult{std::move(message), request_id};
  });
}

void status_clear_live_change(StatusWriter& w) {
  w.update([](SessionStatus& s) {
    s.live_change_pending = false;
    s.live_change_result.reset();
  });
}

// Makes the changed request the current publication. Audio and frame rate are read from it before
// the move, and the result carries no message, only the id of the request it answers.
void status_set_live_change_applied(StatusWriter& w, std::vector<protocol::Layer> layers, std::uint64_t request_id,
                                    TransmitRequest request, std::uint64_t revision, std::shared_ptr<const decode::FrameSlot> preview) {
  w.update([&](SessionStatus& s) {
    s.audio_enabled = request.preset.audio;
    if (s.transmission) s.transmission->target_fps = request.preset.fps;
    s.publication = PublicationStatus{std::move(request)};
    s.preview = std::move(preview);
    s.publication_revision = revision;
    s.layers = std::move(layers);
    s.live_change_pending = false;
    s.live_change_result = LiveChangeResult{std::nullopt, request_id};
  });
}

// Merges the new settings into the cell and returns the merged version, which can hold more
// applications than the caller passed in.
settings::MixerConfig mixer_cell_set_config(MixerCell& cell, settings::MixerConfig config, std::uint64_t seq) {
  cell.update([&](MixerDesired& d) {
    // `try_emplace` adds only missing keys, so the new settings win. If the cell knows a and b and
    // the new config has b and c, the result is the old a, the new b and c. Leaving an application
    // out therefore does not remove it.
    for (const auto& [key, app] : d.config.applications) config.applications.try_emplace(key, app);
    d.config = config;
    d.muted = config.muted;
    // Marks which full configuration the cell holds; `mixer_cell_set_muted` leaves this number
    // alone.
    d.config_seq = seq;
  });
  return config;
}

// The mute flag is held twice, by itself and inside the config. Both must change together, as they
// do in `mixer_cell_set_config`.
void mixer_cell_set_muted(MixerCell& cell, bool muted) {
  cell.update([&](MixerDesired& d) {
    d.muted = muted;
    d.config.muted = muted;
  });
}

// Compares the target and both flags first and skips the update when all three match, so repeating
// the current target does not write to the cell.
void mixer_cell_set_target(MixerCell& cell, const CaptureTarget& target, std::uint8_t flag_a, std::uint8_t flag_b) {
  bool same = cell.read([&](const MixerDesired& d) {
    return d.target == target && d.target_flag_a == flag_a && d.target_flag_b == flag_b;
  });
  if (same) return;
  cell.update([&](MixerDesired& d) {
    d.target = target;
    d.target_flag_a = flag_a;
    d.target_flag_b = flag_b;
  });
}

}  // namespace tavimo::session
