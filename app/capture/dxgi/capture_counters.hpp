#pragma once
// The own capture's counters, incremented by its worker and read by the transmit statistics at any time.
#include <atomic>
#include <cstdint>

namespace tavimo::capture::dxgi {

struct CaptureCounters {
  std::atomic<std::uint64_t> pushed{0};   // buffers the appsrc accepted
  std::atomic<std::uint64_t> dropped{0};  // new frames held back by the in-flight limit or a full pool
};

}  // namespace tavimo::capture::dxgi
