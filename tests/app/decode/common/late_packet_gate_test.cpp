#include "app/decode/common/late_packet_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavimo::decode {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr auto kLatency = 200ms;

// A 30 fps stream, one packet per frame, frame n sent at n × 33 ms; `extra` is how much later than that
// it is handed on. Returns the frames the gate let through, from `from` on.
std::vector<int> admitted(int frames, const std::function<milliseconds(int)>& extra, int from = 0,
                          std::uint32_t first_timestamp = 0, core::Duration latency = kLatency) {
  LatePacketGate gate;
  const core::Instant t0{};
  std::vector<int> out;
  for (int n = 0; n < frames; ++n) {
    const auto at = t0 + std::chrono::microseconds{n * 100'000 / 3} + extra(n);
    if (gate.admit(first_timestamp + static_cast<std::uint32_t>(n) * 3000, at, latency) && n >= from)
      out.push_back(n);
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n < to; ++n) out.push_back(n);
  return out;
}

TEST(LatePacketGate, WhatTheJitterBufferCanStillPlaceGoesOnAndWhatIsLaterDoesNot) {
  struct Case {
    const char* name;
    std::function<milliseconds(int)> extra;
    std::vector<int> expected;  // frames 0..59
  };
  const Case cases[] = {
      {"steady", [](int) { return 5ms; }, range(0, 60)},
      {"jitter within the latency", [](int n) { return milliseconds{(n % 4) * 60}; }, range(0, 60)},
      // A 0.6 s cut from frame 30: the held frames come in one burst at its end, the first 600 ms late.
      {"burst after a cut",
       [](int n) { return n >= 30 && n < 48 ? milliseconds{1600 - n * 100 / 3} : 0ms; },
       [] {
         auto v = range(0, 30);
         for (int n = 42; n < 60; ++n) v.push_back(n);  // from 200 ms late on
         return v;
       }()},
      // The sender falls behind by up to 900 ms over three seconds, then catches up at once.
      {"backlog that clears",
       [](int n) { return n >= 20 && n < 50 ? milliseconds{(n - 20) * 30} : 0ms; },
       [] {
         auto v = range(0, 27);  // up to 180 ms late
         for (int n = 50; n < 60; ++n) v.push_back(n);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admitted(60, c.extra), c.expected);
  }
}

TEST(LatePacketGate, ALastingShiftOfTheTimelineBecomesTheNewReference) {
  // Frames from 30 on are 1 s later for good: dropped for two seconds, then admitted again.
  const auto got = admitted(150, [](int n) { return n >= 30 ? 1000ms : 0ms; }, 30);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 30 + 60);  // 2 s of frames
  EXPECT_EQ(got, range(90, 150));
}

TEST(LatePacketGate, ATimelineSecondsLaterIsTakenAtOnce) {
  // The timestamps step 5 s back (a rebuilt sender): no lateness explains that, nothing is dropped.
  EXPECT_EQ(admitted(60, [](int n) { return n >= 30 ? 5000ms : 0ms; }), range(0, 60));
}

TEST(LatePacketGate, AnEarlierTimelineIsFollowedAtOnceAndTheTimestampMayWrap) {
  // The transit falls by 500 ms from frame 20: nothing is late. The timestamps wrap at frame 10.
  EXPECT_EQ(admitted(40, [](int n) { return n >= 20 ? -500ms : 0ms; }, 0, 0xFFFF'FFFFu - 10u * 3000u), range(0, 40));
}

TEST(LatePacketGate, ClockDriftIsFollowedThroughTheWindow) {
  // The receiver's clock runs 2% fast (20 ms a second), far more than real clocks: the reference is the
  // lowest transit of the last ten seconds, so after the first ten seconds lateness stays near 200 ms
  // and the stream keeps flowing with short gaps at most.
  const auto got = admitted(900, [](int n) { return milliseconds{n * 100 / 3 / 50}; }, 0);
  EXPECT_GT(got.size(), 800u);
  EXPECT_EQ(got.back(), 899);
}

TEST(LatePacketGate, AFrameIsJudgedByItsFirstPacket) {
  // Frames of three packets: frame 10's tail 300 ms behind its head stays with it; frame 20's head is
  // 300 ms late and its tail with it, though the tail alone would be in time.
  LatePacketGate gate;
  const core::Instant t0{};
  std::vector<std::pair<int, int>> out;  // (frame, packet)
  for (int n = 0; n < 30; ++n)
    for (int k = 0; k < 3; ++k) {
      auto at = t0 + std::chrono::microseconds{n * 100'000 / 3};
      if (n == 10 && k > 0) at += 300ms;
      if (n == 20 && k == 0) at += 300ms;
      if (gate.admit(static_cast<std::uint32_t>(n) * 3000, at, kLatency)) out.emplace_back(n, k);
    }
  EXPECT_EQ(out.size(), 87u);
  EXPECT_EQ(std::count(out.begin(), out.end(), std::pair{10, 2}), 1);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& p) { return p.first == 20; }), 0);
  EXPECT_EQ(gate.dropped(), 3u);
}

TEST(LatePacketGate, TheLatencyIsTheLegs) {
  // 80 ms of lateness: too much for a 60 ms buffer, not for 200 ms.
  const auto extra = [](int n) { return n == 10 ? 80ms : 0ms; };
  EXPECT_EQ(admitted(20, extra, 0, 0, 60ms).size(), 19u);
  EXPECT_EQ(admitted(20, extra, 0, 0, 200ms).size(), 20u);
}

}  // namespace
}  // namespace tavimo::decode
