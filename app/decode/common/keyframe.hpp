#pragma once
// Whether an RTP payload begins a keyframe, read from the payload format of each codec.
#include <cstdint>
#include <span>

#include "app/decode/common/video_codec.hpp"

namespace tavimo::decode {

// An empty or truncated payload is never a keyframe start; no byte outside `payload` is read.
bool payload_starts_keyframe(VideoCodec codec, std::span<const std::uint8_t> payload);

}  // namespace tavimo::decode
