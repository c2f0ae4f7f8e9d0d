// The test screenshot switch's frame counting and its room wait.
#include <gtest/gtest.h>

#include "app/ui/window_run.hpp"

namespace tavimo::app {
namespace {

using Step = ScreenshotSwitch::Step;

TEST(AppObjectScreenshotSwitch, CapturesOnTheTenthFrameOnce) {
  // With false the room wait is off, so counting starts at the first frame.
  ScreenshotSwitch s("/tmp/x.png", false);
  core::Instant t{};
  // Nine waits use up frames 1 to 9. The two calls after the loop reuse the same time, which shows
  // that frames are counted, not elapsed time.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(s.on_frame(t += std::chrono::milliseconds(100), false), Step::Wait) << i;
  EXPECT_EQ(s.on_frame(t, false), Step::Capture);
  EXPECT_EQ(s.on_frame(t, false), Step::Wait);
}

TEST(AppObjectScreenshotSwitch, InRoomCountsFromTheFirstRoomFrameAndGivesUpAfter30s) {
  ScreenshotSwitch s("/tmp/x.png", true);
  core::Instant t{};
  // Fifty frames outside the room, five seconds in all, add nothing to the count.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(s.on_frame(t += std::chrono::milliseconds(100), false), Step::Wait);
  // Only odd frames report the room; the even ones and the capturing tenth still count.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(s.on_frame(t, i % 2 == 1), Step::Wait) << "the room was reached once";
  EXPECT_EQ(s.on_frame(t, false), Step::Capture);

  ScreenshotSwitch late("/tmp/x.png", true);
  core::Instant u{};
  EXPECT_EQ(late.on_frame(u, false), Step::Wait);
  // Exactly 30 s still waits; one millisecond more gives up.
  EXPECT_EQ(late.on_frame(u + std::chrono::seconds(30), false), Step::Wait);
  EXPECT_EQ(late.on_frame(u + std::chrono::seconds(30) + std::chrono::milliseconds(1), false), Step::GiveUp);
  EXPECT_EQ(late.on_frame(u + std::chrono::seconds(31), true), Step::Wait);
}

}  // namespace
}  // namespace tavimo::app
