#pragma once
// The history of received RTP packets from which a clip of the last seconds is written without
// re-encoding. The video starts at a keyframe at least one clip length old; the transmit side keeps its
// clip buffer in the same record.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "app/decode/common/video_codec.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {

// RTP payload bytes (no header), stored once and shared by every copy of the history.
using SharedPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct BufferedPacket {
  core::Instant arrival{};
  SharedPayload payload;
  std::size_t length = 0;  // the payload's size; set when the packet is recorded
  std::uint32_t rtp_timestamp = 0;
  std::uint16_t sequence = 0;
  bool marker = false;
  // The first packet of a keyframe.
  bool keyframe_start = false;
};

// No layer recorded: video is not kept.
inline constexpr std::uint8_t kNoLayer = 255;
inline constexpr std::uint64_t kVideoByteLimit = 400ull * 1024 * 1024;
// Far above any clip; keeps audio bounded while no video arrives to move the audio cut-off.
inline constexpr std::uint64_t kAudioByteLimit = 64ull * 1024 * 1024;

struct WatchPacketBuffer {
  std::deque<BufferedPacket> video;  // oldest first
  std::deque<BufferedPacket> audio;  // oldest first
  std::uint64_t video_bytes = 0;
  std::uint64_t audio_bytes = 0;
  // Taken when a caller has no sequence number of its own; wraps.
  std::uint16_t next_sequence = 0;
  // What the packets are of: the VideoCodec index on the viewer, the simulcast layer on the transmit side.
  std::uint8_t layer = kNoLayer;
  // Entries marked keyframe_start, and the RTP timestamp of the newest of them.
  std::size_t keyframe_starts = 0;
  std::uint32_t newest_keyframe_timestamp = 0;
};

inline std::uint8_t codec_layer(VideoCodec codec) { return static_cast<std::uint8_t>(codec); }

// Records the layer the packets belong to; a change from a recorded layer empties both queues.
void drop_stale_layer_packets(WatchPacketBuffer& buffer, std::uint8_t layer);

// Records one received video packet; its keyframe start is read from the payload with `buffer.layer`
// taken as a VideoCodec index. Nothing is kept while no codec is recorded. A transmit-side buffer, whose
// key is a simulcast layer, records through packet_buffer_push_video.
void watch_packet_buffer_push(WatchPacketBuffer& buffer, core::Instant arrival, std::optional<std::uint16_t> sequence,
                              std::uint32_t rtp_timestamp, bool marker, SharedPayload payload,
                              core::Duration clip_length);

// The same for a caller that knows whether the packet belongs to a keyframe (`packet.keyframe_start`
// is set here). Kept whatever the layer.
void packet_buffer_push_video(WatchPacketBuffer& buffer, BufferedPacket packet, bool keyframe,
                              core::Duration clip_length);

// Appends one audio packet (its arrival is the capture time) and trims the audio queue against `now`.
void packet_buffer_push_audio(WatchPacketBuffer& buffer, BufferedPacket packet, core::Instant now,
                              core::Duration clip_length);

}  // namespace tavimo::decode
