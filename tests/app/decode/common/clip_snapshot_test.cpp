/*
 * Checks how assemble_clip_packets cuts a clip out of a watch buffer: the keyframe it starts at,
 * the audio that goes with it, and the order of what it returns. SnapshotBuffer pushes packets
 * straight into the two queues in call order, with arrival times in whole seconds, so a test
 * controls arrival and sequence separately. The tests then ask for a snapshot at a given second
 * and compare sequence numbers.
 */
#include "app/decode/common/clip_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tavimo::decode {
namespace {

using std::chrono::seconds;

constexpr core::Duration kSnapshotLength = seconds{10};

core::Instant snapshot_at(int s) { return core::Instant{seconds{s}}; }

// A buffer filled directly: the snapshot reads the queue as it stands (arrival order).
struct SnapshotBuffer {
  WatchPacketBuffer buffer;
  // A layer has to be set, since a buffer with kNoLayer gives no snapshot.
  SnapshotBuffer() { buffer.layer = codec_layer(VideoCodec::H264); }
  void video(int second, std::uint16_t seq, std::uint32_t ts, bool key = false) {
    BufferedPacket p;
    p.arrival = snapshot_at(second);
    p.sequence = seq;
    p.rtp_timestamp = ts;
    p.keyframe_start = key;
    // One byte holding the low half of the sequence number; the shared pointer lets a test check
    // that the payload was not copied.
    p.payload = std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(seq));
    buffer.video.push_back(p);
  }
  void audio(int second, std::uint16_t seq) {
    BufferedPacket p;
    p.arrival = snapshot_at(second);
    p.sequence = seq;
    buffer.audio.push_back(p);
  }
  // Passes Vp9 although the layer is H264, which shows that the codec of the result is the one
  // handed in.
  std::optional<ClipSnapshot> snapshot(int now) const {
    return assemble_clip_packets(buffer, VideoCodec::Vp9, snapshot_at(now), kSnapshotLength);
  }
};

std::vector<std::uint16_t> snapshot_sequences(const std::vector<BufferedPacket>& packets) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) out.push_back(p.sequence);
  return out;
}

TEST(ClipSnapshot, StartsAtTheNewestKeyframeAtLeastAClipOld) {
  SnapshotBuffer b;
  b.video(100, 1, 0, true);
  b.video(101, 2, 3000);
  b.video(105, 3, 6000, true);
  b.video(106, 4, 9000);
  b.video(112, 5, 12000, true);
  b.video(113, 6, 15000);
  b.audio(104, 40);
  b.audio(105, 41);
  b.audio(110, 42);
  // 116 - 10 = 106: the keyframe of 105 is the newest not after it.
  auto s = b.snapshot(116);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->codec, VideoCodec::Vp9);
  EXPECT_EQ(snapshot_sequences(s->video), (std::vector<std::uint16_t>{3, 4, 5, 6}));
  EXPECT_TRUE(s->video.front().keyframe_start);
  // Audio from the keyframe's arrival on.
  EXPECT_EQ(snapshot_sequences(s->audio), (std::vector<std::uint16_t>{41, 42}));
}

// 104 - 10 = 94 lies before both keyframes, so the clip begins at the one of second 101 and is
// shorter than asked. Packet 1 has no keyframe before it and is left out.
TEST(ClipSnapshot, EveryKeyframeNewerThanTheStartGivesTheEarliest) {
  SnapshotBuffer b;
  b.video(100, 1, 0);
  b.video(101, 2, 3000, true);
  b.video(102, 3, 6000);
  b.video(103, 4, 9000, true);
  auto s = b.snapshot(104);
  ASSERT_TRUE(s);
  EXPECT_EQ(snapshot_sequences(s->video), (std::vector<std::uint16_t>{2, 3, 4}));
  // A start before the clock's origin cannot be formed: the earliest keyframe too.
  auto far = assemble_clip_packets(b.buffer, VideoCodec::H264, core::Instant{core::Duration::min() / 2},
                                   core::Duration::max());
  // min() / 2 less max() is below what a signed 64-bit count can hold, so the start must not be
  // computed by plain subtraction.
  ASSERT_TRUE(far);
  EXPECT_EQ(far->video.front().sequence, 2);
}

TEST(ClipSnapshot, NothingWithoutKeyframeOrLayer) {
  SnapshotBuffer b;
  b.video(100, 1, 0);
  b.video(101, 2, 3000);
  EXPECT_FALSE(b.snapshot(200));
  b.video(102, 3, 6000, true);
  EXPECT_TRUE(b.snapshot(200));
  // The packets are unchanged, so the missing layer alone makes the difference.
  b.buffer.layer = kNoLayer;
  EXPECT_FALSE(b.snapshot(200));
}

TEST(ClipSnapshot, SequenceWrapDuplicatesAndLeadingPacketsOfTheFrameBefore) {
  SnapshotBuffer b;
  b.video(100, 65533, 9000, true);
  // A late packet of the frame before the keyframe arrives after it and sorts in front.
  b.video(100, 65532, 6000);
  b.video(100, 65534, 9000);
  b.video(101, 65535, 12000);
  // Sequence 1 arrives ahead of 0, and both follow 65535 across the 16-bit wrap; a plain numeric
  // sort would put them in front of the keyframe.
  b.video(101, 1, 15000);
  b.video(101, 0, 15000);
  b.video(101, 0, 15000);  // duplicate
  b.audio(100, 65535);
  b.audio(101, 1);
  b.audio(101, 0);
  b.audio(101, 1);
  auto s = b.snapshot(105);
  ASSERT_TRUE(s);
  // 65532 is gone because it sorts before the keyframe, and the repeated 0 appears once.
  EXPECT_EQ(snapshot_sequences(s->video), (std::vector<std::uint16_t>{65533, 65534, 65535, 0, 1}));
  EXPECT_EQ(s->video.front().rtp_timestamp, 9000u);
  EXPECT_EQ(snapshot_sequences(s->audio), (std::vector<std::uint16_t>{65535, 0, 1}));
  // Payloads are shared with the buffer, not copied.
  EXPECT_EQ(s->video.front().payload.get(), b.buffer.video.front().payload.get());
}

}  // namespace
}  // namespace tavimo::decode
