// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/reconnect.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/session/commands.hpp"
#include "app/session/connect.hpp"
#include "app/session/reconnect_select.hpp"
#include "app/session/room_session.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Doubles from 1 s and stops at 15 s: attempts 1 to 5 give 1, 2, 4, 8 and 15 s before jitter, and
// attempt 0 counts as 1. Jitter only lengthens the wait, by at most a quarter, so the longest is
// 18.75 s. Attempt 3 with jitter 0.1 waits 4.4 s.
core::Duration reconnect_delay(std::uint32_t attempt, double jitter) {
  auto exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 8);
  double base = std::min(std::ldexp(1.0, static_cast<int>(exponent)), 15.0);
  // Written as a negation because `jitter < 0` is false for NaN, which would then pass through
  // std::min into llround.
  if (!(jitter >= 0)) jitter = 0;  // NaN too
  jitter = std::min(jitter, 0.25);
  auto ns = std::llround(base * (1.0 + jitter) * 1e9);
  return std::chrono::duration_cast<core::Duration>(std::chrono::nanoseconds(ns));
}

// Gives nullopt when OpenSSL offers no SIPHASH or one of its steps fails. There is no early return
// once `mac` is held, so both handles are freed on every path.
std::optional<std::uint64_t> siphash13(const std::uint8_t (&key)[16], std::span<const std::uint8_t> data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::optional<std::uint64_t> out;
  if (ctx) {
    // OpenSSL's defaults are a 16-byte result and 2 and 4 rounds, so all three must be set to get
    // the 64-bit 1-3 variant. The parameters point at these locals, which have to outlive
    // EVP_MAC_init.
    std::size_t size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char digest[8];
    std::size_t written = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx, digest, &written, sizeof digest) == 1 && written == 8) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];  // little-endian
      out = v;
    }
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(mac);
  return out;
}

// Gives 0 to 0.24975 in steps of 1/4000, within the quarter that reconnect_delay accepts. The
// value is a keyed hash of the wall clock; the key's counter moves on per call, so two calls in
// the same clock tick still hash differently. The key is thread-local and needs no lock.
double jitter_fraction() {
  struct Key {
    std::uint8_t bytes[16]{};
    bool drawn = false;
  };
  thread_local Key key;
  if (!key.drawn) {
    // When no random bytes can be had, the steady clock seeds the first half of the key. `drawn`
    // is set either way, so the draw is not repeated on this thread.
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1) {
      auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::memcpy(key.bytes, &seed, sizeof seed);
    }
    key.drawn = true;
  }
  // The first half of the key, taken as a little-endian number, moves on by one per call.
  for (int i = 0; i < 8 && ++key.bytes[i] == 0; ++i) {
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned __int128 wide = static_cast<unsigned __int128>(static_cast<__int128>(ns));
  std::uint8_t input[16];
  for (int i = 0; i < 16; ++i) input[i] = static_cast<std::uint8_t>(wide >> (8 * i));
  // Without a hash the jitter is 0 and the plain delay applies. A hash ending in 234 gives 234 /
  // 4000 = 0.0585.
  auto hash = siphash13(key.bytes, input).value_or(0);
  return static_cast<double>(hash % 1000) / 4000.0;
}

namespace reconnect {

// The entries start from defaults and take over just the stream and the user's choices, so nothing
// of the lost connection's live state shows while reconnecting.
std::vector<WatchedStream> fresh_watching(const ReconnectPending& pending) {
  std::vector<WatchedStream> out;
  for (const auto& w : pending.watches) {
    WatchedStream s;
    s.stream = w.stream;
    s.volume = w.volume;
    s.muted = w.muted;
    s.remote_control_mode = w.remote_control_mode;
    out.push_back(std::move(s));
  }
  return out;
}

// The pointer leads into `pending.watches` and is invalid after the next push_back or erase.
static WatchResume* resume_of(ReconnectPending& pending, std::uint64_t stream) {
  for (auto& w : pending.watches)
    if (w.stream == stream) return &w;
  return nullptr;
}

// `next` is the instant of the coming attempt during a wait, and nullopt while an attempt runs.
void publish_reconnect_state(SessionState& state, const ReconnectPending& pending, std::uint32_t attempt,
                             std::optional<core::Instant> next) {
  status_reconnect_progress(state.status, attempt, next, pending.transmission.has_value(), fresh_watching(pending));
  state.repaint();
}

// Returns true when the reconnect must end: on Leave, or when there is no command. Other commands
// return false; with no room to act on, most of them edit `pending`, which resume() applies after
// the rejoin. It serves both the wait and the running attempt.
bool handle_command_while_reconnecting(SessionState& state, ReconnectPending& pending, std::optional<SessionCommand> command) {
  using namespace command;
  if (!command || std::holds_alternative<Leave>(*command)) return true;
  auto& c = *command;
  if (auto* start = std::get_if<StartTransmission>(&c)) {
    pending.transmission = start->request;
  } else if (std::holds_alternative<StopTransmission>(c)) {
    pending.transmission.reset();
  } else if (auto* muted = std::get_if<SetTransmitMuted>(&c)) {
    pending.transmission_muted = muted->muted;
  } else if (auto* watch = std::get_if<Watch>(&c)) {
    // A second Watch for the same stream is ignored, so the first entry keeps its start instant
    // and settings. No publisher_key is set here, so a stream that is not listed after the rejoin
    // is reported as ended, not parked.
    if (!resume_of(pending, watch->stream)) {
      WatchResume w;
      w.stream = watch->stream;
      w.started_at = state.clock.now();
      w.remote_control_mode = watch->remote_control_mode;
      pending.watches.push_back(std::move(w));
    }
  } else if (auto* stop = std::get_if<StopWatching>(&c)) {
    std::erase_if(pending.watches, [&](const WatchResume& w) { return w.stream == stop->stream; });
  } else if (auto* m = std::get_if<SetMuted>(&c)) {
    if (auto* w = resume_of(pending, m->stream)) w->muted = m->muted;
  } else if (auto* v = std::get_if<SetVolume>(&c)) {
    if (auto* w = resume_of(pending, v->stream)) w->volume = std::clamp(v->volume, 0.0f, 1.0f);
  } else if (auto* l = std::get_if<SetLayer>(&c)) {
    if (auto* w = resume_of(pending, l->stream)) w->layer_limit = l->max_height;
  } else if (std::holds_alternative<PanicRevoke>(c) || std::holds_alternative<ResetVirtualPads>(c) ||
             std::holds_alternative<RequestControl>(c) || std::holds_alternative<GrantControl>(c) ||
             std::holds_alternative<SetControlPermissions>(c) || std::holds_alternative<RefuseControl>(c) ||
             std::holds_alternative<RevokeControl>(c)) {
    // Dropped, not queued: these commands have no effect after the rejoin either.
    core::log::debug("comando de controle sem conexão: ignorado");
  } else if (auto* clip = std::get_if<SetClipSettings>(&c)) {
    // Takes effect at once, as outside a room.
    state.clip_length = std::chrono::seconds(clip->seconds);
    state.clip_folder = clip->folder;
  } else if (auto* idle = std::get_if<SetControlIdleLimit>(&c)) {
    apply_control_idle_limit(state, idle->seconds);
  } else if (auto* mixer = std::get_if<SetMixer>(&c)) {
    // The resumed transmission starts with the new mixer settings.
    if (pending.transmission) {
      auto config = mixer->config;
      // Caps volumes at 100, so 130 becomes 100; the type is unsigned and needs no lower bound.
      for (auto& [key, app] : config.applications) app.volume = std::min<std::uint8_t>(app.volume, 100);
      config.volume = std::min<std::uint8_t>(config.volume, 100);
      pending.transmission->preset.mixer = std::move(config);
    }
  } else if (auto* save = std::get_if<SaveClip>(&c)) {
    save_clip(state, save->target);
  }
  return false;
}

}  // namespace reconnect

namespace {

using reconnect::ReconnectPending;
using Resume = reconnect::WatchResume;

// Puts back what `pending` holds, the transmission first and then the watches in their order. A
// watch ends in one of four ways: started again under its id, resumed under the publisher's new
// id, parked in `pending_watches`, or dropped with a line. A failure here is posted and does not
// undo the rejoin. `pending` is taken by value so that it lives in the coroutine frame across the
// suspensions.
asio::awaitable<void> resume(SessionState& state, ReconnectPending pending) {
  state.hosts.publish_watching_list();
  if (pending.transmission && state.transmit) {
    auto request = *pending.transmission;
    // The colour is worked out before the request is moved into start_transmission.
    auto color = state.transmit->effective_stream_color(request);
    auto started = co_await state.transmit->start_transmission(std::move(request), color);
    if (!started) {
      state.post_line(fmt::format(fmt::runtime(texts::kTransmissionNotResumed), started.error().to_string()));
      co_await state.transmit->stop_transmission(false);
    }
  }
  if (state.transmit && state.transmit->transmitting()) state.transmit->set_transmit_muted(pending.transmission_muted);
  // Copies of the status, so the searches below do not depend on changes made to it during the
  // co_awaits.
  auto streams = state.status.read([](const SessionStatus& s) { return s.streams; });
  auto members = state.status.read([](const SessionStatus& s) { return s.members; });
  for (auto& w : pending.watches) {
    bool listed = std::find(streams.begin(), streams.end(), w.stream) != streams.end();
    if (listed && state.reception) {
      auto started = co_await state.reception->start_watching(w.stream, w.remote_control_mode);
      if (!started) {
        state.post_line(fmt::format(fmt::runtime(texts::kCannotWatchAgain), w.stream, started.error().to_string()));
        // The failed start may have left a leg behind; it is dropped without an unwatch, and the
        // loop goes on with the next watch.
        co_await state.reception->stop_watching(w.stream, false);
        continue;
      }
      if (auto* leg = state.reception->leg(w.stream)) {
        // The leg and its published status hold the same values and must change together.
        // audio_changed then brings volume and mute to the audio pipeline.
        leg->volume = leg->status.volume = w.volume;
        leg->muted = leg->status.muted = w.muted;
        leg->max_height = leg->status.max_height = w.layer_limit;
        state.reception->audio_changed(w.stream);
      }
      // Without a limit there is nothing to tell the server. A failed send is only logged; the
      // limit stays in the leg.
      if (w.layer_limit) {
        auto sent = co_await send_to_server(
            state, protocol::ClientMessage{protocol::ClientMessage::SetLayer{SessionId{w.stream}, w.layer_limit}});
        if (!sent) core::log::warn("set_layer na retomada", {{"err", sent.error().to_string()}});
      }
      continue;
    }
    // Without a key the publisher cannot be recognised under a new session id, so waiting for it
    // would be pointless.
    if (!w.publisher_key) {
      state.post_line(fmt::format(fmt::runtime(texts::kNoLongerStreaming), member_label(state.status, SessionId{w.stream})));
      continue;
    }
    PendingWatch p;
    p.status.stream = w.stream;
    p.status.volume = w.volume;
    p.status.muted = w.muted;
    p.status.max_height = w.layer_limit;
    p.status.remote_control_mode = w.remote_control_mode;
    p.identity_key = *w.publisher_key;
    p.publisher_name = w.publisher_name;
    p.began = w.started_at;
    // The parking time counts from here, not from the loss of the connection, while `began` keeps
    // the original start.
    p.parked_at = state.clock.now();
    p.stream = w.stream;
    p.volume = w.volume;
    p.remote_control_mode = w.remote_control_mode;
    p.muted = w.muted;
    const MemberStatus* back = nullptr;
    // A member's session value doubles as its stream id, so this finds a member who is streaming
    // now and has the watched publisher's identity key.
    for (const auto& m : members)
      if (std::find(streams.begin(), streams.end(), m.session.value) != streams.end() &&
          member_identity_key(m) == *w.publisher_key) {
        back = &m;
        break;
      }
    if (back && state.reception) {
      // If stream 7 was watched and its publisher is back as 12, `previous_stream` becomes 7 and
      // `stream` 12.
      p.previous_stream = p.stream;
      p.stream = back->session.value;
      p.status.stream = p.stream;
      co_await state.reception->resume_watching(std::move(p));
      continue;
    }
    state.post_line(fmt::format(fmt::runtime(texts::kNotBackYet), w.publisher_name, kPendingWatchKept.count()));
    // The state is Waiting, as PendingWatch requires; the record then sits in `pending_watches`
    // for a later resume.
    p.status.state.value = ViewerState::Waiting{w.publisher_name};
    state.pending_watches.push_back(std::move(p));
  }
  // Published again because the loop changed the legs and the pending watches since the first
  // call.
  state.hosts.publish_watching_list();
}

}  // namespace

// Saves what was running into `pending`, tears the old connection down, then alternates waits and
// join attempts until one holds. It returns true with a schedule after a rejoin, false when the
// user left, and an error when it gives up. The returned schedule is what a later call takes as
// `earlier`, so a connection that drops again soon does not start over with short delays and a new
// time budget.
asio::awaitable<std::expected<ReconnectOutcome, SessionError>> reconnect_room(SessionState& state,
                                                                             core::Receiver<SessionCommand>& commands,
                                                                             const command::Join& join,
                                                                             const SessionError& lost,
                                                                             std::optional<ReconnectSchedule> earlier) {
  // A rejoin that did not hold goes on with its reconnect's schedule.
  const bool again = earlier && state.clock.now() - earlier->rejoined_at < kRejoinHeld;
  // The 120 s count from the first loss of the series. This comes before anything is stopped or
  // saved, so giving up here leaves the state untouched.
  if (again && state.clock.now() - earlier->began >= std::chrono::seconds(120)) co_return std::unexpected(lost);
  core::log::warn("conexão perdida: reconectando", {{"motivo", lost.to_string()}, {"detalhe", lost.debug_text()}});
  state.drop_websocket();
  ReconnectPending pending;
  if (auto* core = state.transmit ? state.transmit->core() : nullptr) {
    // Copied before the stop, which ends the transmission that this core belongs to.
    pending.transmission = core->request;
    co_await state.transmit->stop_transmission(false);
  }
  if (state.reception) {
    for (auto stream : state.reception->streams()) {
      auto* leg = state.reception->leg(stream);
      if (!leg) continue;
      Resume w;
      w.stream = stream;
      // An empty key is left out, so resume() cannot match a publisher by it.
      if (!leg->identity_key.empty()) w.publisher_key = leg->identity_key;
      w.publisher_name = leg->publisher_name;
      w.layer_limit = leg->max_height;
      w.started_at = leg->began;
      w.volume = leg->volume;
      w.muted = leg->muted;
      w.remote_control_mode = leg->remote_control_mode;
      pending.watches.push_back(std::move(w));
    }
    // streams() promises no order, so the start instants supply one.
    std::stable_sort(pending.watches.begin(), pending.watches.end(),
                     [](const Resume& a, const Resume& b) { return a.started_at < b.started_at; });
    // Runs after the legs are copied, since dropping them ends the data read above. streams()
    // returns its own vector, so dropping legs does not disturb the loop.
    for (auto stream : state.reception->streams()) state.reception->drop_leg(stream);
  }
  // Watches already waiting for their publisher join the same list with their original start
  // instant, and get a new chance at the rejoin.
  for (auto& p : state.pending_watches) {
    Resume w;
    w.stream = p.stream;
    w.publisher_key = p.identity_key;
    w.publisher_name = p.publisher_name;
    w.layer_limit = p.status.max_height;
    w.started_at = p.began;
    w.volume = p.volume;
    w.muted = p.muted;
    w.remote_control_mode = p.remote_control_mode;
    pending.watches.push_back(std::move(w));
  }
  state.pending_watches.clear();
  // Merges the two groups by start instant. The sort is stable, so on a tie the active legs stay
  // ahead of the parked watches.
  std::stable_sort(pending.watches.begin(), pending.watches.end(),
                   [](const Resume& a, const Resume& b) { return a.started_at < b.started_at; });
  state.room.reset();
  state.stream_heights.clear();
  pending.transmission_muted = state.status.read([](const SessionStatus& s) { return s.audio_muted; });
  status_reconnect_started(state.status, lost.to_string(), pending.transmission.has_value(),
                           reconnect::fresh_watching(pending));
  state.repaint();
  auto began = state.clock.now();
  std::uint32_t attempt = 1;
  // Continues the earlier series: after a rejoin on attempt 3 this one starts at attempt 4, with a
  // base delay of 8 s where a new series has 1 s.
  if (again) {
    began = earlier->began;
    attempt = earlier->attempt + 1;
    state.post_line(fmt::format(fmt::runtime(texts::kConnectionLostAgain), lost.to_string(), attempt));
  } else {
    state.post_line(fmt::format(fmt::runtime(texts::kConnectionLost), lost.to_string()));
  }
  // Captures by reference, so it must be awaited within this frame, as both uses do.
  auto stop = [&]() -> asio::awaitable<std::expected<ReconnectOutcome, SessionError>> {
    co_await leave_room(state);
    state.post_line(std::string(texts::kLeftRoom));
    co_return ReconnectOutcome{false, {}};
  };
  for (;;) {
    // Fixed once per attempt, so commands handled during the wait do not push the attempt back.
    auto at = state.clock.now() + reconnect_delay(attempt, jitter_fraction());
    reconnect::publish_reconnect_state(state, pending, attempt, at);
    for (;;) {
      auto waited = co_await reconnect_wait_select(state.timer, commands, at);
      if (std::holds_alternative<DelayOver>(waited)) break;
      if (reconnect::handle_command_while_reconnecting(state, pending, std::move(std::get<NextCommand>(waited))))
        co_return co_await stop();
      // The command may have changed `pending`, so the shown state is refreshed with the same
      // instant.
      reconnect::publish_reconnect_state(state, pending, attempt, at);
    }
    reconnect::publish_reconnect_state(state, pending, attempt, std::nullopt);
    // Runs beside the command reader, so the user can leave or change what will be resumed while
    // the join is in progress.
    RunningAttempt running(state.executor, connect_and_join(state, join, true), state.timer.waker());
    std::optional<JoinResult> result;
    // Commands taken here still count for this attempt, because `pending` is read only after the
    // join has succeeded.
    while (!result) {
      auto got = co_await reconnect_attempt_select(state.timer, running, commands);
      if (auto* r = std::get_if<JoinResult>(&got)) {
        result = std::move(*r);
      } else if (reconnect::handle_command_while_reconnecting(state, pending, std::move(std::get<NextCommand>(got)))) {
        running.abandon();
        // The attempt works on `state`, so it must have ended before leave_room changes that state
        // and before `running` is destroyed.
        co_await running.finish(state.timer);
        co_return co_await stop();
      } else {
        reconnect::publish_reconnect_state(state, pending, attempt, std::nullopt);
      }
    }
    if (*result) break;
    auto& error = result->error();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.clock.now() - began).count();
    // Some errors end the reconnect at once. The time is checked only after an attempt and in
    // whole seconds: at 119.9 s it reads 119 and another wait and attempt follow, so the total can
    // pass 120 s.
    if (!retries_after_attempt(error) || elapsed >= 120) co_return std::unexpected(std::move(error));
    core::log::info("reconexão falhou", {{"attempt", attempt}, {"err", error.to_string()}});
    // Clears what the failed attempt may have left of a connection before the next one begins.
    state.drop_websocket();
    ++attempt;
  }
  co_await resume(state, std::move(pending));
  // `began` and `attempt` carry the series on. The last instant is taken after resume(), so time
  // spent resuming does not count towards kRejoinHeld.
  co_return ReconnectOutcome{true, ReconnectSchedule{began, attempt, state.clock.now()}};
}

}  // namespace tavimo::session
