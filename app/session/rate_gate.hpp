#pragma once
// A gate with two rates for repeated notices: the first answer passes at most once a second, the second
// at most once every 30 s. A new gate passes both.
#include <chrono>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace tavimo::session {

struct TwoRateGate {
  std::optional<core::Instant> fast_last;
  std::optional<core::Instant> slow_last;
};

// (fast, slow); both are looked at on every call, and each one that passes remembers `now`.
inline std::pair<bool, bool> two_rate_gate(TwoRateGate& gate, core::Instant now) {
  auto pass = [now](std::optional<core::Instant>& last, core::Duration spacing) {
    if (last && now - *last < spacing) return false;
    last = now;
    return true;
  };
  const bool fast = pass(gate.fast_last, std::chrono::seconds(1));
  const bool slow = pass(gate.slow_last, std::chrono::seconds(30));
  return {fast, slow};
}

}  // namespace tavimo::session
