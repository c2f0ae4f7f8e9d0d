#pragma once
// Percentile summaries of stage timings: p50/p95 of a sample list, and the per-stage summary of a trace.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavimo::core {
class JsonWriter;
}

namespace tavimo::decode {

struct Percentiles {
  float p50 = 0;
  float p95 = 0;
  std::uint32_t n = 0;
};

// Sorts `samples` in place by the IEEE 754 total order (-0 before +0) and picks the samples at
// round(0.5 (n - 1)) and round(0.95 (n - 1)), computed in 32-bit floats with halves away from zero.
// None for an empty list.
std::optional<Percentiles> percentiles(std::span<float> samples);

struct StageSummary {
  std::string_view name;  // one of a trace's static stage names
  Percentiles value;
};

struct LatencySummary {
  std::vector<StageSummary> stages;  // stages with at least one sample, in the trace's stage order
  std::uint32_t frames = 0;          // finished frames in the summary window
};

// {"n": n, "p50": p50, "p95": p95}; non-finite values as null.
void write_json(core::JsonWriter& out, const Percentiles& p);
// {"frames": frames, "stages": [[name, {...}], ...]}.
void write_json(core::JsonWriter& out, const LatencySummary& summary);
// The summary as carried under "latency" in telemetry samples: null when there is none.
void write_json(core::JsonWriter& out, const std::optional<LatencySummary>& summary);

// Percentiles of each stage's samples (sorted in place); stages without samples are left out, and
// none when no stage remains. `samples[i]` belongs to `names[i]`.
std::optional<LatencySummary> summarize_stages(std::span<const std::string_view> names,
                                               std::span<std::vector<float>> samples, std::uint32_t frames);

std::string to_json(const Percentiles& p);
std::string to_json(const LatencySummary& summary);

}  // namespace tavimo::decode
