// The clip packet history fed a sequence of operations read from the input: video packets (keyframes
// read from the payload, or marked by the caller), audio packets, layer changes, at arrival times that
// may jump or run backwards. The byte and keyframe counts always match the queues and stay in bounds, and
// the clip assembled from the buffer starts with a keyframe and holds no packet twice in a row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "app/decode/common/clip_snapshot.hpp"
#include "app/decode/common/watch_packet_buffer.hpp"

namespace {

using namespace tavimo;

struct Reader {
  std::span<const std::uint8_t> in;
  bool empty() const { return in.empty(); }
  std::uint8_t byte() {
    if (in.empty()) return 0;
    auto b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  decode::SharedPayload payload() {
    const std::size_t n = std::min<std::size_t>(byte(), in.size());
    auto p = std::make_shared<const std::vector<std::uint8_t>>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    return p;
  }
};

void check(const decode::WatchPacketBuffer& b) {
  std::uint64_t video = 0, audio = 0;
  std::size_t starts = 0;
  for (const auto& p : b.video) {
    video += p.length;
    starts += p.keyframe_start;
  }
  for (const auto& p : b.audio) audio += p.length;
  if (video != b.video_bytes || audio != b.audio_bytes || starts != b.keyframe_starts) std::abort();
  if (b.video_bytes > decode::kVideoByteLimit || b.audio_bytes > decode::kAudioByteLimit) std::abort();
}

void check_clip(const decode::WatchPacketBuffer& b, core::Instant now, core::Duration clip) {
  auto s = decode::assemble_clip_packets(b, decode::VideoCodec::H264, now, clip);
  if (!s) return;
  if (s->video.empty()) std::abort();
  bool key = false;
  for (const auto& p : s->video) key = key || (p.keyframe_start && p.rtp_timestamp == s->video.front().rtp_timestamp);
  if (!key) std::abort();
  for (std::size_t i = 1; i < s->video.size(); ++i)
    if (s->video[i].sequence == s->video[i - 1].sequence) std::abort();
  for (std::size_t i = 1; i < s->audio.size(); ++i)
    if (s->audio[i].sequence == s->audio[i - 1].sequence) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{{data, size}};
  // Clip lengths from none to an hour, or one at the far end of the range.
  const std::uint8_t c = r.byte();
  const core::Duration clip = c == 255 ? core::Duration::max() : std::chrono::seconds{c % 61} * (c > 200 ? 60 : 1);
  decode::WatchPacketBuffer buffer;
  std::int64_t ms = 0;
  core::Instant last{};
  for (int ops = 0; !r.empty() && ops < 4096; ++ops) {
    const std::uint8_t op = r.byte();
    // Time moves by up to 63 s, backwards when the top bit says so, or to an arbitrary point.
    if ((op & 0x3c) == 0x3c) {
      const std::uint64_t high = r.u32();
      ms = static_cast<std::int64_t>(high << 32 | r.u32());
    } else if (__builtin_add_overflow(ms, std::int64_t((op >> 2) & 0x0f) * 4000 * ((op & 0x80) ? -1 : 1), &ms)) {
      ms = 0;
    }
    core::Instant arrival{};
    core::Duration::rep ns{};
    if (!__builtin_mul_overflow(ms, std::int64_t{1000000}, &ns)) arrival = core::Instant{core::Duration{ns}};
    switch (op & 3) {
      case 0: {
        const bool has_sequence = r.byte() & 1;
        const auto sequence = static_cast<std::uint16_t>(r.u32());
        const std::uint32_t timestamp = r.u32();
        auto payload = r.payload();
        decode::watch_packet_buffer_push(buffer, arrival, has_sequence ? std::optional(sequence) : std::nullopt,
                                         timestamp, op & 0x40, std::move(payload), clip);
        break;
      }
      case 1: {
        decode::BufferedPacket p;
        p.arrival = arrival;
        p.rtp_timestamp = r.u32();
        p.sequence = static_cast<std::uint16_t>(r.u32());
        p.marker = op & 0x40;
        p.payload = r.payload();
        decode::packet_buffer_push_video(buffer, std::move(p), op & 0x80, clip);
        break;
      }
      case 2: {
        decode::BufferedPacket p;
        p.arrival = arrival;
        p.payload = r.payload();
        decode::packet_buffer_push_audio(buffer, std::move(p), arrival, clip);
        break;
      }
      case 3: {
        const std::uint8_t layer = r.byte();
        decode::drop_stale_layer_packets(buffer, layer % 7 == 6 ? decode::kNoLayer : layer % 7);
        break;
      }
    }
    check(buffer);
    last = arrival;
    if (ops % 64 == 63) check_clip(buffer, arrival, clip);
  }
  check_clip(buffer, last, clip);
  return 0;
}
