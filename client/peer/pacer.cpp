#include "client/peer/pacer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavimo::client {
namespace {

// Queued video should leave within this window, whatever the configured rate.
constexpr Duration kDrainWindow = std::chrono::milliseconds(50);
constexpr Duration kMinDrainWindow = std::chrono::milliseconds(1);
// After a wait the bucket may refill to at least this much data at the current rate.
constexpr double kWaitCapSeconds = 0.004;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Pacer Pacer::from_config(const PacingConfig& config, Instant now) {
  Pacer p;
  p.last = now;
  p.rate_bps = std::max<std::uint64_t>(config.rate_bps, 8);
  if (config.burst_bytes) {
    p.burst = *config.burst_bytes == 0 ? 1.0 : static_cast<double>(*config.burst_bytes);
    p.backlog_floor = false;
  } else {
    p.burst = kDefaultBurstBytes;
    p.backlog_floor = true;
  }
  p.bucket = p.burst;
  p.waiting = false;
  return p;
}

std::optional<Instant> Pacer::next_send(std::uint64_t size, Instant now, const SendBacklog& backlog) {
  Duration elapsed = std::max(now - last, Duration::zero());
  last = now;

  double rate = static_cast<double>(rate_bps) * 0.125;
  if (backlog_floor && backlog.oldest) {
    Duration age = std::max(now - *backlog.oldest, Duration::zero());
    Duration window = std::max(kDrainWindow - age, kMinDrainWindow);
    rate = std::max(rate, static_cast<double>(backlog.bytes) / seconds(window));
  }

  double cap = waiting ? std::max(burst, kWaitCapSeconds * rate) : burst;
  // Refilling never cuts a bucket that is already above the cap.
  bucket = std::max(bucket, std::min(bucket + seconds(elapsed) * rate, cap));

  auto need = static_cast<double>(size);
  if (need <= bucket) {
    bucket -= need;
    waiting = false;
    return std::nullopt;
  }
  waiting = true;
  double wait_ns = std::round((need - bucket) / rate * 1e9);
  return now + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns)));
}

}  // namespace tavimo::client
