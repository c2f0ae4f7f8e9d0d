/*
 * Checks that repaint requests from several threads merge into one earliest deadline, while the
 * cause of each request is kept until a frame takes them. The manual clock stands still during the
 * requests, so the deadline can be compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ui/toolkit/repaint.hpp"

namespace tavimo::ui {
namespace {

TEST(ToolkitRepaint, EarliestDeadlineFromAnyThreadWinsWithItsCause) {
  core::ManualClock clock;
  RepaintSignal signal(clock);
  std::atomic<int> wakes{0};
  signal.set_waker([&] { ++wakes; });
  // The shortest delay is neither first nor last in the list, so position alone cannot make it
  // win.
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(100),
                                              std::chrono::milliseconds(33), std::chrono::milliseconds(500)};
  std::vector<std::thread> threads;
  for (auto d : delays) {
    threads.emplace_back([&signal, d] {
      for (int i = 0; i < 25; ++i) signal.request_repaint_after(d, d.count() == 33 ? "camera" : "");
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 25 requests each: the waker runs for every request, including those that
  // leave the deadline unchanged.
  EXPECT_EQ(wakes.load(), 100);
  ASSERT_TRUE(signal.deadline().has_value());
  EXPECT_EQ(*signal.deadline(), clock.now() + std::chrono::milliseconds(33));

  // A frame before the deadline keeps it; the causes go to the frame that took them.
  auto causes = signal.take_for_frame(clock.now());
  ASSERT_EQ(causes.size(), 100u);
  int camera = 0;
  for (const auto& c : causes) {
    EXPECT_NE(c.file.find("toolkit_repaint_test.cpp"), std::string::npos);
    EXPECT_GT(c.line, 0u);
    if (c.reason == "camera") {
      ++camera;
      EXPECT_EQ(c.text(), c.file + ":" + std::to_string(c.line) + " camera");
    } else {
      EXPECT_EQ(c.text(), c.file + ":" + std::to_string(c.line));
    }
  }
  EXPECT_EQ(camera, 25);
  EXPECT_TRUE(signal.deadline().has_value());
  // Reaching the deadline exactly is enough for the next take to clear it; the causes went with
  // the earlier take.
  clock.advance(std::chrono::milliseconds(33));
  EXPECT_TRUE(signal.take_for_frame(clock.now()).empty());
  EXPECT_FALSE(signal.deadline().has_value());

  signal.request_repaint();
  EXPECT_EQ(signal.deadline(), clock.now());
}

}  // namespace
}  // namespace tavimo::ui
