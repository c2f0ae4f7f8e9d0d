/*
 * Drives the reception watchdog and the retry backoff with a hand-moved clock, so minutes of
 * stalls and waits are checked without sleeping. Each check takes the time, the latest video
 * timestamp if there is one, the decoded frame count and whether a keyframe is awaited, and
 * answers with one code. A lasting stall escalates from a keyframe request to decoder restarts and
 * then to giving up, a state that the manual retry gate clears.
 */
#include "app/decode/common/reception_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using Code = WatchdogCode;

class ReceptionWatchdogTest : public ::testing::Test {
protected:
  core::ManualClock clock;
  // Must stay declared after the clock: members are initialized in declaration order, and this one
  // reads clock.now().
  ReceptionWatchdog dog{clock.now()};
  std::uint32_t ts = 1000;

  // One tick later: `advance`, then a check with arriving video (a new timestamp) or none.
  Code tick(core::Duration advance, std::uint64_t decoded, bool video_arriving = true, bool awaiting = false) {
    clock.advance(advance);
    if (video_arriving) ts += 3000;
    return dog.check(clock.now(), video_arriving ? std::optional<std::uint32_t>(ts) : std::nullopt, decoded, awaiting);
  }
};

TEST_F(ReceptionWatchdogTest, NoMediaAfterTenSeconds) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(tick(1s, 0, false), Code::Nothing) << i;
  EXPECT_EQ(tick(1s, 0, false), Code::NoMedia);
  EXPECT_EQ(tick(500ms, 0, false), Code::Nothing) << "less than a whole second since the last check";
}

TEST_F(ReceptionWatchdogTest, StallAsksKeyframeThenRestartsThenGivesUp) {
  EXPECT_EQ(tick(1s, 10), Code::Nothing);  // progress
  // Video keeps arriving, no new frame: three stalled checks and 5 s since progress ask for a keyframe.
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  // This is the third stalled check, but only 3 s have passed since progress, so nothing is asked
  // until the count and the 5 s are both reached.
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10), Code::AskKeyframe);
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10), Code::RestartDecoder) << "3 s after the keyframe request";
  EXPECT_EQ(dog.generation, 1u);
  EXPECT_EQ(dog.last_decoded, 0u);
  // Second restart straight away, the third within 60 s gives up for good.
  EXPECT_EQ(dog.register_restart(clock.now()), Code::RestartDecoder);
  clock.advance(59s);
  EXPECT_EQ(dog.register_restart(clock.now()), Code::GiveUp);
  EXPECT_TRUE(dog.exhausted);
  // The decoded count jumps to 50, yet giving up is sticky: neither new frames nor, below, an
  // hour's wait ends it.
  EXPECT_EQ(tick(1s, 50), Code::GiveUp);
  EXPECT_EQ(dog.register_restart(clock.now() + 1h), Code::GiveUp);
}

TEST_F(ReceptionWatchdogTest, RestartsOlderThanAMinuteDoNotCount) {
  EXPECT_EQ(dog.register_restart(clock.now()), Code::RestartDecoder);
  EXPECT_EQ(dog.register_restart(clock.now()), Code::RestartDecoder);
  // A restart exactly 60 s old has already left the window, whereas at 59 s it would still count.
  clock.advance(60s);
  EXPECT_EQ(dog.register_restart(clock.now()), Code::RestartDecoder);
  EXPECT_EQ(dog.generation, 3u);
}

TEST_F(ReceptionWatchdogTest, StalledCountNeedsArrivingVideo) {
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  // Ten silent seconds give NoMedia when nothing was ever decoded, but not here, after 10 frames.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tick(1s, 10, false), Code::Nothing) << "a paused sender is no stall";
  EXPECT_EQ(dog.stalled_checks, 0u);
}

TEST_F(ReceptionWatchdogTest, GapOverThirtySecondsResets) {
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(31s, 10), Code::Nothing);
  EXPECT_EQ(dog.since, clock.now());
  EXPECT_EQ(dog.stalled_checks, 0u);
  // Although 30 s is well past the 5 s limit, one stalled check is too few to ask for a keyframe.
  EXPECT_EQ(tick(30s, 10), Code::Nothing) << "exactly 30 s is no gap but a stalled check";
  EXPECT_EQ(dog.stalled_checks, 1u);
}

TEST_F(ReceptionWatchdogTest, AwaitingKeyframeAndNewPipeline) {
  EXPECT_EQ(tick(1s, 10), Code::Nothing);
  EXPECT_EQ(tick(1s, 10, true, true), Code::KeyframeWanted);
  EXPECT_EQ(dog.since, clock.now());
  EXPECT_EQ(tick(1s, 20), Code::Nothing);
  // The count falls from 20 to 3, which is taken as a fresh start and not as a stall.
  EXPECT_EQ(tick(1s, 3), Code::Nothing) << "a new pipeline counts from 0";
  EXPECT_EQ(dog.since, clock.now());
  EXPECT_EQ(dog.last_decoded, 3u);
}

TEST_F(ReceptionWatchdogTest, ManualRetryGate) {
  dog.exhausted = true;
  dog.keyframe_asked = clock.now();
  EXPECT_TRUE(reception_retry_gate(dog, clock.now()));
  EXPECT_FALSE(dog.exhausted);
  EXPECT_FALSE(dog.keyframe_asked);
  EXPECT_EQ(dog.retry_count, 1u);
  clock.advance(4s);
  // A refused retry leaves the counter alone and does not extend the wait: the next one passes 5 s
  // after the last granted retry.
  EXPECT_FALSE(reception_retry_gate(dog, clock.now()));
  EXPECT_EQ(dog.retry_count, 1u);
  clock.advance(1s);
  EXPECT_TRUE(reception_retry_gate(dog, clock.now()));
  EXPECT_EQ(dog.retry_count, 2u);
  EXPECT_EQ(dog.since, clock.now());
}

TEST(RetryBackoff, DoublesToAMinuteAndStartsOverAfterAMinuteOfAudio) {
  core::ManualClock clock;
  RetryBackoff b;
  // Doubling 32 would give 64, so the delay is capped at 60.
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int s : expected) {
    EXPECT_EQ(b.next(clock.now()), core::Duration{std::chrono::seconds{s}});
    EXPECT_EQ(b.next_attempt, clock.now() + std::chrono::seconds{s});
    EXPECT_FALSE(b.due(clock.now()));
  }
  b.last_start = clock.now();
  clock.advance(59s);
  EXPECT_EQ(b.next(clock.now()), core::Duration{60s}) << "audio that ran under a minute keeps doubling";
  b.last_start = clock.now();
  // A run of exactly 60 s is enough to return to the 1 s delay, and next() then clears last_start.
  clock.advance(60s);
  EXPECT_EQ(b.next(clock.now()), core::Duration{1s});
  EXPECT_FALSE(b.last_start);
  clock.advance(1s);
  EXPECT_TRUE(b.due(clock.now()));
}

}  // namespace
}  // namespace tavimo::decode
