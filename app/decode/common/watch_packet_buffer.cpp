/*
 * Keeps a bounded history of video and audio packets, adding at the back and trimming at the
 * front. watch_packet_buffer_push detects keyframes and hands over to packet_buffer_push_video,
 * which cuts the video at an old enough keyframe; the audio is then trimmed to match the oldest
 * video left. The byte totals and keyframe_starts have to change together with the queues. A codec
 * has to be recorded through drop_stale_layer_packets before watch_packet_buffer_push keeps
 * anything.
 */
#include "app/decode/common/watch_packet_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "app/decode/common/keyframe.hpp"

namespace tavimo::decode {
namespace {

constexpr core::Duration kAudioLead = std::chrono::seconds{1};
constexpr core::Duration kAudioSpare = std::chrono::seconds{30};

// `t - d`, or none when that lies before the clock's origin or overflows.
std::optional<core::Instant> before(core::Instant t, core::Duration d) {
  core::Duration::rep result{};
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &result)) return std::nullopt;
  if (result < 0) return std::nullopt;
  return core::Instant{core::Duration{result}};
}

std::optional<core::Duration> sum(core::Duration a, core::Duration b) {
  core::Duration::rep result{};
  if (__builtin_add_overflow(a.count(), b.count(), &result)) return std::nullopt;
  return core::Duration{result};
}

void drop_front_video(WatchPacketBuffer& buffer) {
  const BufferedPacket& front = buffer.video.front();
  // Capping the subtraction at the total keeps the unsigned count from wrapping below zero.
  buffer.video_bytes -= std::min<std::uint64_t>(buffer.video_bytes, front.length);
  if (front.keyframe_start && buffer.keyframe_starts > 0) --buffer.keyframe_starts;
  buffer.video.pop_front();
}

void drop_front_audio(WatchPacketBuffer& buffer) {
  buffer.audio_bytes -= std::min<std::uint64_t>(buffer.audio_bytes, buffer.audio.front().length);
  buffer.audio.pop_front();
}

// Audio older than 1 s before the oldest video, or, with no video, older than clip + 30 s before `now`.
void trim_audio(WatchPacketBuffer& buffer, core::Instant now, core::Duration clip_length) {
  // With the oldest video at 100 s, audio before 99 s goes. With no video, a 20 s clip and `now`
  // at 100 s, the cut-off is 50 s. If the cut-off can't be computed, only the byte limit applies.
  std::optional<core::Instant> cutoff;
  if (!buffer.video.empty()) {
    cutoff = before(buffer.video.front().arrival, kAudioLead);
  } else if (auto back = sum(clip_length, kAudioSpare)) {
    cutoff = before(now, *back);
  }
  if (cutoff) {
    while (!buffer.audio.empty() && buffer.audio.front().arrival < *cutoff) drop_front_audio(buffer);
  }
  while (buffer.audio_bytes > kAudioByteLimit && !buffer.audio.empty()) drop_front_audio(buffer);
}

// Drops what lies before the newest keyframe start at least `clip_length` older than `arrival`.
void cut_to_old_keyframe(WatchPacketBuffer& buffer, core::Instant arrival, core::Duration clip_length) {
  // For a 20 s clip, keyframes at 0, 8, 16 and 30 s and an arrival at 30 s, the cut-off is 10 s,
  // so the history then starts at 8 s.
  auto cutoff = before(arrival, clip_length);
  if (!cutoff) return;
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < buffer.video.size() && buffer.video[i].arrival <= *cutoff; ++i) {
    if (buffer.video[i].keyframe_start) start = i;
  }
  // With no keyframe old enough, everything stays, since cutting would leave less than a full
  // clip.
  if (!start) return;
  for (std::size_t i = 0; i < *start; ++i) drop_front_video(buffer);
}

}  // namespace

void drop_stale_layer_packets(WatchPacketBuffer& buffer, std::uint8_t layer) {
  // Going from kNoLayer to a layer keeps the queues, as packet_buffer_push_video may already have
  // filled them.
  if (buffer.layer != kNoLayer && buffer.layer != layer) {
    buffer.video.clear();
    buffer.audio.clear();
    buffer.video_bytes = 0;
    buffer.audio_bytes = 0;
    buffer.next_sequence = 0;
    // At zero, the next keyframe packet is marked whatever its timestamp, so
    // newest_keyframe_timestamp needs no reset.
    buffer.keyframe_starts = 0;
  }
  buffer.layer = layer;
}

void packet_buffer_push_video(WatchPacketBuffer& buffer, BufferedPacket packet, bool keyframe,
                              core::Duration clip_length) {
  packet.length = packet.payload ? packet.payload->size() : 0;
  // Only the first packet of each keyframe is marked; the others share its RTP timestamp.
  packet.keyframe_start =
      keyframe && (buffer.keyframe_starts == 0 || buffer.newest_keyframe_timestamp != packet.rtp_timestamp);
  // Both values are copied out because the packet is moved into the queue before they are used.
  const core::Instant arrival = packet.arrival;
  const bool keyframe_start = packet.keyframe_start;
  if (keyframe_start) {
    ++buffer.keyframe_starts;
    buffer.newest_keyframe_timestamp = packet.rtp_timestamp;
  }
  buffer.video_bytes += packet.length;
  buffer.video.push_back(std::move(packet));

  // The queue is scanned only at a keyframe start, so the history grows past the clip length in
  // between.
  if (keyframe_start) cut_to_old_keyframe(buffer, arrival, clip_length);
  while (buffer.video_bytes > kVideoByteLimit && !buffer.video.empty()) drop_front_video(buffer);
  // Runs after the video cuts, because the audio cut-off follows the oldest video packet that
  // remains.
  trim_audio(buffer, arrival, clip_length);
}

void watch_packet_buffer_push(WatchPacketBuffer& buffer, core::Instant arrival, std::optional<std::uint16_t> sequence,
                              std::uint32_t rtp_timestamp, bool marker, SharedPayload payload,
                              core::Duration clip_length) {
  // kNoLayer lies outside the codec indexes, so it gives no codec and the packet is dropped.
  auto codec = video_codec_from_index(buffer.layer);
  if (!codec) return;
  BufferedPacket packet;
  packet.arrival = arrival;
  packet.rtp_timestamp = rtp_timestamp;
  packet.sequence = sequence ? *sequence : buffer.next_sequence++;
  packet.marker = marker;
  std::span<const std::uint8_t> bytes;
  if (payload) bytes = *payload;
  // Has to come before the payload is moved into the packet; a null payload is examined as an
  // empty span.
  const bool keyframe = payload_starts_keyframe(*codec, bytes);
  packet.payload = std::move(payload);
  packet_buffer_push_video(buffer, std::move(packet), keyframe, clip_length);
}

void packet_buffer_push_audio(WatchPacketBuffer& buffer, BufferedPacket packet, core::Instant now,
                              core::Duration clip_length) {
  packet.keyframe_start = false;
  packet.length = packet.payload ? packet.payload->size() : 0;
  buffer.audio_bytes += packet.length;
  buffer.audio.push_back(std::move(packet));
  // Trimmed against `now` rather than the packet's arrival, which is its capture time and may lie
  // earlier.
  trim_audio(buffer, now, clip_length);
}

}  // namespace tavimo::decode
