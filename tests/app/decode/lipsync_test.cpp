/*
 * Checks the arithmetic that lines received audio up with video, and the AudioAnchor that corrects
 * the playout offset of audio. RTP timestamps become sender wall time through one clock mapping
 * per stream, and the audio being heard is worked out from a playout position and one known
 * sample. The anchor is driven one simulated second at a time: note_error for the packets of that
 * second, then step, which takes the error and may move ts_offset_ns. Its counters carry over
 * between steps, so the order of the rows matters.
 */
#include "app/decode/lipsync.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;

const core::WallTime kT{std::chrono::seconds{1'700'000'000}};

TEST(Lipsync, AvOffsetInSenderTime) {
  // Both mappings share one wall time but start at different RTP values, so 1000 + 90000 video
  // ticks and 48000 audio ticks both mean kT + 1 s.
  const RtpClockMapping video{kT, 1000, 90000};
  const RtpClockMapping audio{kT, 0, 48000};
  struct Case {
    const char* name;
    RtpClockMapping video;
    std::uint32_t video_rtp;
    RtpClockMapping audio;
    std::uint32_t audio_rtp;
    std::int64_t ms;
  } cases[] = {
      {"together", video, 1000 + 90000, audio, 48000, 0},
      {"video later", video, 1000 + 90000 + 9000, audio, 48000, 100},
      {"audio later, truncated toward zero", video, 1000, audio, 72, -1},  // 1.5 ms
      {"video timestamp wraps", {kT, 0xFFFFFF00u, 90000}, 0x100 + 90000, audio, 48000, 5},  // 512 ticks = 5.69 ms
      {"timestamps before their mappings", video, 1000u - 9000u, audio, 0xFFFFFFFFu - 47999, 900},
      {"different wall clocks", {kT + 2s, 0, 90000}, 0, {kT, 0, 48000}, 0, 2000},
  };
  // Tick differences have to be read as signed 32-bit values. 1000 - 9000 wraps, yet means 100 ms
  // before the video mapping, and the audio stamp lies 48000 ticks before its own, so the result
  // is -100 - (-1000) = 900.
  for (const auto& c : cases) EXPECT_EQ(av_offset_ms(c.video, c.video_rtp, c.audio, c.audio_rtp), c.ms) << c.name;
}

TEST(Lipsync, MappingsOfRateZeroAreNeverStoredSoTheOffsetStaysNone) {
  std::optional<RtpClockMapping> slot;
  store_clock_mapping(slot, {kT, 5, 0});
  EXPECT_FALSE(slot);
  store_clock_mapping(slot, {kT, 5, 90000});
  ASSERT_TRUE(slot);
  // A zero rate must not wipe a usable mapping either: the slot keeps RTP time 5 and does not take
  // 6.
  store_clock_mapping(slot, {kT + 1s, 6, 0});
  EXPECT_EQ(slot->rtp_time, 5u);

  std::optional<RtpClockMapping> audio;
  store_clock_mapping(audio, {kT, 0, 0});
  EXPECT_EQ(av_offset_step(1'000'000'000, RtpSample{0, 0}, slot, audio, 5u), std::nullopt);
  store_clock_mapping(audio, {kT, 0, 48000});
  // One second past the sample the audio played is RTP 48000, or kT + 1 s, while video 5 maps to
  // kT itself: 0 - 1000 = -1000.
  EXPECT_EQ(av_offset_step(1'000'000'000, RtpSample{0, 0}, slot, audio, 5u), -1000);
  // Each missing input gives none.
  EXPECT_EQ(av_offset_step(std::nullopt, RtpSample{0, 0}, slot, audio, 5u), std::nullopt);
  EXPECT_EQ(av_offset_step(1'000'000'000, std::nullopt, slot, audio, 5u), std::nullopt);
  EXPECT_EQ(av_offset_step(1'000'000'000, RtpSample{0, 0}, std::nullopt, audio, 5u), std::nullopt);
  EXPECT_EQ(av_offset_step(1'000'000'000, RtpSample{0, 0}, slot, audio, std::nullopt), std::nullopt);
}

TEST(Lipsync, AudioBeingPlayedAndBacklog) {
  struct Case {
    const char* name;
    std::uint64_t position_ns;
    // A position in nanoseconds and the RTP time that belongs to it.
    RtpSample sample;
    std::uint32_t newest;
    std::uint32_t played;
    std::int64_t backlog_ms;
  } cases[] = {
      {"100 ms queued", 2'000'000'000, {1'000'000'000, 0}, 48000 + 4800, 48000, 100},
      {"truncated", 1'000'000'000, {1'000'000'000, 0}, 95, 0, 1},
      {"newest behind the playout", 2'000'000'000, {1'000'000'000, 0}, 48000 - 960, 48000, -20},
      {"timestamps wrap", 1'500'000'000, {1'000'000'000, 0xFFFFFFFFu - 9999}, 24000 - 10000 + 480, 24000 - 10000, 10},
      {"position before the sample", 500'000'000, {1'000'000'000, 48000}, 48000, 24000, 500},
  };
  // Playout is extrapolated from the sample at 48 ticks per millisecond. In the wrapping row the
  // sample lies 10000 ticks before zero and 500 ms add 24000, giving 14000; the newest packet at
  // 14480 is 480 ticks ahead, or 10 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_rtp_played(c.position_ns, c.sample), c.played);
    EXPECT_EQ(audio_backlog_ms(c.position_ns, c.sample, c.newest), c.backlog_ms);
  }
  EXPECT_EQ(audio_backlog_ms(std::nullopt, RtpSample{0, 0}, 1u), std::nullopt);
  EXPECT_EQ(audio_backlog_ms(1, std::nullopt, 1u), std::nullopt);
  EXPECT_EQ(audio_backlog_ms(1, RtpSample{0, 0}, std::nullopt), std::nullopt);
}

// One second of the anchor: the errors of its packets (none: no audio), and what it should decide.
struct AnchorRow {
  std::vector<std::int64_t> errors;
  bool reanchored;
  // The total offset after this second, not the change made in it.
  std::int64_t ts_offset_ms_after;
};

void run_anchor(AudioAnchor& anchor, const std::vector<AnchorRow>& rows) {
  int second = 0;
  for (const auto& row : rows) {
    ++second;
    for (auto e : row.errors) anchor.note_error(e);
    auto out = anchor.step(200);
    EXPECT_EQ(out.reanchored, row.reanchored) << "second " << second;
    EXPECT_EQ(anchor.ts_offset_ns, row.ts_offset_ms_after * 1'000'000) << "second " << second;
    // step must take the error away, or a silent second would be judged by the old value and could
    // complete a correction.
    EXPECT_FALSE(anchor.largest_error_ms) << "taken every second";
  }
}

TEST(Lipsync, AnchorUsesTwentyMsInTheFirstSecondsThenItsThreshold) {
  AudioAnchor anchor(false);
  EXPECT_EQ(anchor.threshold_ms, 80);
  // A correction needs two seconds in a row over the limit and subtracts the error of the second
  // one. In the last pair 90 only starts the count, then -90 moves the offset from -30 to -30 + 90
  // = 60.
  run_anchor(anchor, {
                         {{5, 30, -2}, false, 0},  // largest 30 > 20: first second over
                         {{30}, true, -30},        // second in a row: re-anchored
                         {{500}, false, -30},      // cooldown
                         {{500}, false, -30},      // cooldown
                         {{30}, false, -30},       // after a correction the threshold is 80
                         {{30}, false, -30},
                         {{90}, false, -30},
                         {{-90}, true, 60},  // |error| counts
                     });
  EXPECT_EQ(anchor.corrections, 2u);
}

TEST(Lipsync, AnchorAfterTenSecondsKeepsItsThresholdAndASilentSecondResetsTheCount) {
  AudioAnchor anchor(false);
  // Ten silent seconds use up the early period with its 20 ms limit, without a correction having
  // ended it.
  std::vector<AnchorRow> rows(10, AnchorRow{{}, false, 0});
  rows.push_back({{30}, false, 0});  // tick 11: 80 ms
  rows.push_back({{30}, false, 0});
  rows.push_back({{81}, false, 0});
  rows.push_back({{}, false, 0});  // no audio: the count starts over
  rows.push_back({{81}, false, 0});
  rows.push_back({{81}, true, -81});
  run_anchor(anchor, rows);

  AudioAnchor low(true);
  EXPECT_EQ(low.threshold_ms, 20);
  std::vector<AnchorRow> low_rows(12, AnchorRow{{}, false, 0});
  low_rows.push_back({{21}, false, 0});
  low_rows.push_back({{21}, true, -21});
  run_anchor(low, low_rows);
}

TEST(Lipsync, AnchorRestartKeepsOnlyTheThreshold) {
  AudioAnchor anchor(false);
  run_anchor(anchor, {{{30}, false, 0}, {{30}, true, -30}});
  anchor.note_error(4);
  anchor.restart();
  EXPECT_EQ(anchor.ts_offset_ns, 0);
  EXPECT_EQ(anchor.corrections, 0u);
  EXPECT_EQ(anchor.cooldown, 0u);
  EXPECT_EQ(anchor.ticks, 0u);
  EXPECT_EQ(anchor.consecutive, 0u);
  EXPECT_FALSE(anchor.largest_error_ms);
  EXPECT_EQ(anchor.threshold_ms, 80);
}

TEST(Lipsync, AnchorOffsetSaturatesAndPlaysEarlierByTheJitterLatencyAtMost) {
  AudioAnchor anchor(false);
  // An offset this near the minimum overflows if a large positive error is plainly subtracted, and
  // scaling max / 1000 ms to nanoseconds overflows as well. Both have to saturate before the
  // result is raised to the -200 ms limit.
  anchor.ts_offset_ns = std::numeric_limits<std::int64_t>::min() + 5;
  for (int i = 0; i < 2; ++i) {
    anchor.note_error(std::numeric_limits<std::int64_t>::max() / 1000);
    anchor.step(200);
  }
  EXPECT_EQ(anchor.corrections, 1u);
  EXPECT_EQ(anchor.ts_offset_ns, -200'000'000);
  anchor.ts_offset_ns = std::numeric_limits<std::int64_t>::max() - 5;
  // The first correction started a cooldown that would swallow the next errors, so it is cleared
  // by hand.
  anchor.cooldown = 0;
  for (int i = 0; i < 2; ++i) {
    // The minimum has no positive counterpart in 64 bits, so its absolute value cannot be taken
    // directly. The latency does not limit playing later, so the offset ends at the maximum.
    anchor.note_error(std::numeric_limits<std::int64_t>::min());
    anchor.step(200);
  }
  EXPECT_EQ(anchor.corrections, 2u);
  EXPECT_EQ(anchor.ts_offset_ns, std::numeric_limits<std::int64_t>::max());
}

TEST(Lipsync, AnchorNeverPlaysEarlierThanTheJitterLatency) {
  AudioAnchor low(true);
  std::vector<AnchorRow> rows(12, AnchorRow{{}, false, 0});
  rows.push_back({{15}, false, 0});
  rows.push_back({{}, false, 0});
  // 80 ms early twice: moved by 20 ms only (the jitter latency), then held there.
  for (int i = 0; i < 2; ++i) rows.push_back({{80}, i == 1, i == 1 ? -20 : 0});
  for (int i = 0; i < 2; ++i) rows.push_back({{}, false, -20});  // cooldown
  // At the limit, a further 80 ms early changes nothing, so it is neither reported nor counted as
  // a correction.
  for (int i = 0; i < 2; ++i) rows.push_back({{80}, false, -20});
  rows.push_back({{-50}, false, -20});
  // The held seconds leave no count behind: it takes two seconds of -50 to move from -20 to 30.
  rows.push_back({{-50}, true, 30});
  // run_anchor steps with 200 ms, so the loop is written out here for a latency of 20.
  for (auto& r : rows) {
    for (auto e : r.errors) low.note_error(e);
    auto out = low.step(20);
    EXPECT_EQ(out.reanchored, r.reanchored);
    EXPECT_EQ(low.ts_offset_ns, r.ts_offset_ms_after * 1'000'000);
  }
  EXPECT_EQ(low.corrections, 2u);

  // A lower latency later pulls an earlier offset up to it.
  AudioAnchor anchor(false);
  anchor.ts_offset_ns = -150'000'000;
  EXPECT_FALSE(anchor.keep_within(200));
  EXPECT_TRUE(anchor.keep_within(100));
  EXPECT_EQ(anchor.ts_offset_ns, -100'000'000);
}

TEST(Lipsync, LateAudioWarnsAtTenSeventyAndEveryMinuteAfter) {
  AudioAnchor anchor(false);
  std::vector<int> warnings;
  for (int second = 1; second <= 135; ++second) {
    anchor.note_error(-201);  // later than the 200 ms the jitter buffer absorbs
    // The same error is given again each second, whatever corrections happen meanwhile. The first
    // warning comes at a count of 10 and the next ones 60 apart.
    if (anchor.step(200).late_warning) warnings.push_back(second);
  }
  EXPECT_EQ(warnings, (std::vector<int>{10, 70, 130}));
  EXPECT_EQ(anchor.late_seconds, 135u);
  anchor.note_error(-200);  // within the jitter latency
  anchor.step(200);
  EXPECT_EQ(anchor.late_seconds, 0u);
  anchor.note_error(-201);
  anchor.step(200);
  anchor.step(200);  // a second without audio
  EXPECT_EQ(anchor.late_seconds, 0u);
}

}  // namespace
}  // namespace tavimo::decode
