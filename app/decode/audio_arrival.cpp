/*
 * Uses a {running time, RTP timestamp} pair as an anchor to work out when a packet is due to play,
 * then subtracts its arrival time; the second overload only takes the pair from the pipeline.
 */
#include "app/decode/audio_arrival.hpp"

#include "app/decode/watch_recovery.hpp"

namespace tavimo::decode {

std::optional<std::int64_t> audio_clock_offset_ms(std::optional<std::pair<std::uint64_t, std::uint32_t>> sample,
                                                  std::uint32_t rtp, std::uint64_t arrival_ns) {
  if (!sample) return std::nullopt;
  // Unsigned subtraction survives the timestamp wrap: r0 = 0xFFFFFF00 and rtp = 0x2C0 give d =
  // 960, so playout is 20 ms after the sample.
  const auto d = static_cast<std::int32_t>(rtp - sample->second);
  // 128 bits: a running time near 2^64 ns must not wrap.
  const __int128 expected = static_cast<__int128>(sample->first) + static_cast<__int128>(d) * 1'000'000'000 / 48'000;
  const __int128 ms = (expected - static_cast<__int128>(arrival_ns)) / 1'000'000;
  return static_cast<std::int64_t>(ms);  // |ms| < 2^64 / 10^6
}

std::optional<std::int64_t> audio_clock_offset_ms(const AudioReceivePipeline& audio, std::uint32_t rtp,
                                                  std::uint64_t arrival_ns) {
  if (!audio.rtp_time) return std::nullopt;
  return audio_clock_offset_ms(take_shared_sample(*audio.rtp_time), rtp, arrival_ns);
}

}  // namespace tavimo::decode
