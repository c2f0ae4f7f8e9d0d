/*
 * Checks how the jitter latency follows the network. PlayoutLatency is updated once per simulated
 * second with a trouble flag, a round trip and a jitter: it falls in steps while the network is
 * calm, rises at once with the target, and jumps to 200 ms on trouble. The target is 2 x round
 * trip + 4 x jitter + 40, rounded up to a multiple of 20 and kept between the floor and 200.
 * Separate checks cover the total of lost and late packets and the TroubleMeter that tells when it
 * grew.
 */
#include "app/decode/playout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/decode/receive_pipeline.hpp"

namespace tavimo::decode {
namespace {

// The latency after each of `seconds` calm updates with the same network figures.
std::vector<std::uint32_t> calm_run(PlayoutLatency& p, int seconds, std::optional<float> rtt, float jitter) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < seconds; ++i) {
    p.update(false, rtt, jitter);
    out.push_back(p.current_ms);
  }
  return out;
}

TEST(Playout, CalmNetworkLowersTheLatencyByStepsDownToTheTarget) {
  PlayoutLatency p;
  // RTT 10, jitter 5: 2 x 10 + 4 x 5 + 40 = 80.
  auto run = calm_run(p, 80, 10.0f, 5.0f);
  for (int s = 0; s < 29; ++s) EXPECT_EQ(run[s], 200u) << "second " << s + 1;
  struct Fall {
    int second;
    std::uint32_t ms;
  } falls[] = {{30, 180}, {35, 160}, {40, 140}, {45, 120}, {50, 100}, {55, 80}};
  // Index is second - 1, so the second check looks at the second before each fall: the step is 20
  // ms and does not come early.
  for (const auto& f : falls) {
    EXPECT_EQ(run[f.second - 1], f.ms) << "second " << f.second;
    EXPECT_EQ(run[f.second - 2], f.ms + 20) << "second " << f.second - 1;
  }
  EXPECT_EQ(run.back(), 80u);
  EXPECT_EQ(playout_ms(p.current_ms, false), 140u);
  EXPECT_EQ(playout_ms(20, true), 20u);
}

TEST(Playout, UpdateReportsOnlyChanges) {
  PlayoutLatency p;
  for (int s = 0; s < 29; ++s) EXPECT_EQ(p.update(false, 10.0f, 5.0f), std::nullopt);
  EXPECT_EQ(p.update(false, 10.0f, 5.0f), 180u);
  // After a step the count goes back to 25, not 0, so the next step is due after five more calm
  // seconds instead of thirty.
  EXPECT_EQ(p.calm_ticks, 25u);
  EXPECT_EQ(p.update(false, std::nullopt, 5.0f), std::nullopt);  // no round trip: calm but no change
  EXPECT_EQ(p.calm_ticks, 26u);
}

TEST(Playout, TroubleGoesBackToTheCeilingAndRaisesTheFloor) {
  struct Case {
    std::uint32_t at;
    std::uint32_t floor_after;
  } cases[] = {{60, 80}, {160, 180}, {179, 199}, {180, 200}, {190, 200}};
  // The new floor is the latency at which trouble struck plus 20, capped at 200: 179 gives 199,
  // while 190 would give 210 and gets 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    PlayoutLatency p{.current_ms = c.at, .floor_ms = 60, .calm_ticks = 12};
    EXPECT_EQ(p.update(true, 10.0f, 5.0f), 200u);
    EXPECT_EQ(p.floor_ms, c.floor_after);
    EXPECT_EQ(p.calm_ticks, 0u);
    // Later calm seconds come down no further than the new floor.
    calm_run(p, 200, 10.0f, 5.0f);
    // With floor 199 a full step from 200 would reach 180, so the step stops at the floor although
    // 199 is no multiple of 20.
    EXPECT_EQ(p.current_ms, std::max(c.floor_after, 80u));
  }
  PlayoutLatency at_ceiling;
  EXPECT_EQ(at_ceiling.update(true, 10.0f, 5.0f), std::nullopt);
  // Raising the floor here would set it to 200, and the latency could not come down again.
  EXPECT_EQ(at_ceiling.floor_ms, 60u);
}

TEST(Playout, RisingTargetIsAppliedInTheSameSecond) {
  PlayoutLatency p{.current_ms = 120, .floor_ms = 60, .calm_ticks = 7};
  // 2 x 100 + 4 x 10 + 40 = 280, capped at 200.
  EXPECT_EQ(p.update(false, 100.0f, 10.0f), 200u);
  EXPECT_EQ(p.calm_ticks, 0u);
  PlayoutLatency q{.current_ms = 120, .floor_ms = 60, .calm_ticks = 7};
  // 2 x 40 + 4 x 3 + 40 = 132, rounded up to 140.
  EXPECT_EQ(q.update(false, 40.0f, 3.0f), 140u);
}

TEST(Playout, HugeOrInfiniteRoundTripsRaiseTheLatencyAndNanChangesNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Converting a float that is out of range to an integer is undefined in C++, so huge values have
  // to be capped while they are still floats.
  for (float rtt : {inf, 1e30f, 2147483648.0f, 4294967295.0f}) {
    SCOPED_TRACE(rtt);
    PlayoutLatency p{.current_ms = 80, .floor_ms = 60, .calm_ticks = 40};
    EXPECT_EQ(p.update(false, rtt, 5.0f), 200u);
    EXPECT_EQ(p.current_ms, 200u);
  }
  PlayoutLatency p{.current_ms = 80, .floor_ms = 60, .calm_ticks = 40};
  // Counting NaN as 0 would give a target of 4 x 5 + 40 = 60, below the present 80, so a
  // meaningless reading could lower the latency.
  EXPECT_EQ(p.update(false, nan, 5.0f), std::nullopt);
  EXPECT_EQ(p.current_ms, 80u);
}

TEST(Playout, TargetRoundsUpAndKeepsWithinFloorAndCeiling) {
  struct Case {
    float rtt, jitter;
    std::uint32_t floor;
    std::uint32_t target;
  } cases[] = {
      {0, 0, 60, 60},       // 40 below the floor
      {0, 0, 20, 40},
      {0.5f, 0, 20, 60},    // 41 rounds up to 60
      {10, 5, 60, 80},
      {-100, 0, 20, 40},    // a negative sum counts as 0
      {10, std::numeric_limits<float>::quiet_NaN(), 20, 40},
      {70, 0, 60, 180},
      {71, 0, 60, 200},
      {1000, 0, 60, 200},
      {10, 5, 200, 200},
  };
  // A NaN jitter discards the round trip too: the whole sum counts as 0 and leaves 40, not 2 x 10
  // + 40 = 60.
  for (const auto& c : cases) EXPECT_EQ(playout_target_ms(c.rtt, c.jitter, c.floor), c.target) << c.rtt << " " << c.jitter;
}

TEST(Playout, TroubleIsAGrowthOfLostAndLatePackets) {
  JitterStats audio{.pushed = 100, .lost = 2, .late = 1};
  JitterStats video{.pushed = 900, .lost = 5, .late = std::nullopt};
  EXPECT_EQ(jitter_trouble_total(audio, video), 8u);
  EXPECT_EQ(jitter_trouble_total(std::nullopt, video), 5u);
  EXPECT_EQ(jitter_trouble_total(std::nullopt, std::nullopt), 0u);
  TroubleMeter meter;
  struct Second {
    std::uint64_t total;
    bool trouble;
  } seconds[] = {{0, false}, {8, true}, {8, false}, {3, false}, {4, true}};  // a new pipeline counts from 0
  // The fall from 8 to 3 is no trouble but becomes the new base, so 4 counts as growth. Against
  // the old base of 8 it would be missed.
  for (const auto& s : seconds) EXPECT_EQ(meter.step(s.total), s.trouble) << s.total;
}

}  // namespace
}  // namespace tavimo::decode
