#include "core/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tavimo::core;
using namespace std::chrono_literals;

TEST(BoundedQueue, FullQueueHandsTheItemBack) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.try_send(std::make_unique<int>(1)));
  auto r = q.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Full);
  ASSERT_TRUE(r.error().item);
  EXPECT_EQ(*r.error().item, 2);
}

TEST(BoundedQueue, ClosedQueueHandsTheItemBackAndStillDrains) {
  BoundedQueue<std::unique_ptr<int>> q(4);
  ASSERT_TRUE(q.try_send(std::make_unique<int>(1)));
  q.close();
  auto r = q.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
  EXPECT_EQ(*r.error().item, 2);
  auto blocking = q.send(std::make_unique<int>(3));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(*blocking.error(), 3);
  auto first = q.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(q.recv().error(), RecvError::Closed);
}

TEST(BoundedQueue, ReceiveTimesOutAndBlockingSendWaitsForRoom) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.recv_for(10ms).error(), RecvError::Timeout);
  EXPECT_EQ(q.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(q.try_send(1));
  std::thread producer([&] { EXPECT_TRUE(q.send(2)); });
  EXPECT_EQ(*q.recv(), 1);
  EXPECT_EQ(*q.recv(), 2);
  producer.join();
}

TEST(BoundedQueue, CloseWakesABlockedSender) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_send(1));
  std::thread producer([&] {
    auto r = q.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 2);
  });
  std::this_thread::sleep_for(10ms);
  q.close();
  producer.join();
}

TEST(Channel, DroppingTheLastSenderClosesAndDroppingTheReceiverRefuses) {
  auto [tx, rx] = make_channel<int>(2);
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.try_send(7));
  }
  EXPECT_FALSE(tx.is_closed());
  tx.reset();
  EXPECT_EQ(*rx.recv(), 7);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);

  auto [tx2, rx2] = make_channel<int>(2);
  { auto gone = std::move(rx2); }
  auto r = tx2.try_send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
}

TEST(LatestCell, WaitingReaderWakesOnEqualValue) {
  LatestCell<int> cell(5);
  auto [value, seen] = cell.snapshot();
  EXPECT_EQ(value, 5);
  std::thread writer([&] {
    std::this_thread::sleep_for(10ms);
    cell.store(5);
  });
  EXPECT_TRUE(cell.wait_newer(seen, std::chrono::steady_clock::now() + 5s));
  writer.join();
  auto [again, version] = cell.snapshot();
  EXPECT_EQ(again, 5);
  EXPECT_EQ(version, seen + 1);
  EXPECT_FALSE(cell.wait_newer(version, std::chrono::steady_clock::now() + 5ms));
}

TEST(LatestCell, CloseWakesAWaitingReaderAndKeepsTheValue) {
  LatestCell<int> cell(3);
  std::thread writer([&] {
    std::this_thread::sleep_for(10ms);
    cell.close();
  });
  EXPECT_TRUE(cell.wait_newer(cell.version(), std::chrono::steady_clock::now() + 5s));
  writer.join();
  EXPECT_TRUE(cell.closed());
  EXPECT_EQ(cell.version(), 0u);
  EXPECT_EQ(cell.read([](const int& v) { return v * 2; }), 6);
}

TEST(LatestCell, UpdateCountsAsAVersion) {
  LatestCell<std::vector<int>> cell;
  cell.update([](std::vector<int>& v) { v.push_back(1); });
  EXPECT_EQ(cell.version(), 1u);
  EXPECT_EQ(cell.get().size(), 1u);
}
