#pragma once
// Reconnecting a room visit whose connection was lost: the delay between attempts and what the user's
// transmission and watches become while the connection is down.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

// 2^(attempt-1) s (attempt 0 counts as 1), at most 15 s, times 1 + jitter (jitter clamped to [0, 0.25]).
core::Duration reconnect_delay(std::uint32_t attempt, double jitter);
// SipHash-1-3 of the wall clock's nanoseconds under a per-thread key: [0, 0.24975] in steps of 0.00025.
double jitter_fraction();
// SipHash-1-3 of `data` under a 16-byte key; false when OpenSSL cannot compute it.
std::optional<std::uint64_t> siphash13(const std::uint8_t (&key)[16], std::span<const std::uint8_t> data);

namespace reconnect {

// One watch to restore after the rejoin.
struct WatchResume {
  std::uint64_t stream = 0;
  std::optional<std::string> publisher_key;
  std::string publisher_name;
  std::optional<std::uint32_t> layer_limit;
  core::Instant started_at{};
  float volume = 1.0f;
  bool muted = false;
  bool remote_control_mode = false;
};

struct ReconnectPending {
  std::optional<TransmitRequest> transmission;
  bool transmission_muted = false;
  std::vector<WatchResume> watches;  // by the instant each began, oldest first
};

// One fresh watching entry per resume (stream, volume, mute, remote-control choice).
std::vector<WatchedStream> fresh_watching(const ReconnectPending& pending);
// The attempt, the instant of the next one (none: trying now) and the resumes, in the status.
void publish_reconnect_state(SessionState& state, const ReconnectPending& pending, std::uint32_t attempt,
                             std::optional<core::Instant> next);

// What a command does to the pending resumes while the connection is down; true: stop the reconnect.
bool handle_command_while_reconnecting(SessionState& state, ReconnectPending& pending, std::optional<SessionCommand> command);

}  // namespace reconnect

// Reconnects after `lost` with the visit's join arguments; success: the room is joined again and its
// transmission and watches are resumed, or the user stopped (the room is then left). An error: the
// reconnect gave up.
// A rejoin counts as healed once it held for `kRejoinHeld`: a loss before that goes on with the schedule
// (attempt count and two-minute budget) of the reconnect that made it, so a server that takes each join
// and drops it is not rejoined every second without end.
inline constexpr core::Duration kRejoinHeld = std::chrono::seconds(30);
struct ReconnectSchedule {
  core::Instant began{};     // when the reconnect began
  std::uint32_t attempt = 0;  // the attempt that rejoined
  core::Instant rejoined_at{};
};
struct ReconnectOutcome {
  bool rejoined = false;
  ReconnectSchedule schedule;  // with `rejoined`
};
// `earlier`: the schedule of the reconnect that made this visit's connection, none for the first join.
boost::asio::awaitable<std::expected<ReconnectOutcome, SessionError>> reconnect_room(
    SessionState& state, core::Receiver<SessionCommand>& commands, const command::Join& join, const SessionError& lost,
    std::optional<ReconnectSchedule> earlier = std::nullopt);

}  // namespace tavimo::session
