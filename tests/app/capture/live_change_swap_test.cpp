/*
 * Tests publication_follow_up, which tells at each pass whether a swapped change is to be sent
 * again, has turned late or has passed its late limit. The function keeps its send count and late
 * mark in the change itself, so each answer depends on the calls before it. Instants are passed
 * in, so nothing waits.
 */
#include "app/capture/live_change_swap.hpp"

#include <gtest/gtest.h>

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;

// The publication follow-up of a swapped change on a room loop passing every 500 ms without an answer.
TEST(LiveChangeSwapFollowUp, EightSendsThenLateAt27sThenTheLateLimitAt57s) {
  PendingLiveChange change;
  const core::Instant swap{};
  EXPECT_EQ(publication_follow_up(change, swap), FollowUp::Nothing);  // nothing before the swap
  // Setting rollback is what counts as the swap: the same call at the same instant then answers
  // Send.
  change.rollback = std::make_shared<RollbackState>();
  std::vector<double> sends;
  std::optional<double> late;
  std::optional<double> timeout;
  for (auto t = 0ms; t <= 70s; t += 500ms) {
    const double at = std::chrono::duration<double>(t).count();
    switch (publication_follow_up(change, swap + t)) {
      case FollowUp::Send: sends.push_back(at); break;
      case FollowUp::TurnLate: EXPECT_FALSE(late); late = at; break;
      // Later passes may give this answer again, so the first time is kept, while a second
      // TurnLate fails the test.
      case FollowUp::LateTimeout: if (!timeout) timeout = at; break;
      case FollowUp::Nothing: break;
    }
  }
  // The gaps are 1, 2 and then 4 s; late follows 4 s after the last send (23 + 4 = 27) and the
  // limit 30 s later (27 + 30 = 57).
  EXPECT_EQ(sends, (std::vector<double>{0, 1, 3, 7, 11, 15, 19, 23}));
  EXPECT_EQ(change.attempts, 8u);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 27);
  EXPECT_TRUE(change.late);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(*timeout, 57);
}

TEST(LiveChangeSwapFollowUp, WholeSecondsCountAndALateChangeSendsNoMore) {
  PendingLiveChange change;
  change.rollback = std::make_shared<RollbackState>();
  const core::Instant t0{};
  EXPECT_EQ(publication_follow_up(change, t0), FollowUp::Send);
  EXPECT_EQ(publication_follow_up(change, t0 + 999ms), FollowUp::Nothing);
  EXPECT_EQ(publication_follow_up(change, t0 + 1000ms), FollowUp::Send);
  EXPECT_EQ(publication_follow_up(change, t0 + 2999ms), FollowUp::Nothing);  // 1.999 s: one whole second
  EXPECT_EQ(publication_follow_up(change, t0 + 3000ms), FollowUp::Send);
  change.late = true;
  // The late limit runs from this instant: at 32999 ms only 29.999 s have passed, at 33000 ms the
  // full 30 s.
  change.late_since = t0 + 3000ms;
  EXPECT_EQ(publication_follow_up(change, t0 + 32999ms), FollowUp::Nothing);
  EXPECT_EQ(publication_follow_up(change, t0 + 33000ms), FollowUp::LateTimeout);
}

}  // namespace
}  // namespace tavimo::capture
