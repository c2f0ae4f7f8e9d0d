/*
 * Turns the counters and latency lists of a capture window into log lines. element_age_report
 * decides when a window is due, drains the age probes through element_age_fragment, formats the
 * rest through capture_stats_fields and then starts an empty window.
 */
#include "app/capture/dxgi/capture_stats.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/capture/texts.hpp"
#include "app/decode/common/percentiles.hpp"

namespace tavimo::capture::dxgi {

using namespace std::chrono_literals;

// The lock covers both reading and clearing, so a sample added by another thread isn't lost
// between the two.
std::optional<std::string> element_age_fragment(AgeSamples& probe) {
  std::lock_guard lock(probe.mutex);
  const auto p = decode::percentiles(probe.ages_ms);
  if (!p) return std::nullopt;
  probe.ages_ms.clear();
  return fmt::format(fmt::runtime(texts::kDxgiAgeFragment), probe.label, p->p50, p->p95);
}

std::vector<core::log::Field> capture_stats_fields(CaptureStats& s, double seconds) {
  // Keeps the rates finite for a window that ends at once.
  seconds = std::max(seconds, 0.001);
  const auto rate = [&](std::uint64_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / seconds); };
  std::vector<core::log::Field> fields;
  fields.emplace_back("fps", rate(s.pushed));
  fields.emplace_back("pushed", s.pushed);
  fields.emplace_back("keyframe_repeats", s.keyframe_repeats);
  fields.emplace_back("heartbeats", s.heartbeats);
  fields.emplace_back("presents_per_s", rate(s.present_interval_ms.size()));
  fields.emplace_back("rate_limited", s.rate_limited);
  fields.emplace_back("backpressure", s.backpressure);
  fields.emplace_back("poll_repeats", s.poll_repeats);
  fields.emplace_back("initial_grabs", s.initial_grabs);
  fields.emplace_back("pointer_only", s.pointer_only);
  fields.emplace_back("dropped", s.dropped);
  fields.emplace_back("access_lost", s.access_lost);
  const auto pair = [&](std::string_view name, std::vector<float>& list) {
    if (const auto p = decode::percentiles(list))
      fields.emplace_back(name, fmt::format(fmt::runtime(texts::kDxgiPercentilePair), p->p50, p->p95));
  };
  pair("present_interval_ms", s.present_interval_ms);
  pair("present_to_acquire_ms", s.present_to_acquire_ms);
  pair("acquire_to_push_ms", s.acquire_to_push_ms);
  return fields;
}

void element_age_report(bool final, CaptureStats& stats, std::span<const std::shared_ptr<AgeSamples>> ages,
                        core::Instant now) {
  const auto elapsed = now - stats.window_start;
  // The cast drops fractions: 9.9 s counts as 9 and waits, 10.0 s reports.
  if (!final && std::chrono::duration_cast<std::chrono::seconds>(elapsed) <= 9s) return;
  // An idle window keeps its start, so the quiet time is part of the next report and lowers its
  // rates: 300 pushes after 20 s give 15.0 fps.
  if (stats.pushed == 0 && stats.timeouts == 0 && stats.access_lost == 0) return;

  std::vector<std::string> fragments;
  for (const auto& probe : ages)
    if (probe)
      if (auto text = element_age_fragment(*probe)) fragments.push_back(std::move(*text));
  if (!fragments.empty()) core::log::info(texts::kDxgiStatsAges, {{"ages", fmt::format("{}", fmt::join(fragments, "; "))}});

  const auto fields = capture_stats_fields(stats, std::chrono::duration<double>(elapsed).count());
  core::log::write(core::log::Level::Info, texts::kDxgiStats, fields);
  stats = CaptureStats{};
  // Set after the reset, which also cleared window_start; otherwise the next elapsed time would
  // count from the clock's epoch.
  stats.window_start = now;
}

}  // namespace tavimo::capture::dxgi
