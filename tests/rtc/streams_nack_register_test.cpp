/*
 * Feeds arrival orders to a NackRegister and checks which numbers it asks for again. Numbers
 * skipped by a newer arrival become due, drop out when they arrive, and are otherwise repeated at
 * the interval until the limit on requests is reached.
 */
#include "rtc/streams/receive_stream.hpp"

#include <gtest/gtest.h>

namespace tavimo::rtc {
namespace {

using std::chrono::milliseconds;

TEST(StreamsNackRegister, RegistersGapsAndForgetsWhatArrives) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> arrivals;
    std::vector<std::uint64_t> due;
  };
  // With a window of 4096, 100 after 5000 is too old to matter. The jump from 12 to 50000 starts
  // afresh: 11 is forgotten and the numbers between are not requested.
  const Case cases[] = {
      {"in order", {1, 2, 3}, {}},
      {"one gap", {1, 2, 5}, {3, 4}},
      {"gap filled late", {1, 4, 2, 3}, {}},
      {"duplicates", {1, 1, 3, 3}, {2}},
      {"older than the window", {5000, 100, 5002}, {5001}},
      {"restart of the numbering", {10, 12, 50000, 50002}, {50001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NackRegister reg(4096);
    const core::Instant t{};
    for (auto s : c.arrivals) reg.received(s, t);
    EXPECT_EQ(reg.due(t, milliseconds(100)), c.due);
  }
}

TEST(StreamsNackRegister, RetriesAtTheIntervalThenGivesUp) {
  NackRegister reg(4096);
  core::Instant t{};
  reg.received(1, t);
  reg.received(3, t);
  EXPECT_FALSE(reg.received(3, t));  // duplicate
  // A gap never requested before is due at once, shown as the smallest instant.
  EXPECT_EQ(reg.next_due(milliseconds(100)), core::Instant::min());
  EXPECT_EQ(reg.due(t, milliseconds(100)), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(reg.due(t + milliseconds(99), milliseconds(100)).empty());
  EXPECT_EQ(reg.next_due(milliseconds(100)), t + milliseconds(100));
  int requests = 1;
  // Far more rounds than the limit, so the total shows that requests stop.
  for (int i = 1; i < 40; ++i) requests += int(reg.due(t + milliseconds(100 * i), milliseconds(100)).size());
  EXPECT_EQ(requests, NackRegister::kMaxRequests);
  EXPECT_EQ(reg.missing(), 0u);
}

}  // namespace
}  // namespace tavimo::rtc
