#pragma once
// A token bucket that spreads a Peer's outgoing datagrams over time. It never sleeps: it answers with
// the instant a datagram may leave, so one loop can drive many peers.
#include <cstdint>
#include <optional>

#include "core/clock.hpp"

namespace tavimo::client {

using core::Duration;
using core::Instant;

struct PacingConfig {
  std::uint64_t rate_bps = 0;
  // Nothing: 24576 bytes, and the queued video backlog may raise the rate.
  std::optional<std::uint64_t> burst_bytes;
  bool operator==(const PacingConfig&) const = default;
};

// Queued video bytes and when the oldest of them was queued.
struct SendBacklog {
  std::uint64_t bytes = 0;
  std::optional<Instant> oldest;
  bool operator==(const SendBacklog&) const = default;
};

inline constexpr double kDefaultBurstBytes = 24576.0;

struct Pacer {
  Instant last;
  std::uint64_t rate_bps = 8;
  double burst = kDefaultBurstBytes;
  double bucket = kDefaultBurstBytes;
  bool backlog_floor = true;
  bool waiting = false;

  // A full bucket at `now`.
  static Pacer from_config(const PacingConfig& config, Instant now);

  // Nothing: the datagram may leave now and its tokens are taken. An instant: not before then.
  std::optional<Instant> next_send(std::uint64_t size, Instant now, const SendBacklog& backlog);
};

}  // namespace tavimo::client
