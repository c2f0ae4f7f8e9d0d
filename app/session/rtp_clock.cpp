/*
 * Gives each (audio, layer) stream timestamps that only move forward: the capture clock sets the
 * start and every restart after a generation change, and the payloader's steps set the spacing in
 * between.
 */
#include "app/session/rtp_clock.hpp"

#include <algorithm>
#include <chrono>

namespace tavimo::session {

std::int64_t rtp_clock_ticks(core::Instant base, core::Instant at, std::uint32_t rate) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - base).count();
  // In 64 bits, nanoseconds times 90,000 would overflow after about 28 hours.
  const __int128 ticks = static_cast<__int128>(ns) * rate / 1'000'000'000;
  return static_cast<std::int64_t>(ticks);
}

RtpTime RtpClockMapper::map(bool audio, std::uint8_t layer, core::Instant capture, std::uint64_t generation,
                            std::uint32_t payloader_time) {
  const auto f = rtp_clock_ticks(base_, capture, audio ? kAudioClockRate : kVideoClockRate);
  auto [it, fresh] = streams_.try_emplace({audio, layer}, Entry{generation, f, f, payloader_time});
  auto& e = it->second;
  std::int64_t t = 0;
  if (fresh) {
    t = f;
  } else if (e.generation == generation) {
    // Always forward: the payloader's step taken modulo 2^32.
    t = e.last + static_cast<std::int64_t>(static_cast<std::uint32_t>(payloader_time - e.last_payloader));
  } else {
    e.generation = generation;
    // With f at 900 and the mark at 1000, the new generation starts at 1001, past everything
    // already sent.
    t = std::max(f, e.mark + 1);
  }
  e.mark = std::max(e.mark, t);
  e.last = t;
  e.last_payloader = payloader_time;
  return {static_cast<std::uint32_t>(static_cast<std::uint64_t>(t)), t, e.mark};
}

}  // namespace tavimo::session
