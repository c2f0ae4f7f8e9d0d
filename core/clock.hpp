#pragma once
// Injected time: every timer, deadline and age reads a Clock so tests can drive it by hand.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavimo::core {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The real clocks of the process.
class SystemClock final : public Clock {
public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

const Clock& system_clock();

// A clock that only moves when told to; monotonic and wall time move together.
class ManualClock final : public Clock {
public:
  explicit ManualClock(WallTime wall_start = WallTime{std::chrono::seconds{1'700'000'000}})
      : wall_start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start.time_since_epoch()).count()) {}

  Instant now() const override { return Instant{std::chrono::nanoseconds{elapsed_ns_.load(std::memory_order_acquire)}}; }
  WallTime wall_now() const override {
    return WallTime{std::chrono::duration_cast<WallTime::duration>(
        std::chrono::nanoseconds{wall_start_ns_ + elapsed_ns_.load(std::memory_order_acquire)})};
  }

  void advance(Duration d) {
    elapsed_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_acq_rel);
  }
  // Moves forward to `t`; never backwards.
  void advance_to(Instant t) {
    auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    auto cur = elapsed_ns_.load(std::memory_order_acquire);
    while (cur < target && !elapsed_ns_.compare_exchange_weak(cur, target, std::memory_order_acq_rel)) {
    }
  }

private:
  std::int64_t wall_start_ns_;
  std::atomic<std::int64_t> elapsed_ns_{0};
};

// Milliseconds since the Unix epoch (negative before it).
inline std::int64_t unix_millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A deadline measured on a Clock.
struct Deadline {
  Instant at;
  bool expired(const Clock& clock) const { return clock.now() >= at; }
  Duration remaining(const Clock& clock) const {
    auto now = clock.now();
    return now >= at ? Duration::zero() : at - now;
  }
};

}  // namespace tavimo::core
