#include <gtest/gtest.h>

#include <atomic>

#include "core/clock.hpp"
#include "core/queue.hpp"
#include "core/worker.hpp"

using namespace tavimo::core;
using namespace std::chrono_literals;

TEST(ManualClock, DrivesADeadline) {
  ManualClock clock;
  Deadline d{clock.now() + 10s};
  EXPECT_FALSE(d.expired(clock));
  clock.advance(9999ms);
  EXPECT_FALSE(d.expired(clock));
  EXPECT_EQ(d.remaining(clock), 1ms);
  clock.advance(1ms);
  EXPECT_TRUE(d.expired(clock));
  EXPECT_EQ(d.remaining(clock), Duration::zero());
}

TEST(ManualClock, WallAndMonotonicMoveTogetherAndNeverBack) {
  ManualClock clock(WallTime{1'000s});
  clock.advance(1500ms);
  EXPECT_EQ(unix_millis(clock.wall_now()), 1'001'500);
  auto t = clock.now();
  clock.advance_to(t - 1s);
  EXPECT_EQ(clock.now(), t);
  clock.advance_to(t + 2s);
  EXPECT_EQ(clock.now(), t + 2s);
}

TEST(WorkerThread, NamedStoppedByTokenAndJoinedOnDrop) {
  std::atomic<bool> ran{false};
  std::string seen_name;
  {
    WorkerThread worker("telemetry-log", [&](std::stop_token stop) {
      seen_name = std::string(current_thread_name());
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen_name, "telemetry-log");
}

TEST(WorkerThread, EndsWhenItsChannelCloses) {
  auto [tx, rx] = make_channel<int>(4);
  std::atomic<int> sum{0};
  WorkerThread worker("update", [&, rx = std::move(rx)](std::stop_token) mutable {
    while (auto v = rx.recv()) sum += *v;
  });
  ASSERT_TRUE(tx.try_send(2));
  ASSERT_TRUE(tx.try_send(3));
  tx.reset();
  worker.join();
  EXPECT_EQ(sum, 5);
}

TEST(WorkerThread, UnnamedThreadIsQuestionMark) {
  std::string name;
  std::thread([&] { name = std::string(current_thread_name()); }).join();
  EXPECT_EQ(name, "?");
}
