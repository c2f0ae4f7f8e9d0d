/*
 * Turns optional times into optional milliseconds and writes them as JSON, so a stage whose start
 * or end was not stamped keeps its key in the record with null as its value.
 */
#pragma once
// Shared pieces of the frame_tx and frame_rx records (internal to the latency traces).
#include <optional>
#include <string_view>

#include "app/decode/common/latency_trace.hpp"
#include "core/json_writer.hpp"

namespace tavimo::decode::detail {

inline std::optional<float> ms_of(const std::optional<core::Duration>& d) {
  if (!d) return std::nullopt;
  return duration_ms(*d);
}

// Both ends share one deduced type, so an Instant cannot be paired with a WallTime.
template <class TimePoint>
std::optional<float> ms_of(const std::optional<TimePoint>& from, const std::optional<TimePoint>& to) {
  if (!from || !to) return std::nullopt;
  return ms_between(*from, *to);
}

inline void write_ms(core::JsonWriter& out, std::string_view key, std::optional<float> ms) {
  out.key(key);
  if (ms) {
    out.number_f32(*ms);
  } else {
    out.null();
  }
}

inline void write_wall_micros(core::JsonWriter& out, std::string_view key, const std::optional<core::WallTime>& t) {
  out.key(key);
  if (t) {
    out.integer(wall_micros(*t));
  } else {
    out.null();
  }
}

}  // namespace tavimo::decode::detail
