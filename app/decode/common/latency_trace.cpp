/*
 * Holds the process-wide trace flag and the time arithmetic that the latency records rely on.
 * Differences are taken on integer nanosecond counts and become floats only at the end, so large
 * clock values cost no precision. The painted clock is read from pixels and then aged against the
 * wall clock, both modulo 2^20 milliseconds.
 */
#include "app/decode/common/latency_trace.hpp"

#include <chrono>

#include "core/env.hpp"

namespace tavimo::decode {
namespace {

std::atomic<bool> g_latency_trace{false};

bool env_switch_on() { return core::env_equals(kTraceLatencyEnv, "1"); }

// Whole seconds and the remainder are converted apart: 2'500'000'000 ns gives 2 and 0.5, hence
// 2500 ms.
float unsigned_ns_ms(std::uint64_t ns) {
  double seconds = static_cast<double>(ns / 1'000'000'000);
  double fraction = static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<float>((seconds + fraction) * 1000.0);
}

float signed_ns_ms(std::int64_t from, std::int64_t to) {
  // Unsigned subtraction gives the exact distance even where the signed one would overflow.
  if (to >= from) return unsigned_ns_ms(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
  return -unsigned_ns_ms(static_cast<std::uint64_t>(from) - static_cast<std::uint64_t>(to));
}

template <class TimePoint>
std::int64_t ns_count(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void latency_trace_from_env() {
  if (env_switch_on()) g_latency_trace.store(true, std::memory_order_relaxed);
}

void set_latency_trace(bool preference) {
  // The environment switch wins, so a false preference cannot turn the flag off while it is set.
  g_latency_trace.store(preference || env_switch_on(), std::memory_order_relaxed);
}

bool latency_trace_enabled() { return g_latency_trace.load(std::memory_order_relaxed); }

float duration_ms(core::Duration d) {
  return signed_ns_ms(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

float ms_between(core::Instant from, core::Instant to) { return signed_ns_ms(ns_count(from), ns_count(to)); }

float ms_between(core::WallTime from, core::WallTime to) { return signed_ns_ms(ns_count(from), ns_count(to)); }

std::uint64_t wall_micros(core::WallTime t) {
  std::int64_t ns = ns_count(t);
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000;
}

bool painted_clock_enabled() {
  static const bool on = core::env_equals(kPaintedClockEnv, "1");
  return on;
}

std::optional<std::uint32_t> read_painted_clock(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                                std::size_t stride, std::uint32_t bytes_per_pixel) {
  if (pixels == nullptr || width < kPaintedBits * kPaintedBlock || height < kPaintedBlock || bytes_per_pixel == 0)
    return std::nullopt;
  // Samples the centre of each block: row 20, with bit 0 at column 20 and bit 19 at column 780.
  const std::size_t row = std::size_t{kPaintedBlock / 2} * stride;
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < kPaintedBits; ++bit) {
    const std::uint8_t level = pixels[row + std::size_t{bit * kPaintedBlock + kPaintedBlock / 2} * bytes_per_pixel];
    // Far from the middle grey: an encoder's ringing stays well inside these bounds.
    if (level >= 64 && level < 192) return std::nullopt;
    if (level >= 192) value |= 1u << bit;
  }
  return value;
}

float painted_age_ms(std::uint32_t painted, core::WallTime wall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  const auto now_low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) % kPaintedModulo);
  // Adding the modulus first keeps the unsigned subtraction from going below zero: painted 1048570
  // and now_low 4 give an age of 10 ms. Ages repeat after 1048576 ms, so an older picture looks
  // younger than it is.
  const std::uint32_t age = (now_low + kPaintedModulo - painted % kPaintedModulo) % kPaintedModulo;
  return static_cast<float>(age);
}

std::uint64_t normalize_host_pts(std::uint64_t pts) { return pts >= kHostPtsOffset ? pts - kHostPtsOffset : pts; }

}  // namespace tavimo::decode
