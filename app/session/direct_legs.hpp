#pragma once
// The direct connections' bookkeeping: the fallback of failed connections to the media server, the
// statistics and media-report listings of the direct paths, the relay-candidate test, and the leg tick's
// rules for direct routes that never carried media.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/direct_switches.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"
#include "protocol/client_message.hpp"

namespace tavimo::session {

struct SessionState;

// A direct route that carried no media within this time is given up.
inline constexpr core::Duration kDirectMediaLimit = std::chrono::seconds(10);
// Legs in one media report at most.
inline constexpr std::size_t kMediaReportLegs = 64;

// Whether the ICE candidate's type is relay: the token right after the first "typ" token is "relay".
bool is_relay_candidate(std::string_view line);
// A remote candidate that the relay mode refuses: a relay candidate under no-relay mode.
bool refuses_relay_candidate(client::DirectRelayMode mode, std::string_view candidate);
// The SDP without its "a=candidate:" lines of relay candidates; other lines keep their line ends.
std::string drop_relay_candidate_lines(std::string_view sdp);

// Removes the failed connections of the transmission; for each one still listed posts "conexão direta
// perdida (…)", refreshes the direct-viewer note and sends `p2p_failed`. Without a room the list is
// dropped; a failed send ends the call.
boost::asio::awaitable<std::expected<void, SessionError>> fall_back_to_sfu(SessionState& state,
                                                                           std::vector<FailedDirect> failed);

struct DirectConnectionStats {
  std::uint64_t epoch = 0;
  SessionId viewer;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint8_t relay_usage = 0;  // bit 0: through the own relay; bit 1: from the other side's relay
  bool operator==(const DirectConnectionStats&) const = default;
};
// The transmission's direct connections that moved bytes, in list order; relay usage 0 while relay use is
// not reported (the no-relay switch alone).
std::vector<DirectConnectionStats> direct_connection_stats(const TransmissionCore& tx, const DirectSwitches& switches);

// The epochs of connections that never carried media, are not marked lost and were set up 10 s ago or more.
std::vector<std::uint64_t> stalled_direct_viewers(const std::vector<DirectConnection>& direct, core::Instant now);
// Their epochs, in order.
std::vector<std::uint64_t> direct_viewer_keys(const std::vector<DirectConnection>& direct);
// Removes every connection with that epoch (its peer, readers and shared handles go with it); the count removed.
std::size_t remove_direct_viewer(std::vector<DirectConnection>& direct, std::uint64_t epoch);

// One direct path that may go into a media report.
struct MediaReportCandidate {
  SessionId stream;
  std::uint64_t epoch = 0;
  SessionId peer;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint8_t relay_usage = 0;
  bool relay_policy = false;  // the viewer's supervisor flag, for a watched stream
};
// The report's legs: candidates without traffic left out, at most kMediaReportLegs, in order; the route is
// `direct` without the relay bits while only the no-relay switch (and no policy flag) is on.
std::vector<protocol::MediaReportLeg> media_report_legs(std::span<const MediaReportCandidate> candidates,
                                                        const DirectSwitches& switches);
// The candidates of the session: watch legs on a pending direct route, then the transmission's direct viewers.
std::vector<MediaReportCandidate> media_report_candidates(SessionState& state);

// The leg tick's direct-route work: drops the transmission's direct connections that carried no media for
// 10 s (silently), gives up the watch legs' direct routes without media for 10 s (line and `p2p_failed`),
// and sends the media report every 30 s when the room asked for it. A failed send is returned.
boost::asio::awaitable<std::expected<void, SessionError>> direct_leg_tick(SessionState& state, core::Instant now);

}  // namespace tavimo::session
