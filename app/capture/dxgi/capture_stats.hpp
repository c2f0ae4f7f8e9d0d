#pragma once
// The own capture's report window: what happened to its frames, logged about every ten seconds and once at
// the end as one "captura DXGI" line (rates, counters, p50 / p95 of three latency lists), preceded by the
// frames' age at the output of each observed element when the latency trace is on.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/dxgi/pad_probes.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace tavimo::capture::dxgi {

struct CaptureStats {
  core::Instant window_start{};
  std::vector<float> present_interval_ms;
  std::vector<float> present_to_acquire_ms;
  std::vector<float> acquire_to_push_ms;
  std::uint64_t pushed = 0;
  std::uint64_t keyframe_repeats = 0;
  std::uint64_t heartbeats = 0;
  std::uint64_t poll_repeats = 0;
  std::uint64_t initial_grabs = 0;
  std::uint64_t pointer_only = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t backpressure = 0;
  std::uint64_t dropped = 0;
  std::uint64_t timeouts = 0;  // not printed
  std::uint64_t access_lost = 0;
};

// "label p50 / p95" of the probe's samples, which it empties; none without samples.
std::optional<std::string> element_age_fragment(AgeSamples& probe);

// The fields of the "captura DXGI" line for a window of `seconds` (at least 0.001).
std::vector<core::log::Field> capture_stats_fields(CaptureStats& stats, double seconds);

// Called after every loop iteration (and with `final` at the end): reports and restarts the window once
// more than 9 whole seconds have passed, unless the capture did nothing at all.
void element_age_report(bool final, CaptureStats& stats, std::span<const std::shared_ptr<AgeSamples>> ages,
                        core::Instant now);

}  // namespace tavimo::capture::dxgi
