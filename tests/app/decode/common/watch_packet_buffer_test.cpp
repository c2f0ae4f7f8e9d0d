/*
 * Checks the packet history kept for video and audio: where it starts, which packets are marked as
 * keyframe starts, and when old packets leave. A buffer must first be given a layer through
 * drop_stale_layer_packets, or video pushes are ignored. Video is cut at a keyframe once that
 * keyframe is a clip length old, audio follows the oldest video packet, and both are also limited
 * by bytes. The tests use set instants or a manual clock, so the cut-offs can be hit to the
 * millisecond.
 */
#include "app/decode/common/watch_packet_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "core/clock.hpp"

namespace tavimo::decode {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr core::Duration kClip = seconds{30};

SharedPayload bytes(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

// Under H.264 the low five bits of the first byte give the unit type: 0x65 gives 5, an IDR slice,
// and 0x41 gives 1, an ordinary slice.
const SharedPayload kIdr = bytes({0x65, 0x88, 0x84});
const SharedPayload kDelta = bytes({0x41, 0x9A, 0x00, 0x01});

// Recounts the bytes from the queue itself, to catch a running total that drifts when packets are
// trimmed.
std::uint64_t sum_of_lengths(const std::deque<BufferedPacket>& q) {
  return std::accumulate(q.begin(), q.end(), std::uint64_t{0},
                         [](std::uint64_t s, const BufferedPacket& p) { return s + p.length; });
}

BufferedPacket audio_packet(core::Instant at, SharedPayload payload) {
  BufferedPacket p;
  p.arrival = at;
  // The length has to be read before the next line moves the payload away.
  p.length = payload->size();
  p.payload = std::move(payload);
  return p;
}

class History : public ::testing::Test {
protected:
  // Selecting the codec comes first, because a buffer without a layer keeps no video.
  History() { drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264)); }

  // One packet per 100 ms frame; a keyframe every 2 s.
  void run_until(core::Duration end) {
    while (clock.now().time_since_epoch() < end) {
      const bool key = frame % 20 == 0;
      // 9000 ticks are 100 ms on the 90 kHz RTP video clock, matching the clock step below.
      watch_packet_buffer_push(buffer, clock.now(), std::nullopt, frame * 9000, true, key ? kIdr : kDelta, kClip);
      ++frame;
      // Advancing after the push leaves a frame due exactly at the end for the next call. The
      // frame counter lives in the fixture, so the keyframe rhythm continues across calls.
      clock.advance(milliseconds{100});
    }
  }

  core::ManualClock clock;
  WatchPacketBuffer buffer;
  std::uint32_t frame = 0;
};

TEST_F(History, StartsAtNewestKeyframeAtLeastOneClipOld) {
  // A delta packet before any keyframe is kept until a keyframe is a clip length old.
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 77, false, kDelta, kClip);
  // This shifts the keyframes to 0.05 s, 2.05 s and so on. The last push before the loop is at
  // 29.95 s, when the first keyframe is only 29.9 s old, so the leading delta packet is still
  // there. The loop then starts at 30.05 s, where that keyframe reaches exactly 30 s.
  clock.advance(milliseconds{50});
  run_until(seconds{30});
  ASSERT_FALSE(buffer.video.front().keyframe_start);
  for (int k = 0; k < 20; ++k) {
    const core::Instant key_time = clock.now();
    run_until(key_time.time_since_epoch() + seconds{2});
    // Right after the keyframe at key_time the history starts at the keyframe of key_time - 30 s.
    const BufferedPacket& front = buffer.video.front();
    EXPECT_TRUE(front.keyframe_start);
    EXPECT_EQ(front.arrival, key_time - kClip) << "keyframe " << k;
  }
  EXPECT_EQ(buffer.video_bytes, sum_of_lengths(buffer.video));
  EXPECT_EQ(buffer.video.size(), 16u * 20u) << "32 s of packets: 30 s back to a keyframe plus the 2 s since";
}

// The last of the 290 frames is pushed at 28.9 s, so even the keyframe at zero is younger than the
// clip and nothing may go.
TEST_F(History, NoCutBeforeAKeyframeIsOldEnough) {
  run_until(seconds{29});
  EXPECT_EQ(buffer.video.front().arrival, core::Instant{});
  EXPECT_EQ(buffer.video.size(), 290u);
}

// Packets with one RTP timestamp form one frame. The aggregate with the SPS opens the keyframe at
// 3000, so the IDR fragment start after it is not marked again. At 6000 the first fragment start
// is marked and the second is not.
TEST_F(History, OnlyFirstPacketOfAKeyframeIsMarked) {
  const auto sps_stap = bytes({0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE});
  const auto fu_start = bytes({0x7C, 0x85, 0x88});
  const auto fu_middle = bytes({0x7C, 0x05, 0x88});
  const core::Instant t = clock.now();
  watch_packet_buffer_push(buffer, t, 1, 3000, false, sps_stap, kClip);
  watch_packet_buffer_push(buffer, t, 2, 3000, false, fu_start, kClip);
  watch_packet_buffer_push(buffer, t, 3, 3000, true, fu_middle, kClip);
  watch_packet_buffer_push(buffer, t, 4, 6000, false, fu_start, kClip);
  watch_packet_buffer_push(buffer, t, 5, 6000, true, fu_start, kClip);
  std::vector<bool> marked;
  for (const auto& p : buffer.video) marked.push_back(p.keyframe_start);
  EXPECT_EQ(marked, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(buffer.video[2].sequence, 3);
  EXPECT_TRUE(buffer.video[2].marker);
  // Comparing shared pointers compares addresses, so an equal copy of the bytes would fail here.
  EXPECT_EQ(buffer.video[1].payload, fu_start) << "the payload is shared, not copied";
}

// The counter hands out 65535 and wraps to 0. The explicit 9 in between is stored as given and
// does not move the counter, or the third packet would get 10.
TEST_F(History, MissingSequenceNumbersAreCountedAndWrap) {
  buffer.next_sequence = 65535;
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 0, false, kDelta, kClip);
  watch_packet_buffer_push(buffer, clock.now(), 9, 0, false, kDelta, kClip);
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 0, false, kDelta, kClip);
  EXPECT_EQ(buffer.video[0].sequence, 65535);
  EXPECT_EQ(buffer.video[1].sequence, 9);
  EXPECT_EQ(buffer.video[2].sequence, 0);
}

// The ignored push must not use up a sequence number either.
TEST(HistoryLayer, NothingIsKeptWithoutACodec) {
  WatchPacketBuffer buffer;
  watch_packet_buffer_push(buffer, core::Instant{}, 1, 0, false, kIdr, kClip);
  EXPECT_TRUE(buffer.video.empty());
  EXPECT_EQ(buffer.video_bytes, 0u);
  EXPECT_EQ(buffer.next_sequence, 0);
}

// Repeating the current layer changes nothing. A different one has to clear the queues, both byte
// totals and the sequence counter together, since the old packets cannot be decoded by the new
// codec.
TEST(HistoryLayer, CodecSwitchEmptiesBothQueues) {
  core::ManualClock clock;
  WatchPacketBuffer buffer;
  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264));
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 0, false, kIdr, kClip);
  packet_buffer_push_audio(buffer, audio_packet(clock.now(), kDelta), clock.now(), kClip);
  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264));
  EXPECT_EQ(buffer.video.size(), 1u) << "the same codec keeps the history";
  EXPECT_EQ(buffer.audio.size(), 1u);

  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::Vp8));
  EXPECT_TRUE(buffer.video.empty());
  EXPECT_TRUE(buffer.audio.empty());
  EXPECT_EQ(buffer.video_bytes, 0u);
  EXPECT_EQ(buffer.audio_bytes, 0u);
  EXPECT_EQ(buffer.next_sequence, 0);
  EXPECT_EQ(buffer.layer, codec_layer(VideoCodec::Vp8));

  // From now on the VP8 rules decide: an H.264 IDR byte is no VP8 keyframe, a VP8 key frame is.
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 0, false, kIdr, kClip);
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 1, false, bytes({0x10, 0x9C}), kClip);
  EXPECT_FALSE(buffer.video[0].keyframe_start);
  EXPECT_TRUE(buffer.video[1].keyframe_start);
}

// This path takes the keyframe flag from the caller and does not look at the payload, so even a
// delta payload is marked.
TEST(HistoryLayer, TransmitLayersUseTheSameRecord) {
  WatchPacketBuffer buffer;
  drop_stale_layer_packets(buffer, 2);
  BufferedPacket p;
  p.payload = kDelta;
  p.length = kDelta->size();
  packet_buffer_push_video(buffer, p, true, kClip);
  drop_stale_layer_packets(buffer, 2);
  EXPECT_EQ(buffer.video.size(), 1u);
  EXPECT_TRUE(buffer.video[0].keyframe_start);
  drop_stale_layer_packets(buffer, 1);
  EXPECT_TRUE(buffer.video.empty());
}

TEST(HistoryCaps, VideoStaysWithin400MiB) {
  WatchPacketBuffer buffer;
  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264));
  // All pushes share this one block, so the test reaches a 450 MiB total while allocating 1 MiB.
  // The whole run spans under half a second, which leaves the byte limit as the only reason to
  // drop the first 50.
  const auto mib = std::make_shared<const std::vector<std::uint8_t>>(1024 * 1024, std::uint8_t{0x41});
  core::Instant t{};
  for (int i = 0; i < 450; ++i) {
    watch_packet_buffer_push(buffer, t, std::nullopt, static_cast<std::uint32_t>(i), false, mib, kClip);
    t += milliseconds{1};
  }
  EXPECT_EQ(buffer.video_bytes, kVideoByteLimit);
  EXPECT_EQ(buffer.video.size(), 400u);
  EXPECT_EQ(buffer.video.front().rtp_timestamp, 50u) << "the oldest went first";
}

TEST(HistoryCaps, AudioStaysWithin64MiBWhileVideoIsStopped) {
  WatchPacketBuffer buffer;
  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264));
  core::ManualClock clock;
  clock.advance(seconds{100});
  // The last video packet before the decoder gave up anchors the time cut-off for good.
  watch_packet_buffer_push(buffer, clock.now(), std::nullopt, 0, false, kIdr, kClip);
  // At 512 KiB each, 128 chunks fill 64 MiB, so 72 of the 200 must go although the time rule would
  // keep them all.
  const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(512 * 1024, std::uint8_t{0});
  for (int i = 0; i < 200; ++i) {
    packet_buffer_push_audio(buffer, audio_packet(clock.now(), chunk), clock.now(), kClip);
    clock.advance(seconds{1});
  }
  EXPECT_LE(buffer.audio_bytes, kAudioByteLimit);
  EXPECT_EQ(buffer.audio.size(), 128u);
  EXPECT_EQ(buffer.audio_bytes, sum_of_lengths(buffer.audio));
  EXPECT_EQ(buffer.audio.back().arrival, clock.now() - seconds{1}) << "the newest are kept";
}

TEST(HistoryAudio, TrimsAgainstOldestVideo) {
  WatchPacketBuffer buffer;
  drop_stale_layer_packets(buffer, codec_layer(VideoCodec::H264));
  const core::Instant t0{seconds{100}};
  for (int ms : {0, 500, 999, 1000, 1500}) {
    packet_buffer_push_audio(buffer, audio_packet(t0 + milliseconds{ms}, kDelta), t0 + milliseconds{ms}, kClip);
  }
  EXPECT_EQ(buffer.audio.size(), 5u) << "no video: clip + 30 s back";
  // The video push itself trims the audio. The cut-off is 2000 - 1000 = 1000 ms, so 0, 500 and 999
  // go, while the packet at exactly 1000 stays.
  watch_packet_buffer_push(buffer, t0 + milliseconds{2000}, std::nullopt, 0, false, kDelta, kClip);
  ASSERT_EQ(buffer.audio.size(), 2u) << "older than 1 s before the oldest video goes";
  EXPECT_EQ(buffer.audio.front().arrival, t0 + milliseconds{1000});
  EXPECT_EQ(buffer.audio_bytes, 2 * kDelta->size());
}

// Without video the cut-off counts back from the time passed to the push, not from the packet's
// arrival. With a 30 s clip it is 60 s, so both packets from t0 survive at 60 s and leave one
// millisecond later. No layer is set here, and audio is kept all the same.
TEST(HistoryAudio, TrimsClipPlus30sBackWithoutVideo) {
  WatchPacketBuffer buffer;
  const core::Instant t0{seconds{10}};
  packet_buffer_push_audio(buffer, audio_packet(t0, kDelta), t0, kClip);
  packet_buffer_push_audio(buffer, audio_packet(t0, kDelta), t0 + seconds{55}, kClip);
  EXPECT_EQ(buffer.audio.size(), 2u);
  packet_buffer_push_audio(buffer, audio_packet(t0 + seconds{60}, kDelta), t0 + seconds{60}, kClip);
  EXPECT_EQ(buffer.audio.size(), 3u) << "exactly clip + 30 s old is kept";
  packet_buffer_push_audio(buffer, audio_packet(t0 + seconds{61}, kDelta), t0 + seconds{60} + milliseconds{1}, kClip);
  EXPECT_EQ(buffer.audio.size(), 2u);
}

}  // namespace
}  // namespace tavimo::decode
