/*
 * Chooses the jitter latency from network conditions and applies it to a pipeline.
 * PlayoutLatency::update jumps to the ceiling on trouble, rises directly to a higher target from
 * playout_target_ms and falls slowly once calm_ticks is high enough. It only returns the new
 * value; set_playout_latency writes it to the jitter buffer and the pipeline. The counters summed
 * by jitter_trouble_total are cumulative, so trouble has to be judged from their growth.
 */
#include "app/decode/playout.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/decode/receive_pipeline.hpp"
#include "app/decode/tick_texts.hpp"
#include "core/log.hpp"

namespace tavimo::decode {

namespace {

constexpr std::uint32_t kPlayoutStepMs = 20;
constexpr std::uint32_t kCalmSecondsBeforeFall = 30;
// After a fall the next one comes 5 calm seconds later.
constexpr std::uint32_t kCalmAfterFall = kCalmSecondsBeforeFall - 5;

// A float to u32: NaN and negatives to 0, beyond the range to its maximum, otherwise truncated.
std::uint32_t saturating_u32(float v) {
  // Written as a negated comparison because every comparison with NaN is false.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t playout_target_ms(float rtt_ms, float jitter_ms, std::uint32_t floor_ms) {
  // In 64 bits the +40 and the rounding cannot wrap a huge round trip down to a small latency.
  std::uint64_t raw = std::uint64_t{saturating_u32(2.0f * rtt_ms + 4.0f * jitter_ms)} + 40;
  // Integer rounding up: a raw value of 166 gives 185 / 20 * 20 = 180, while 160 stays 160.
  std::uint64_t rounded = (raw + kPlayoutStepMs - 1) / kPlayoutStepMs * kPlayoutStepMs;
  if (rounded < floor_ms) return floor_ms;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, kPlayoutCeilingMs));
}

std::optional<std::uint32_t> PlayoutLatency::update(bool trouble, std::optional<float> rtt_ms, float jitter_ms) {
  if (trouble) {
    calm_ticks = 0;
    if (current_ms >= kPlayoutCeilingMs) return std::nullopt;
    // The latency that proved too small sets the new floor: trouble at 100 ms makes the floor 120
    // and the latency 200. Trouble at the ceiling leaves the floor alone.
    floor_ms = current_ms < kPlayoutCeilingMs - kPlayoutStepMs ? current_ms + kPlayoutStepMs : kPlayoutCeilingMs;
    current_ms = kPlayoutCeilingMs;
    return current_ms;
  }
  // Counted before the round trip is checked, so calm seconds add up even without a measurement.
  if (calm_ticks < std::numeric_limits<std::uint32_t>::max()) ++calm_ticks;
  if (!rtt_ms || std::isnan(*rtt_ms)) return std::nullopt;
  const std::uint32_t target = playout_target_ms(*rtt_ms, jitter_ms, floor_ms);
  if (target > current_ms) {
    current_ms = target;
    calm_ticks = 0;
    return current_ms;
  }
  if (calm_ticks < kCalmSecondsBeforeFall || target >= current_ms) return std::nullopt;
  // Falls by at most 20 ms and not below the target: 200 with a target of 190 goes to 190.
  current_ms = std::max(current_ms > kPlayoutStepMs ? current_ms - kPlayoutStepMs : 0, target);
  calm_ticks = kCalmAfterFall;
  return current_ms;
}

std::uint64_t jitter_trouble_total(const std::optional<JitterStats>& audio, const std::optional<JitterStats>& video) {
  std::uint64_t total = 0;
  for (const auto* stats : {&audio, &video}) {
    if (!*stats) continue;
    total += (*stats)->lost.value_or(0);
    total += (*stats)->late.value_or(0);
  }
  return total;
}

void set_playout_latency(std::uint32_t ms, GstElement* pipeline, const char* jitter_name) {
  if (!pipeline) return;
  if (GstElement* jitter = gst_bin_get_by_name(GST_BIN(pipeline), jitter_name)) {
    g_object_set(jitter, "latency", static_cast<guint>(ms), nullptr);
    gst_object_unref(jitter);
  }
  gst_pipeline_set_latency(GST_PIPELINE(pipeline), (std::uint64_t{ms} + kPlayoutSinkMs) * GST_MSECOND);
  // Elements take up the changed latencies only when the pipeline distributes them again.
  if (!gst_bin_recalculate_latency(GST_BIN(pipeline)))
    core::log::warn(texts::kLatencyNotRecalculated, {{"err", "Failed to recalculate latency"}});
}

}  // namespace tavimo::decode
