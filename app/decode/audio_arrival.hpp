#pragma once
// How early or late an audio packet arrives against the moment the audio pipeline plays it.
#include <cstdint>
#include <optional>
#include <utility>

#include "app/decode/receive_pipeline.hpp"

namespace tavimo::decode {

// The arrival error in ms from the audio sample {running time t0 ns, RTP timestamp r0}: positive when
// the packet with `rtp` arrived (at running time `arrival_ns`) that long before its playout; none
// without a sample. 48 kHz RTP clock; the RTP difference is taken as signed 32-bit.
std::optional<std::int64_t> audio_clock_offset_ms(std::optional<std::pair<std::uint64_t, std::uint32_t>> sample,
                                                  std::uint32_t rtp, std::uint64_t arrival_ns);
// The same with the sample of the pipeline's RTP-time probe.
std::optional<std::int64_t> audio_clock_offset_ms(const AudioReceivePipeline& audio, std::uint32_t rtp,
                                                  std::uint64_t arrival_ns);

}  // namespace tavimo::decode
