// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/direct_signalling.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/session/connect.hpp"
#include "app/session/direct_legs.hpp"
#include "app/session/direct_setup.hpp"
#include "app/session/direct_texts.hpp"
#include "app/session/media_texts.hpp"
#include "app/session/payload_lookup.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "client/peer/peer_config.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using Result = std::expected<void, SessionError>;
using SM = protocol::ServerMessage;
using CM = protocol::ClientMessage;

namespace {

// Without a room this is false, so the message is then handled as one about a watched stream.
bool is_own_stream(const SessionState& state, SessionId stream) {
  return state.room && state.room->own_session == stream;
}

void ignored(const SM& message) { core::log::debug("mensagem ignorada", {{"other", core::capped_text(protocol::debug_text(message))}}); }

bool supervisor(const SessionState& state) {
  return state.status.read([](const SessionStatus& s) { return s.supervisor; });
}

// The address a direct peer binds to when the room server's is not known: the one of the leg's peer.
IpAddress fallback_ip(const std::optional<client::Peer>& peer) {
  // The first address of the existing peer is preferred, as that interface is already in use;
  // without a peer or an address, loopback is returned so that there is always a value.
  if (peer) {
    auto addrs = peer->local_addrs();
    if (!addrs.empty()) return addrs.front().ip.canonical();
  }
  return IpAddress::v4(127, 0, 0, 1);
}

// Names the route by stream and epoch. The result is that of the send, so an error here travels up
// through the handlers.
asio::awaitable<Result> send_failed(SessionState& state, SessionId stream, std::uint64_t epoch) {
  CM message{CM::P2pFailed{stream, epoch}};
  co_return co_await send_to_server(state, std::move(message));
}

// The setting can change after the join: a direct path shows the member's address.
asio::awaitable<std::optional<Result>> refuse_when_off(SessionState& state, SessionId stream, std::uint64_t epoch) {
  // nullopt lets the caller go on. Any value means the route was refused, and it holds the result
  // of the p2p_failed send, which the caller must return as its own.
  if (direct_connections_allowed()) co_return std::nullopt;
  state.post_line(fmt::format(fmt::runtime(texts::kDirectRefusedOff), epoch));
  co_return co_await send_failed(state, stream, epoch);
}

// --- Publisher side ---------------------------------------------------------------------------

asio::awaitable<Result> own_p2p_route(SessionState& state, const SM::Route& m) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  // The count covers the connections in `direct` only; this route and others still being prepared
  // are not in it.
  status_set_route_text(state.status, m.mode, m.epoch, tx ? tx->direct.size() : 0);
  state.repaint();
  if (!tx || !m.peer) {
    state.post_line(fmt::format(fmt::runtime(texts::kP2pWithoutPeer), m.epoch));
    co_return Result{};
  }
  // Both lists are searched, because a route whose set-up is still running is only pending. With
  // epoch 7 pending, a second route for 7 posts a line and starts no second peer.
  const bool repeated =
      std::ranges::any_of(tx->direct, [&](const DirectConnection& c) { return c.epoch == m.epoch; }) ||
      std::ranges::any_of(tx->pending_direct, [&](const auto& p) { return p.first == m.epoch; });
  if (repeated) {
    state.post_line(fmt::format(fmt::runtime(texts::kP2pRouteRepeated), m.epoch));
    co_return Result{};
  }
  if (auto refused = co_await refuse_when_off(state, m.stream, m.epoch)) co_return std::move(*refused);

  // Recorded before the task starts, so that a repeated route or a close for this epoch finds it
  // while the set-up runs.
  tx->pending_direct.emplace_back(m.epoch, *m.peer);
  DirectSetup setup;
  // Until the transmission has its own codec and audio values, those of the requested preset are
  // used.
  setup.config = direct_viewer_media_config(tx->codec.value_or(tx->request.preset.codec), tx->light_codec,
                                            tx->audio.value_or(tx->request.preset.audio), tx->main10);
  setup.pacing = tx->pacing;
  setup.server_addr = state.room ? state.room->server : std::nullopt;
  setup.ice_servers = m.ice_servers;
  setup.fallback_ip = fallback_ip(tx->peer);
  setup.epoch = m.epoch;
  setup.viewer = *m.peer;
  setup.switches = state.switches;
  // The supervisor flag plays no part for the own stream, hence false; the process's relay
  // switches still count. Only this set-up's copy of the switches is changed.
  setup.switches.mode = direct_test_switch(state.switches, false);
  setup.clock = &state.clock;
  spawn_direct_setup(state.executor, std::move(setup), state.prepared);
  co_return Result{};
}

asio::awaitable<Result> own_p2p_answer(SessionState& state, const SM::P2pAnswer& m) {
  if (!state.transmit || !state.transmit->transmitting()) co_return Result{};
  auto accepted = state.transmit->answer_accepted_direct(m.epoch, m.sdp);
  if (!accepted) {
    // A refused answer is treated like a lost connection: the fallback gets a list of one entry,
    // with the refusal as its reason.
    std::vector<FailedDirect> failed{{m.epoch, fmt::format(fmt::runtime(texts::kAnswerRefused), accepted.error().to_string())}};
    co_return co_await fall_back_to_sfu(state, std::move(failed));
  }
  // True means that this answer made the publish pipeline due; otherwise nothing more is to be
  // done.
  if (*accepted) co_return start_pipeline_after_answer(state);
  co_return Result{};
}

void own_p2p_close(SessionState& state, const SM::P2pClose& m) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  if (!tx) return;
  // The pending entry goes first, even if no connection exists yet. If only that entry matched,
  // the function ends without a line, since no listed viewer was lost.
  std::erase_if(tx->pending_direct, [&](const auto& p) { return p.first == m.epoch; });
  if (remove_direct_viewer(tx->direct, m.epoch) == 0) return;
  state.post_line(fmt::format(fmt::runtime(texts::kDirectClosedByServer), m.epoch));
  state.transmit->note_direct_watchers();
}

// --- Viewer side ------------------------------------------------------------------------------

asio::awaitable<Result> watched_p2p_route(SessionState& state, const SM::Route& m) {
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  if (!leg) {
    ignored(SM{m});
    co_return Result{};
  }
  // The first route wins while the leg holds an epoch: a leg on epoch 3 ignores a new route for 3
  // and one for 4 alike.
  if (leg->epoch) {
    core::log::debug("rota p2p repetida", {{"stream", m.stream.value}, {"epoch", m.epoch}});
    co_return Result{};
  }
  // Refused before the leg takes the epoch, so that the server's media-server route is still taken.
  if (auto refused = co_await refuse_when_off(state, m.stream, m.epoch)) co_return std::move(*refused);
  // Looked up again after the await, because the leg may have gone and the earlier pointer may be
  // stale.
  leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  if (!leg) co_return Result{};
  leg->epoch = m.epoch;
  leg->route_label = std::string(texts::kRouteP2p);
  leg->status.route = leg->route_label;
  // Keeps what the later offer needs: the ICE servers, the epoch to match and the publisher.
  // Without a peer in the route, the stream's own id stands in for the publisher.
  leg->pending_direct = PendingDirect{m.ice_servers, state.clock.now(), m.epoch, m.peer.value_or(m.stream), false};
  state.hosts.publish_watching_list();
  state.post_line(fmt::format(fmt::runtime(texts::kAwaitingOffer), m.epoch, member_label(state.status, m.stream)));
  co_return Result{};
}

void watched_p2p_offer(SessionState& state, const SM::P2pOffer& m) {
  auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
  // An offer counts only for the epoch the leg is waiting for. With epoch 5 pending, a late offer
  // for 4 starts no set-up.
  if (!leg || !leg->pending_direct || leg->pending_direct->epoch != m.epoch) {
    core::log::debug("p2p_offer fora da rota", {{"stream", m.stream.value}, {"epoch", m.epoch}});
    return;
  }
  DirectSetup setup;
  setup.config = client::peer_config(true);
  setup.server_addr = state.room ? state.room->server : std::nullopt;
  setup.ice_servers = leg->pending_direct->ice_servers;
  setup.fallback_ip = fallback_ip(leg->peer);
  setup.epoch = m.epoch;
  // On this side the field holds the publisher, that is, the other end of the route.
  setup.viewer = leg->pending_direct->publisher;
  setup.watch_stream = m.stream.value;
  // The offer travels with the set-up and comes back beside the peer, because it can be answered
  // only once the peer exists.
  setup.offer = m.sdp;
  setup.switches = state.switches;
  setup.switches.mode = direct_test_switch(state.switches, supervisor(state));
  setup.clock = &state.clock;
  spawn_direct_setup(state.executor, std::move(setup), state.prepared);
}

// Ends the leg's direct attempt: the server may route the stream through the media server.
asio::awaitable<Result> give_up_watch_direct(SessionState& state, std::uint64_t stream, std::uint64_t epoch) {
  // Marked before the send can suspend. The pending route and the peer stay in the leg, and
  // p2p_failed is sent even when the leg is already gone.
  if (auto* leg = state.reception ? state.reception->leg(stream) : nullptr; leg && leg->pending_direct)
    leg->pending_direct->reported = true;
  co_return co_await send_failed(state, SessionId{stream}, epoch);
}

// --- Both -------------------------------------------------------------------------------------

void p2p_ice_candidate(SessionState& state, const SM::P2pIceCandidate& m) {
  // Each side picks its own relay mode and its own peer. The epoch must match as well as the
  // stream, so a candidate of an earlier route does not reach the current peer.
  client::Peer* target = nullptr;
  client::DirectRelayMode mode;
  if (is_own_stream(state, m.stream)) {
    mode = direct_test_switch(state.switches, false);
    if (auto* tx = state.transmit ? state.transmit->core() : nullptr) {
      for (auto& c : tx->direct)
        if (c.epoch == m.epoch && c.peer) target = &*c.peer;
    }
  } else {
    mode = direct_test_switch(state.switches, supervisor(state));
    auto* leg = state.reception ? state.reception->leg(m.stream.value) : nullptr;
    if (leg && leg->pending_direct && leg->pending_direct->epoch == m.epoch && leg->peer) target = &*leg->peer;
  }
  // A candidate without a matching peer is dropped, not kept for later.
  if (!target) return;
  // The counterpart, for candidates sent one by one, of stripping relay lines from the offer in
  // handle_prepared_watch_direct.
  if (refuses_relay_candidate(mode, m.candidate)) {
    core::log::debug("candidato de relay recusado (sem relay)", {{"candidate", m.candidate}});
    return;
  }
  // A candidate that the peer rejects is only logged; the route may still connect through others.
  if (auto added = target->add_remote_candidate(m.candidate); !added)
    core::log::debug("candidato p2p ignorado", {{"err", added.error().to_string()}, {"candidate", m.candidate}});
}

}  // namespace

bool is_direct_signalling_message(const SM& message) {
  // Routes in other modes are left to other handlers. handle_direct_signalling does not test the
  // mode itself, so this check has to come first.
  if (auto* r = std::get_if<SM::Route>(&message.kind)) return r->mode == protocol::RouteMode::P2p;
  return std::holds_alternative<SM::P2pOffer>(message.kind) || std::holds_alternative<SM::P2pAnswer>(message.kind) ||
         std::holds_alternative<SM::P2pIceCandidate>(message.kind) || std::holds_alternative<SM::P2pClose>(message.kind);
}

// The message is taken by value, so the pointers into it stay valid in the coroutine frame while a
// handler is suspended.
asio::awaitable<Result> handle_direct_signalling(SessionState& state, SM message) {
  if (auto* r = std::get_if<SM::Route>(&message.kind)) {
    if (is_own_stream(state, r->stream)) co_return co_await own_p2p_route(state, *r);
    co_return co_await watched_p2p_route(state, *r);
  }
  if (auto* o = std::get_if<SM::P2pOffer>(&message.kind)) {
    watched_p2p_offer(state, *o);
  } else if (auto* a = std::get_if<SM::P2pAnswer>(&message.kind)) {
    if (is_own_stream(state, a->stream)) co_return co_await own_p2p_answer(state, *a);
  } else if (auto* c = std::get_if<SM::P2pIceCandidate>(&message.kind)) {
    p2p_ice_candidate(state, *c);
  } else if (auto* c = std::get_if<SM::P2pClose>(&message.kind)) {
    core::log::info("p2p_close", {{"stream", c->stream.value}, {"epoch", c->epoch}});
    // For a watched stream the close is only logged; the leg is not touched here.
    if (is_own_stream(state, c->stream)) own_p2p_close(state, *c);
  } else {
    ignored(message);
  }
  co_return Result{};
}

asio::awaitable<Result> handle_prepared_watch_direct(SessionState& state, std::unique_ptr<PreparedConnection> prepared) {
  // The record must come from a watch leg's set-up: without watch_stream this dereference is
  // undefined.
  const auto stream = *prepared->watch_stream;
  const auto epoch = prepared->epoch;
  auto* leg = state.reception ? state.reception->leg(stream) : nullptr;
  // The leg may have been dropped or given another route while the set-up ran. The outcome is then
  // discarded, and its peer is destroyed with the record.
  if (!leg || !leg->pending_direct || leg->pending_direct->epoch != epoch) {
    core::log::debug("conexão direta superada", {{"stream", stream}, {"epoch", epoch}});
    co_return Result{};
  }
  if (!prepared->outcome) {
    state.post_line(
        fmt::format(fmt::runtime(texts::kDirectPreparationFailed), epoch, prepared->outcome.error().to_string()));
    co_return co_await give_up_watch_direct(state, stream, epoch);
  }
  auto& ready = *prepared->outcome;
  // Under relay-only mode a peer without a relayed address has no permitted path, even though its
  // preparation succeeded.
  const bool no_relay_available = prepared->mode == client::DirectRelayMode::RelayOnly && !ready.relayed;
  leg->peer.reset();
  leg->peer.emplace(std::move(ready.peer));
  // The readers take their sockets from the peer now in the leg, so they are started after it has
  // been moved in.
  leg->readers = state.hosts.spawn_socket_readers(leg->peer->sockets(), Leg::watch(stream));
  // Under no-relay mode the relay candidates are removed before the peer sees them: an offer with
  // one host and one relay candidate keeps only the host line. In other modes the text passes
  // unchanged.
  const auto offer = prepared->mode == client::DirectRelayMode::NoRelay ? drop_relay_candidate_lines(prepared->offer)
                                                                         : std::move(prepared->offer);
  auto answer = leg->peer->accept_offer(offer);
  // The gathering's status lines are posted before the outcome is judged, so they precede the
  // reason for giving up.
  for (auto& line : ready.lines) state.post_line(std::move(line));
  // Tested before the answer's own error, so a missing relay is the reason shown when both apply.
  // No answer is sent in either case.
  if (no_relay_available) {
    state.post_line(fmt::format(fmt::runtime(texts::kDirectNoRelayAvailable), epoch));
    co_return co_await give_up_watch_direct(state, stream, epoch);
  }
  if (!answer) {
    state.post_line(fmt::format(fmt::runtime(texts::kP2pOfferInvalid), stream, answer.error().to_string()));
    co_return co_await give_up_watch_direct(state, stream, epoch);
  }
  CM message{CM::P2pAnswer{SessionId{stream}, epoch, std::move(*answer)}};
  co_return co_await send_to_server(state, std::move(message));
}

rtc::PeerConfig direct_viewer_media_config(settings::VideoCodec codec, std::optional<settings::VideoCodec> light,
                                           bool audio, bool main10) {
  auto config = rtc_media_config(codec, audio, main10);
  if (!light || *light == codec) return config;
  // A light layer in another codec adds nothing, and the peer gets the main configuration alone.
  if (*light != settings::VideoCodec::H264 && *light != settings::VideoCodec::H265) return config;
  // Only the video entries are taken over, after the main codec's. With H.264 as main and H.265 as
  // light, the list starts with the H.264 configuration, audio included if on, and ends with the
  // H.265 video entries.
  for (const auto& p : rtc_media_config(*light, false, false).codecs)
    if (rtc::is_video(p.codec)) config.codecs.push_back(p);
  return config;
}

void close_direct_viewers(TransmissionCore& tx) {
  tx.direct.clear();
  // Pending epochs must go too, or own_p2p_route would still take a new route with the same epoch
  // for a repeated one.
  tx.pending_direct.clear();
}

std::expected<void, SessionError> start_pipeline_after_answer(SessionState& state) {
  // Does nothing, without an error, when the transmission has ended in the meantime. A failed
  // start is returned before the repaint.
  if (!state.transmit || !state.transmit->transmitting()) return {};
  if (auto started = state.transmit->start_pipeline(); !started) return started;
  state.repaint();
  return {};
}

}  // namespace tavimo::session
