#include "core/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

using namespace tavimo::core;

// Random pushes and pops against a deque: order holds across growth with the ring wrapped.
TEST(RingQueue, KeepsOrderAcrossGrowthAndWrap) {
  std::mt19937 rng(7);
  RingQueue<std::unique_ptr<int>> q;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Pushes outweigh pops in the first half, pops in the second, so the ring grows and drains wrapped.
    const bool push = model.empty() || rng() % 100 < (step < 10000 ? 60u : 40u);
    if (push) {
      q.push_back(std::make_unique<int>(next));
      model.push_back(next++);
    } else {
      ASSERT_EQ(*q.front(), model.front());
      auto v = q.take_front();
      ASSERT_EQ(*v, model.front());
      model.pop_front();
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.empty(), model.empty());
    if (!model.empty()) {
      const std::size_t i = rng() % model.size();
      ASSERT_EQ(*q[i], model[i]) << "element " << i << " from the front";
      ASSERT_EQ(*q.back(), model.back());
    }
  }
}

TEST(RingQueue, PoppedAndClearedSlotsReleaseTheirValues) {
  auto value = std::make_shared<int>(1);
  RingQueue<std::shared_ptr<int>> q;
  for (int i = 0; i < 20; ++i) q.push_back(value);
  EXPECT_EQ(value.use_count(), 21);
  q.pop_front();
  (void)q.take_front();
  EXPECT_EQ(value.use_count(), 19);
  q.clear();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(q.empty());
  q.push_back(value);
  EXPECT_EQ(*q.front(), 1);
}
