#pragma once
// Recovery operations of a watch leg shared by its packet path and its tick: a decoder restart with
// a reason, rate-limited keyframe requests, the audio stop with back-off, and the probe samples.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "app/decode/decoder_selection.hpp"

namespace tavimo::decode {

// Drops the video pipeline (rejecting its decoder when asked and it is a hardware one: a software
// decoder is rebuilt within the restart budget), keeps the reason, and registers a restart:
// Recovering with a keyframe request, or Error once the budget is spent. Nothing once given up.
void record_watch_failure(VideoDecoderLeg& leg, DecoderPeer& peer, std::string_view reason, bool reject,
                          core::Instant now);

// Asks for a keyframe unless one was asked less than 100 ms (low latency) or 500 ms ago. True when asked.
bool watch_keyframe_request(VideoDecoderLeg& leg, DecoderPeer& peer, core::Instant now);

// Stops the audio pipeline, clears the audio level and gives the delay before the next start.
core::Duration stop_watch_decoder(VideoDecoderLeg& leg, core::Instant now);

// A copy of the newest (running time ns, RTP timestamp); the slot keeps it.
std::optional<std::pair<std::uint64_t, std::uint32_t>> take_shared_sample(const RtpTimeSlot& slot);

}  // namespace tavimo::decode
