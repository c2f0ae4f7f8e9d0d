/*
 * Picks the part of a packet history that becomes a clip. The start keyframe is chosen by arrival
 * time; the video from there on is put in sequence order and trimmed to begin with that keyframe,
 * and the audio that arrived no earlier than it is ordered the same way. The buffer itself is only
 * read.
 */
#include "app/decode/common/clip_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tavimo::decode {
namespace {

std::optional<core::Instant> clip_start_time(core::Instant now, core::Duration clip_length) {
  core::Duration::rep result{};
  // A start before the clock's range gives none, which makes the caller fall back to the oldest
  // keyframe.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), clip_length.count(), &result)) return std::nullopt;
  return core::Instant{core::Duration{result}};
}

// Sorts by the sequence number extended to 64 bits (a running value moved by each signed 16-bit step)
// and keeps one packet per extended number.
template <class It>
std::vector<BufferedPacket> clip_sequence_order(It first, It last) {
  std::vector<std::pair<std::int64_t, BufferedPacket>> keyed;
  keyed.reserve(static_cast<std::size_t>(std::distance(first, last)));
  std::int64_t running = 0;
  std::optional<std::uint16_t> previous;
  for (auto it = first; it != last; ++it) {
    // A step from 65535 to 0 counts as +1 and gives key 65536; a late 65534 after it counts as -2
    // and gives 65534, so it sorts back into place.
    if (previous) running += static_cast<std::int16_t>(static_cast<std::uint16_t>(it->sequence - *previous));
    else running = it->sequence;
    previous = it->sequence;
    keyed.emplace_back(running, *it);
  }
  // Stable, so that among duplicates the packet that came first in the buffer is the one kept
  // below.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BufferedPacket> out;
  out.reserve(keyed.size());
  std::optional<std::int64_t> last_key;
  for (auto& [key, packet] : keyed) {
    if (last_key && *last_key == key) continue;
    last_key = key;
    out.push_back(std::move(packet));
  }
  return out;
}

}  // namespace

std::optional<ClipSnapshot> assemble_clip_packets(const WatchPacketBuffer& buffer, VideoCodec codec,
                                                  core::Instant now, core::Duration clip_length) {
  if (buffer.layer == kNoLayer) return std::nullopt;
  const auto& video = buffer.video;
  const auto start_time = clip_start_time(now, clip_length);

  // The last keyframe before the first one that arrived after the start time.
  std::optional<std::size_t> start;
  std::optional<std::size_t> first_keyframe;
  for (std::size_t i = 0; i < video.size(); ++i) {
    if (!video[i].keyframe_start) continue;
    if (!first_keyframe) first_keyframe = i;
    // Stopping here relies on the buffer being in arrival order. Keyframes at 1, 4 and 7 s with a
    // start time of 5 s select the one at 4 s; with a start time of 0.5 s none is selected and the
    // one at 1 s is used.
    if (!start_time || video[i].arrival > *start_time) break;
    start = i;
  }
  if (!start) start = first_keyframe;
  if (!start) return std::nullopt;

  const BufferedPacket& key = video[*start];
  ClipSnapshot snapshot;
  snapshot.codec = codec;
  snapshot.video = clip_sequence_order(video.begin() + static_cast<std::ptrdiff_t>(*start), video.end());
  // Reordered packets of the frame before the keyframe may sort in front of it.
  auto begin = std::find_if(snapshot.video.begin(), snapshot.video.end(),
                            [&](const BufferedPacket& p) { return p.rtp_timestamp == key.rtp_timestamp; });
  // The search always finds a packet, because the keyframe's first packet is itself in the list
  // and survives the duplicate check.
  snapshot.video.erase(snapshot.video.begin(), begin);

  std::vector<BufferedPacket> audio;
  // Audio and video RTP timestamps have unrelated origins, so arrival time is what lines the two
  // up.
  std::copy_if(buffer.audio.begin(), buffer.audio.end(), std::back_inserter(audio),
               [&](const BufferedPacket& p) { return p.arrival >= key.arrival; });
  snapshot.audio = clip_sequence_order(audio.begin(), audio.end());
  return snapshot;
}

}  // namespace tavimo::decode
