#pragma once
// The jitter-buffer latency of a buffered watch leg, following the network: up at once to cover the
// round trip and jitter or any new loss, down by 20 ms steps after calm seconds.
#include <cstdint>
#include <optional>

typedef struct _GstElement GstElement;

namespace tavimo::decode {

struct JitterStats;

inline constexpr std::uint32_t kPlayoutCeilingMs = 200;
inline constexpr std::uint32_t kPlayoutStartFloorMs = 60;
// What the sinks add on top of the jitter latency outside low latency.
inline constexpr std::uint32_t kPlayoutSinkMs = 60;

// Used only outside low latency; lives with the leg and is never reset.
struct PlayoutLatency {
  std::uint32_t current_ms = kPlayoutCeilingMs;
  std::uint32_t floor_ms = kPlayoutStartFloorMs;  // never above the ceiling
  std::uint32_t calm_ticks = 0;                   // seconds since the last trouble or change

  // Once a second: the new latency when it changed. A round trip of NaN counts as none.
  std::optional<std::uint32_t> update(bool trouble, std::optional<float> rtt_ms, float jitter_ms);
};

// 2 x rtt + 4 x jitter + 40 (saturating; negative and NaN sums count as 0), rounded up to a multiple
// of 20, then at least `floor_ms` and at most the ceiling.
std::uint32_t playout_target_ms(float rtt_ms, float jitter_ms, std::uint32_t floor_ms);

// The latency a listener hears: jitter latency + 60 outside low latency, the jitter latency itself in it.
constexpr std::uint32_t playout_ms(std::uint32_t jitter_ms, bool low_latency) {
  return low_latency ? jitter_ms : jitter_ms + kPlayoutSinkMs;
}

// Lost and late packets of both jitter buffers; trouble is a total above the previous second's.
std::uint64_t jitter_trouble_total(const std::optional<JitterStats>& audio, const std::optional<JitterStats>& video);

struct TroubleMeter {
  std::uint64_t previous = 0;

  // Whether `total` grew since the last call; remembers it.
  bool step(std::uint64_t total) {
    bool trouble = total > previous;
    previous = total;
    return trouble;
  }
};

// Sets "latency" (ms) of the element `jitter_name` when the pipeline has it, the pipeline's latency to
// ms + 60 ms, and asks the pipeline to recalculate its latency.
void set_playout_latency(std::uint32_t ms, GstElement* pipeline, const char* jitter_name);

}  // namespace tavimo::decode
