#pragma once
// The part of a leg's packet history that a clip is written from: the video from a keyframe on and the
// audio beside it, each in sequence order without duplicates. Payloads are shared, not copied.
#include <optional>
#include <vector>

#include "app/decode/common/video_codec.hpp"
#include "app/decode/common/watch_packet_buffer.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {

struct ClipSnapshot {
  VideoCodec codec = VideoCodec::H264;
  std::vector<BufferedPacket> video;  // starts with the first packet of a keyframe
  std::vector<BufferedPacket> audio;
};

// The clip of the last `clip_length` before `now`: from the newest keyframe not after now - clip_length,
// else from the oldest keyframe; none without a recorded layer or without a keyframe. The caller names
// the codec (the transmit side's buffer is keyed by its simulcast layer).
std::optional<ClipSnapshot> assemble_clip_packets(const WatchPacketBuffer& buffer, VideoCodec codec,
                                                  core::Instant now, core::Duration clip_length);

}  // namespace tavimo::decode
