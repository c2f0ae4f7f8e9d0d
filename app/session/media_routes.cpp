// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/media_routes.hpp"
#include "app/session/server_messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <charconv>

#include "app/session/connect.hpp"
#include "app/session/local_address.hpp"
#include "app/session/media_texts.hpp"
#include "app/session/payload_lookup.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "client/peer/peer_config.hpp"
#include "client/peer/server_reflexive.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using Result = std::expected<void, SessionError>;
using SM = protocol::ServerMessage;
using CM = protocol::ClientMessage;

namespace {

// Route attempts are unique within the process, so an outcome never matches a later route by chance.
std::atomic<std::uint64_t> next_route_attempt{0};

bool is_own_stream(const SessionState& state, SessionId stream) {
  return state.room && state.room->own_session == stream;
}

void ignored(const SM& message) { core::log::debug("mensagem ignorada", {{"other", core::capped_text(protocol::debug_text(message))}}); }

// What a route's set-up task works from.
struct RouteTaskInput {
  PreparedMediaRoute::Side side = PreparedMediaRoute::Side::Transmit;
  std::uint64_t stream = 0;
  std::uint64_t epoch = 0;
  // Returned with the result; the receiving side compares it with the leg's current attempt and
  // drops a result that a newer route has overtaken.
  std::uint64_t attempt = 0;
  // Without a server address no peer is built: the task goes on with `current`, or reports an
  // error when there is none.
  std::optional<SocketAddress> server;
  std::vector<protocol::IceServer> ice_servers;
  bool ipv4_only = false;
  rtc::PeerConfig config;
  std::optional<client::PacingConfig> pacing;
  // The leg's peer, taken out of it for the stage; kept when the local IP stays the same and `keep_same_ip`.
  std::unique_ptr<client::Peer> current;
  bool keep_same_ip = false;
};

std::optional<IpAddress> first_local_ip(const client::Peer& peer) {
  auto addrs = peer.local_addrs();
  if (addrs.empty()) return std::nullopt;
  return addrs.front().ip.canonical();
}

// Local address, peer and STUN stage of a media-server route, off the room loop: resolutions of up to 10 s
// per STUN URL must not hold up the websocket, the keepalive or the other legs.
asio::awaitable<void> route_setup_task(asio::any_io_executor executor, const core::Clock& clock, RouteTaskInput in,
                                       PreparedQueue queue) {
  PreparedMediaRoute out;
  out.side = in.side;
  out.stream = in.stream;
  out.epoch = in.epoch;
  out.attempt = in.attempt;
  // The task owns the old peer from here; on an early error exit it is destroyed with the task and
  // the leg stays without a peer.
  auto peer = std::move(in.current);

  if (in.server) {
    auto ip = co_await choose_local_address(*in.server, in.ice_servers, in.ipv4_only);
    if (!ip) {
      out.error = SessionError::from_io(ip.error());
      PreparedItem item{std::move(out)};
      co_await queue->send(std::move(item));
      co_return;
    }
    // All three conditions must hold to keep the peer. A transmission never sets `keep_same_ip`,
    // so with a server address it gets a new peer each time.
    const bool keep = in.keep_same_ip && peer && first_local_ip(*peer) == ip->canonical();
    if (!keep) {
      peer.reset();
      auto created = client::Peer::create(executor, std::move(in.config), SocketAddress{*ip, 0}, true, clock);
      if (!created) {
        out.error = SessionError::from_leg(std::move(created.error()));
        PreparedItem item{std::move(out)};
        co_await queue->send(std::move(item));
        co_return;
      }
      peer = std::make_unique<client::Peer>(std::move(*created));
      if (in.side == PreparedMediaRoute::Side::Transmit) peer->set_pacing(in.pacing);
    }
  }

  if (peer) {
    auto family = first_local_ip(*peer).value_or(IpAddress{}).family;
    auto stun = co_await first_stun_server(in.ice_servers, family);
    // Neither a missing STUN server nor a failed query sets `error`: the outcome becomes a status
    // line and the route goes on without a public candidate.
    if (!stun) {
      out.lines.emplace_back(texts::kNoStunInRoute);
    } else {
      auto mapped = co_await client::query_server_reflexive(*peer, *stun, clock);
      if (mapped)
        out.lines.push_back(fmt::format(fmt::runtime(texts::kPublicCandidate), mapped->to_string(), stun->to_string()));
      else
        out.lines.push_back(fmt::format(fmt::runtime(texts::kStunFailed), stun->to_string(), mapped.error().to_string()));
    }
  } else {
    out.error = SessionError::from_leg(client::PeerError::unexpected("no peer for the media route"));
  }
  out.peer = std::move(peer);
  // Named: g++ 12 destroys a temporary in a co_await's arguments twice.
  PreparedItem item{std::move(out)};
  co_await queue->send(std::move(item));
}

void spawn_route_setup(SessionState& state, RouteTaskInput in) {
  // Detached, so the caller goes on at once and the outcome comes back only as an item in
  // `state.prepared`. The task is not given the SessionState, since the legs may change or vanish
  // while it waits.
  asio::co_spawn(state.executor, route_setup_task(state.executor, state.clock, std::move(in), state.prepared),
                 asio::detached);
}

std::unique_ptr<client::Peer> take_peer(std::optional<client::Peer>& slot) {
  if (!slot) return nullptr;
  auto out = std::make_unique<client::Peer>(std::move(*slot));
  // Moving out of an optional leaves it engaged, so the slot is reset explicitly; an empty slot
  // then shows that the peer has been taken.
  slot.reset();
  return out;
}

// A media failure of the transmission ends the transmission, not the visit.
asio::awaitable<void> end_transmission(SessionState& state, const SessionError& error) {
  state.post_line(fmt::format(fmt::runtime(texts::kCannotTransmit), error.to_string()));
  if (state.transmit) co_await state.transmit->stop_transmission(true);
}

// A media failure of a watch ends that watch, not the visit.
asio::awaitable<void> end_watch(SessionState& state, std::uint64_t stream, const SessionError& error) {
  state.post_line(fmt::format(fmt::runtime(texts::kCannotWatch), stream, error.to_string()));
  if (state.reception) co_await state.reception->stop_watching(stream, true);
}


// --- Publisher side ---------------------------------------------------------------------------

asio::awaitable<Result> own_route(SessionState& state, const SM::Route& m) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  status_set_route_text(state.status, m.mode, m.epoch, tx ? tx->direct.size() : 0);
  state.repaint();

  if (m.mode == protocol::RouteMode::Pending) {
    if (!tx) co_return Result{};
    std::vector<std::uint64_t> epochs;
    // The epochs are collected before the connections are cleared, because the closing lines are
    // posted afterwards, once the state is already pending.
    for (const auto& c : tx->direct) epochs.push_back(c.epoch);
    tx->direct.clear();
    tx->pending_direct.clear();
    tx->route = RouteKind::Pending;
    tx->direct_notice = false;
    for (auto epoch : epochs) state.post_line(fmt::format(fmt::runtime(texts::kDirectClosedAwaiting), epoch));
    co_return Result{};
  }

  // sfu
  if (!tx) co_return Result{};
  // A repeat changes nothing only while no direct connection exists; with one, the same route
  // means a real move to the media server and runs the full set-up.
  if (tx->route == RouteKind::MediaServer && tx->direct.empty()) {
    state.post_line(fmt::format(fmt::runtime(texts::kSfuRouteRepeated), m.epoch));
    co_return Result{};
  }
  if (!tx->direct.empty()) tx->direct_notice = false;
  tx->direct.clear();
  tx->pending_direct.clear();
  tx->route = RouteKind::MediaServer;
  tx->route_epoch = m.epoch;
  tx->first_media = false;  // the new route reports its own first media
  // The readers were started on the old peer's sockets, so they are ended before take_peer moves
  // that peer into the task.
  tx->readers.abort();
  // The epoch alone is not enough: sfu, pending and sfu again with the same epoch start two tasks,
  // say attempts 4 and 5, and only the result of 5 is accepted.
  tx->route_attempt = ++next_route_attempt;

  RouteTaskInput in;
  in.side = PreparedMediaRoute::Side::Transmit;
  in.stream = m.stream.value;
  in.epoch = m.epoch;
  in.attempt = tx->route_attempt;
  in.server = state.room ? state.room->server : std::nullopt;
  in.ice_servers = m.ice_servers;
  in.ipv4_only = state.media_ipv4_only;
  in.config = rtc_media_config(tx->codec.value_or(tx->request.preset.codec), true, tx->main10);
  in.pacing = tx->pacing;
  in.current = take_peer(tx->peer);
  tx->connected = tx->video_negotiated = tx->audio_negotiated = false;
  spawn_route_setup(state, std::move(in));
  co_return Result{};
}

asio::awaitable<Result> prepared_for_transmission(SessionState& state, PreparedMediaRoute p) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  // The loop went on while the task ran, so the transmission may have stopped, gone pending or
  // received a newer route; the result is used only if route, epoch and attempt all still match.
  if (!tx || tx->route != RouteKind::MediaServer || tx->route_epoch != p.epoch || tx->route_attempt != p.attempt) {
    core::log::debug("rota sfu superada", {{"epoch", p.epoch}});
    co_return Result{};
  }
  if (p.error) {
    co_await end_transmission(state, *p.error);
    co_return Result{};
  }
  tx->peer.reset();
  // Without an error the task has set a peer, so the pointer is not null here.
  tx->peer.emplace(std::move(*p.peer));
  for (auto& line : p.lines) state.post_line(std::move(line));
  tx->readers = state.hosts.spawn_socket_readers(tx->peer->sockets(), Leg::publish());
  auto layers = layer_values(*tx);
  auto offer = tx->peer->create_offer(rtc::Direction::SendOnly, tx->audio.value_or(tx->request.preset.audio), layers);
  // A failure to create the offer ends just the transmission, whereas a failed send below is
  // returned to the caller as a session error.
  if (!offer) {
    co_await end_transmission(state, SessionError::from_leg(std::move(offer.error())));
    co_return Result{};
  }
  // Named: g++ 12 destroys a temporary in a co_await's arguments twice.
  CM message{CM::Offer{std::nullopt, state.room->own_session, std::move(*offer)}};
  auto sent = co_await send_to_server(state, std::move(message));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result{};
}

// --- Viewer side ------------------------------------------------------------------------------

asio::awaitable<Result> watched_route(SessionState& state, const SM::Route& m) {
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  if (!leg) {
    ignored(SM{m});
    co_return Result{};
  }
  if (m.mode != protocol::RouteMode::Sfu) co_return Result{};  // pending: nothing
  // `epoch` is set below once a media-server route is taken, so a further one is a repeat, unless
  // a direct attempt is pending, for which this route is the way out.
  if (leg->epoch && !leg->pending_direct) {
    core::log::debug("rota sfu repetida", {{"stream", m.stream.value}, {"epoch", m.epoch}});
    co_return Result{};
  }
  const bool was_direct = leg->pending_direct.has_value();
  leg->pending_direct.reset();
  leg->epoch = m.epoch;
  leg->route_label = std::string(texts::kRouteSfu);
  leg->status.route = leg->route_label;
  if (was_direct) {
    leg->direct_up = false;
    leg->status.state = ViewerState{ViewerState::Connecting{}};
    state.hosts.publish_watching_list();
  }
  leg->readers.abort();
  leg->route_attempt = ++next_route_attempt;

  RouteTaskInput in;
  in.side = PreparedMediaRoute::Side::Watch;
  in.stream = m.stream.value;
  in.epoch = m.epoch;
  in.attempt = leg->route_attempt;
  in.server = state.room ? state.room->server : std::nullopt;
  in.ice_servers = m.ice_servers;
  in.ipv4_only = state.media_ipv4_only;
  in.config = client::peer_config(true);
  in.current = take_peer(leg->peer);
  // After a direct attempt the same IP is no reason to keep the peer: with a server address, a new
  // one is built from this config.
  in.keep_same_ip = !was_direct;
  spawn_route_setup(state, std::move(in));
  co_return Result{};
}

asio::awaitable<Result> prepared_for_watch(SessionState& state, PreparedMediaRoute p) {
  auto* leg = state.reception ? state.reception->leg(p.stream) : nullptr;
  // If the watch was stopped and started again, its next route draws a new number from the
  // process-wide counter, so the old task's result is dropped even when stream and epoch are the
  // same.
  if (!leg || leg->epoch != p.epoch || leg->route_attempt != p.attempt) {
    core::log::debug("rota sfu superada", {{"stream", p.stream}, {"epoch", p.epoch}});
    co_return Result{};
  }
  if (p.error) {
    co_await end_watch(state, p.stream, *p.error);
    co_return Result{};
  }
  leg->peer.reset();
  leg->peer.emplace(std::move(*p.peer));
  for (auto& line : p.lines) state.post_line(std::move(line));
  leg->readers = state.hosts.spawn_socket_readers(leg->peer->sockets(), Leg::watch(p.stream));
  auto offer = leg->peer->create_offer(rtc::Direction::RecvOnly, true, {});
  if (!offer) {
    co_await end_watch(state, p.stream, SessionError::from_leg(std::move(offer.error())));
    co_return Result{};
  }
  // The offer carries the leg's watch attempt and the answer must bring the same one back; the
  // transmission's offer carries none, which is how `answer` tells the two apart.
  CM message{CM::Offer{leg->attempt, SessionId{p.stream}, std::move(*offer)}};
  auto sent = co_await send_to_server(state, std::move(message));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result{};
}

// --- Answer and media_closed ------------------------------------------------------------------

asio::awaitable<Result> answer(SessionState& state, SM::Answer m) {
  // The stream id alone does not decide: an answer with a watch attempt goes to the viewer leg
  // even when the stream is the session's own.
  if (!m.watch_attempt && is_own_stream(state, m.stream)) {
    if (!state.transmit || !state.transmit->transmitting()) {
      ignored(SM{m});
      co_return Result{};
    }
    auto accepted = state.transmit->answer_accepted(m.sdp);
    if (!accepted) co_await end_transmission(state, accepted.error());
    co_return Result{};
  }
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  // `peer` is empty while a set-up task holds it, so an answer arriving then is ignored, as is one
  // for another attempt.
  if (!leg || leg->attempt != m.watch_attempt || !leg->peer) {
    ignored(SM{m});
    co_return Result{};
  }
  auto accepted = leg->peer->accept_answer(m.sdp);
  if (!accepted) {
    state.post_line(fmt::format(fmt::runtime(texts::kAnswerInvalid), m.stream.value, accepted.error().to_string()));
    co_await state.reception->stop_watching(m.stream.value, true);
  }
  co_return Result{};
}

// True only for an existing peer that is not connected and whose first local address is IPv6; a
// missing peer or one without addresses gives false, so no IPv4 retry follows.
bool never_connected_over_ipv6(const std::optional<client::Peer>& peer) {
  if (!peer || peer->state().connected) return false;
  auto ip = first_local_ip(*peer);
  return ip && !ip->is_v4();
}

// Ends the transmission, then starts it again in two cases: the media server was lost, or ICE
// disconnected on an unconnected IPv6 peer, where the retry is held to IPv4. With another reason,
// or no transmission, `snapshot` stays empty and nothing is restarted.
asio::awaitable<Result> own_media_closed(SessionState& state, const SM::MediaClosed& m) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  const bool node_lost = m.reason == texts::kReasonNodeLost;
  bool retry_ipv4 = false;
  std::optional<TransmitRequest> snapshot;
  if (tx) {
    retry_ipv4 = !node_lost && m.reason == texts::kReasonIceDisconnected && never_connected_over_ipv6(tx->peer) &&
                 !state.media_ipv4_only;
    // Copied before stop_transmission, so the restart does not depend on what stopping leaves in
    // `tx`.
    if (node_lost || retry_ipv4) snapshot = tx->request;
  }
  state.post_line(fmt::format(fmt::runtime(texts::kTransmissionClosedByServer), m.reason));
  if (state.transmit) co_await state.transmit->stop_transmission(false);
  if (!snapshot) co_return Result{};
  if (node_lost) {
    state.post_line(std::string(texts::kMediaServerLostRepublish));
  } else {
    // Set before the restart so that the next route's set-up is held to IPv4. While it is set
    // `retry_ipv4` stays false, so the same failure does not start a second retry.
    state.media_ipv4_only = true;
    state.post_line(std::string(texts::kIpv6RetryTransmit));
  }
  auto color = state.transmit->effective_stream_color(*snapshot);
  auto started = co_await state.transmit->start_transmission(std::move(*snapshot), color);
  if (!started) {
    state.post_line(fmt::format(fmt::runtime(texts::kCannotTransmit), started.error().to_string()));
    co_await state.transmit->stop_transmission(false);
  }
  co_return Result{};
}

asio::awaitable<Result> watched_media_closed(SessionState& state, const SM::MediaClosed& m) {
  const auto stream = m.stream.value;
  auto* leg = state.reception ? state.reception->leg(stream) : nullptr;
  if (!leg || leg->attempt != m.watch_attempt) {
    ignored(SM{m});
    co_return Result{};
  }
  const bool retry_ipv4 =
      m.reason == texts::kReasonIceDisconnected && never_connected_over_ipv6(leg->peer) && !state.media_ipv4_only;
  if (auto text = watch_refusal_message(m.reason)) state.post_line(std::string(*text));
  state.post_line(fmt::format(fmt::runtime(texts::kWatchMediaClosed), member_label(state.status, m.stream), m.reason));
  // With an identity key the watch is parked instead of stopped and the function ends; without
  // one, a lost server goes on to the ordinary stop.
  if (m.reason == texts::kReasonNodeLost && !leg->identity_key.empty()) {
    park_watch(state, stream, texts::kLostMediaServer);
    co_return Result{};
  }
  // Read before the stop, like `retry_ipv4`, because the leg may be gone afterwards and the
  // restart must use the same mode.
  const bool remote_control = leg->remote_control_mode;
  co_await state.reception->stop_watching(stream, false);
  if (!retry_ipv4) co_return Result{};
  // The flag is shared with the transmission, so a route set up for either side while it is on is
  // held to IPv4.
  state.media_ipv4_only = true;
  state.post_line(std::string(texts::kIpv6RetryWatch));
  auto started = co_await state.reception->start_watching(stream, remote_control);
  if (!started) {
    state.post_line(fmt::format(fmt::runtime(texts::kCannotWatch), stream, started.error().to_string()));
    co_await state.reception->stop_watching(stream, false);
  }
  co_return Result{};
}

}  // namespace

// A layer's value is its rid read as a whole decimal number, else its height: "720" gives 720,
// while "720p", an empty rid or a number too large for 64 bits gives the height. Comparing `end`
// is what refuses trailing characters. The result keeps the order of `offered_layers`.
std::vector<std::uint64_t> layer_values(const TransmissionCore& tx) {
  std::vector<std::uint64_t> out;
  for (const auto& layer : tx.offered_layers) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(layer.rid.data(), layer.rid.data() + layer.rid.size(), v);
    out.push_back(ec == std::errc{} && end == layer.rid.data() + layer.rid.size() && !layer.rid.empty() ? v
                                                                                                      : layer.height);
  }
  return out;
}

// P2p routes are left out and need another handler; pending and media-server routes, answers and
// media_closed belong here.
bool is_media_route_message(const SM& message) {
  if (auto* r = std::get_if<SM::Route>(&message.kind)) return r->mode != protocol::RouteMode::P2p;
  return std::holds_alternative<SM::Answer>(message.kind) || std::holds_alternative<SM::MediaClosed>(message.kind);
}

asio::awaitable<Result> handle_media_route_message(SessionState& state, SM message) {
  if (auto* r = std::get_if<SM::Route>(&message.kind)) {
    // The route handlers take a reference into `message`, which lives in this coroutine's frame
    // until the awaited handler has finished.
    if (is_own_stream(state, r->stream)) co_return co_await own_route(state, *r);
    co_return co_await watched_route(state, *r);
  }
  if (auto* a = std::get_if<SM::Answer>(&message.kind)) co_return co_await answer(state, std::move(*a));
  if (auto* c = std::get_if<SM::MediaClosed>(&message.kind)) {
    // The same test as in `answer`: with a watch attempt the notice concerns a watch, not the
    // transmission, even for the session's own stream.
    if (!c->watch_attempt && is_own_stream(state, c->stream)) co_return co_await own_media_closed(state, *c);
    co_return co_await watched_media_closed(state, *c);
  }
  ignored(message);
  co_return Result{};
}

// Takes what route_setup_task put into the queue; each side first checks that the result still
// belongs to its current route.
asio::awaitable<Result> handle_prepared_media_route(SessionState& state, PreparedMediaRoute prepared) {
  if (prepared.side == PreparedMediaRoute::Side::Transmit)
    co_return co_await prepared_for_transmission(state, std::move(prepared));
  co_return co_await prepared_for_watch(state, std::move(prepared));
}

}  // namespace tavimo::session
