// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/direct_legs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "app/session/connect.hpp"
#include "app/session/direct_texts.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using Result = std::expected<void, SessionError>;
using CM = protocol::ClientMessage;

namespace {

// Looks after the direct connections of a visit, both those that send the own stream to viewers
// and those that receive watched streams. Text helpers recognise relay candidates and strip them
// from session descriptions; list helpers find, remove and summarise connections by epoch.
// direct_leg_tick drives the periodic part: it drops stalled viewers, gives up watch legs without
// media and sends the media report, in that order, and a failed send skips the rest.
// fall_back_to_sfu handles connections already known to have failed. Both report a lost route to
// the server with P2pFailed.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Only the low two bits count: bit 0 is a relay on the local side, bit 1 on the remote side. A
// usage of 6 gives 6 & 3 = 2, RelayRemote.
protocol::LegRoute leg_route(std::uint8_t usage) {
  switch (usage & 3) {
    case 1: return protocol::LegRoute::RelayLocal;
    case 2: return protocol::LegRoute::RelayRemote;
    case 3: return protocol::LegRoute::RelayBoth;
    default: return protocol::LegRoute::Direct;
  }
}

std::string_view fallback_text(const SessionState& state) {
  const bool sfu = state.status.read([](const SessionStatus& s) { return s.sfu_available; });
  return sfu ? texts::kFallbackSfu : texts::kFallbackNoSfu;
}

}  // namespace

// Looks at the word after the first "typ", so "typ relay" matches, while "typ srflx" or a line
// ending in "typ" does not. Whole words are compared, so "relay" elsewhere in the line has no
// effect.
bool is_relay_candidate(std::string_view line) {
  const auto t = tokens(line);
  auto typ = std::find(t.begin(), t.end(), std::string_view("typ"));
  return typ != t.end() && std::next(typ) != t.end() && *std::next(typ) == "relay";
}

bool refuses_relay_candidate(client::DirectRelayMode mode, std::string_view candidate) {
  return mode == client::DirectRelayMode::NoRelay && is_relay_candidate(candidate);
}

// Each line is copied with its own line ending, so what remains is byte for byte the input,
// including a last line without a newline. A trailing "\r" does not hide a match, because the
// tokenizer counts it as a space.
std::string drop_relay_candidate_lines(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find('\n', at);
    const auto next = end == std::string_view::npos ? sdp.size() : end + 1;
    const auto line = sdp.substr(at, next - at);
    if (!(line.starts_with("a=candidate:") && is_relay_candidate(line))) out.append(line);
    at = next;
  }
  return out;
}

asio::awaitable<Result> fall_back_to_sfu(SessionState& state, std::vector<FailedDirect> failed) {
  if (!state.room || failed.empty()) co_return Result{};
  const auto text = std::string(fallback_text(state));
  const auto own = state.room->own_session;
  for (auto& f : failed) {
    // Fetched again for each entry: the send below suspends, and the transmission may have ended
    // by the time it resumes.
    auto* tx = state.transmit ? state.transmit->core() : nullptr;
    if (!tx) break;
    // Removal doubles as the duplicate check. For failed epochs 5, 5, 8 the second 5 removes
    // nothing, so no second line or P2pFailed goes out for it.
    if (remove_direct_viewer(tx->direct, f.epoch) == 0) continue;
    state.post_line(fmt::format(fmt::runtime(texts::kDirectLostLine), f.epoch, f.reason, text));
    state.transmit->note_direct_watchers();
    CM message{CM::P2pFailed{own, f.epoch}};
    auto sent = co_await send_to_server(state, std::move(message));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return Result{};
}

// Connections without a peer, or with no bytes in either direction, are left out. Relay usage
// reads 0 unless the switches report it, so a 0 here does not prove a direct path.
std::vector<DirectConnectionStats> direct_connection_stats(const TransmissionCore& tx, const DirectSwitches& switches) {
  std::vector<DirectConnectionStats> out;
  for (const auto& c : tx.direct) {
    if (!c.peer) continue;
    const auto& s = c.peer->state();
    if (s.stats_bytes_sent == 0 && s.stats_bytes_received == 0) continue;
    out.push_back({c.epoch, c.viewer, s.stats_bytes_sent, s.stats_bytes_received,
                   switches.reports_relay() ? c.peer->relay_usage() : std::uint8_t{0}});
  }
  return out;
}

std::vector<std::uint64_t> stalled_direct_viewers(const std::vector<DirectConnection>& direct, core::Instant now) {
  std::vector<std::uint64_t> out;
  for (const auto& c : direct)
    if (!c.reported && !c.failed && now - c.set_up_at >= kDirectMediaLimit) out.push_back(c.epoch);
  return out;
}

std::vector<std::uint64_t> direct_viewer_keys(const std::vector<DirectConnection>& direct) {
  std::vector<std::uint64_t> out;
  for (const auto& c : direct) out.push_back(c.epoch);
  return out;
}

// Removes every connection with this epoch and returns how many there were. When it returns more
// than 0, pointers into the list from before the call must no longer be used.
std::size_t remove_direct_viewer(std::vector<DirectConnection>& direct, std::uint64_t epoch) {
  const auto n = static_cast<std::size_t>(std::ranges::count(direct, epoch, &DirectConnection::epoch));
  if (n == 0) return 0;
  // Peers move but do not assign: the kept connections move into a new list, the removed ones go with the old.
  std::vector<DirectConnection> kept;
  kept.reserve(direct.size() - n);
  for (auto& c : direct)
    if (c.epoch != epoch) kept.push_back(std::move(c));
  direct.swap(kept);
  return n;
}

std::vector<protocol::MediaReportLeg> media_report_legs(std::span<const MediaReportCandidate> candidates,
                                                        const DirectSwitches& switches) {
  std::vector<protocol::MediaReportLeg> out;
  for (const auto& c : candidates) {
    // The cap counts accepted legs only, so idle candidates do not use up places. Candidates past
    // the cap are dropped, which makes their order matter.
    if (out.size() >= kMediaReportLegs) break;
    if (c.sent == 0 && c.received == 0) continue;
    // With relays switched off and no relay policy on the leg, the route is reported as Direct
    // whatever the usage bits say.
    const bool plain = switches.no_relay && !switches.relay && !c.relay_policy;
    out.push_back({c.stream, c.epoch, c.peer, plain ? protocol::LegRoute::Direct : leg_route(c.relay_usage), c.sent,
                   c.received});
  }
  return out;
}

// Watched streams come before the own stream's viewers, so they take the report's places first
// when there are more candidates than it can hold.
std::vector<MediaReportCandidate> media_report_candidates(SessionState& state) {
  auto [own, supervisor] = state.status.read(
      [](const SessionStatus& s) { return std::pair{s.own_session, s.supervisor}; });
  std::vector<MediaReportCandidate> out;
  auto add = [&](SessionId stream, std::uint64_t epoch, SessionId peer, const client::Peer& p, bool policy) {
    const auto& s = p.state();
    out.push_back({stream, epoch, peer, s.stats_bytes_sent, s.stats_bytes_received, p.relay_usage(), policy});
  };
  if (state.reception) {
    for (auto stream : state.reception->streams()) {
      auto* leg = state.reception->leg(stream);
      if (!leg || !leg->epoch || !leg->pending_direct || !leg->peer) continue;
      // True for a supervisor on any stream but its own: with own session 4, stream 9 gets the
      // policy and stream 4 does not. Without an own session, every stream of a supervisor gets
      // it.
      const bool policy = supervisor && !(own && own->value == stream);
      add(SessionId{stream}, *leg->epoch, SessionId{stream}, *leg->peer, policy);
    }
  }
  if (auto* tx = own && state.transmit ? state.transmit->core() : nullptr) {
    for (const auto& c : tx->direct)
      if (c.peer) add(*own, c.epoch, c.viewer, *c.peer, false);
  }
  return out;
}

asio::awaitable<Result> direct_leg_tick(SessionState& state, core::Instant now) {
  // The transmission's direct connections that never carried media go without a word.
  if (auto* tx = state.room && state.transmit ? state.transmit->core() : nullptr) {
    // The epochs are copied out before any removal, because remove_direct_viewer replaces the
    // list's contents and would break a loop running over it.
    const auto stalled = stalled_direct_viewers(tx->direct, now);
    for (auto epoch : stalled) remove_direct_viewer(tx->direct, epoch);
    if (!stalled.empty()) state.transmit->note_direct_watchers();
  }

  // Watch legs whose direct route carried no media: give it up so the server can route them otherwise.
  if (state.reception) {
    // Legs are gathered first and messages sent afterwards, because each send suspends and the
    // reception's streams could change in the middle of the loop.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> given_up;  // stream, epoch
    for (auto stream : state.reception->streams()) {
      auto* leg = state.reception->leg(stream);
      if (!leg || !leg->pending_direct || leg->pending_direct->reported || leg->direct_up) continue;
      if (now - leg->pending_direct->route_at < kDirectMediaLimit) continue;
      // Marked before the send, so later ticks skip this pending route and it is given up only
      // once.
      leg->pending_direct->reported = true;
      given_up.emplace_back(stream, leg->pending_direct->epoch);
    }
    const auto text = std::string(fallback_text(state));
    for (auto [stream, epoch] : given_up) {
      state.post_line(fmt::format(fmt::runtime(texts::kDirectNoMedia),
                                  std::chrono::duration_cast<std::chrono::seconds>(kDirectMediaLimit).count(), epoch,
                                  text));
      CM message{CM::P2pFailed{SessionId{stream}, epoch}};
      auto sent = co_await send_to_server(state, std::move(message));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
  }

  // Media report of the direct paths.
  const bool wanted = state.status.read([](const SessionStatus& s) { return s.media_report; });
  if (wanted && now >= state.next_media_report) {
    // Moved forward even when no leg qualifies or the send fails, so the next attempt is at least
    // 30 s away rather than on the next tick.
    state.next_media_report = now + std::chrono::seconds(30);
    auto legs = media_report_legs(media_report_candidates(state), state.switches);
    if (!legs.empty()) {
      CM message{CM::MediaReport{std::move(legs)}};
      auto sent = co_await send_to_server(state, std::move(message));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
  }
  co_return Result{};
}

}  // namespace tavimo::session
