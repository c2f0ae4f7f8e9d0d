/*
 * Reduces lists of stage timings to p50 and p95 and writes the results as JSON. summarize_stages
 * calls percentiles for each stage and keeps those with samples; the write_json overloads then
 * nest, from the optional summary down to one stage's values. Sorting happens in the caller's own
 * buffers.
 */
#include "app/decode/common/percentiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/json_writer.hpp"

namespace tavimo::decode {
namespace {

// Flips every bit but the sign of a negative value; its own inverse.
std::int32_t flip_negative(std::int32_t bits) {
  // The arithmetic shift yields all ones for a negative value, and the unsigned shift then clears
  // the top bit, leaving the mask 0x7FFFFFFF; otherwise the mask is 0. Larger negative magnitudes
  // thus get smaller keys, so -2 sorts before -1.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Maps a float onto a signed integer whose order is the IEEE 754 total order.
std::int32_t total_order_key(float f) { return flip_negative(std::bit_cast<std::int32_t>(f)); }

// `n` must not be 0, since n - 1 would wrap. With n = 10, p50 takes round(4.5) = index 5 and p95
// takes round(8.55) = index 9.
std::size_t rank_index(float fraction, std::size_t n) {
  float last = static_cast<float>(n - 1);
  auto index = static_cast<std::size_t>(std::round(fraction * last));
  // Above 2^24 samples the float product can round past the end.
  return std::min(index, n - 1);
}

}  // namespace

std::optional<Percentiles> percentiles(std::span<float> samples) {
  if (samples.empty()) return std::nullopt;
  // Integer keys sort faster than floats through a key comparator.
  std::vector<std::int32_t> keys(samples.size());
  std::transform(samples.begin(), samples.end(), keys.begin(), total_order_key);
  std::sort(keys.begin(), keys.end());
  std::transform(keys.begin(), keys.end(), samples.begin(),
                 [](std::int32_t k) { return std::bit_cast<float>(flip_negative(k)); });
  std::size_t n = samples.size();
  return Percentiles{
      .p50 = samples[rank_index(0.5f, n)],
      .p95 = samples[rank_index(0.95f, n)],
      .n = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)),
  };
}

std::optional<LatencySummary> summarize_stages(std::span<const std::string_view> names,
                                               std::span<std::vector<float>> samples, std::uint32_t frames) {
  LatencySummary summary;
  summary.frames = frames;
  // Stops at the shorter list, so an extra name or sample list is ignored.
  for (std::size_t i = 0; i < names.size() && i < samples.size(); ++i) {
    if (auto p = percentiles(samples[i])) summary.stages.push_back({names[i], *p});
  }
  if (summary.stages.empty()) return std::nullopt;
  return summary;
}

void write_json(core::JsonWriter& out, const Percentiles& p) {
  out.begin_object();
  out.key("n").integer(p.n);
  out.key("p50").number_f32(p.p50);
  out.key("p95").number_f32(p.p95);
  out.end_object();
}

void write_json(core::JsonWriter& out, const LatencySummary& summary) {
  out.begin_object();
  out.key("frames").integer(summary.frames);
  out.key("stages").begin_array();
  for (const auto& stage : summary.stages) {
    out.begin_array().string(stage.name);
    write_json(out, stage.value);
    out.end_array();
  }
  out.end_array();
  out.end_object();
}

void write_json(core::JsonWriter& out, const std::optional<LatencySummary>& summary) {
  if (summary) {
    // Dereferencing selects the LatencySummary overload; passing the optional itself would call
    // this function again.
    write_json(out, *summary);
  } else {
    out.null();
  }
}

std::string to_json(const Percentiles& p) {
  core::JsonWriter out;
  write_json(out, p);
  return out.take();
}

std::string to_json(const LatencySummary& summary) {
  core::JsonWriter out;
  write_json(out, summary);
  return out.take();
}

}  // namespace tavimo::decode
