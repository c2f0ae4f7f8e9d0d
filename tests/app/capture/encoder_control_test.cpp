/*
 * Checks how a bandwidth estimate in bits per second becomes an encoder rate in kbit/s. The rate
 * is held between a quarter of the target's configured rate and the full rate, and a note comes
 * back when there is something to apply. BandwidthState remembers the last outcome between calls,
 * so the order of calls within a test matters.
 */
#include "app/capture/encoder_control.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavimo::capture {
namespace {

using Kind = LayerKind::Kind;

// Builds a ladder whose heights halve from 1080: three rates give 1920x1080, 960x540 and 480x270,
// with the heights as rids.
EncoderPlan plan_of(std::vector<std::uint32_t> rates, std::uint32_t preset_kbps) {
  EncoderPlan plan;
  std::uint32_t height = 1080;
  for (auto kbps : rates) {
    plan.ladder.push_back({std::to_string(height), height * 16 / 9, height, kbps});
    height /= 2;
  }
  // A single layer gets no rids, so the plan looks like one without simulcast.
  if (rates.size() >= 2)
    for (const auto& l : plan.ladder) plan.rids.push_back(l.rid);
  plan.encoder_name = "x264enc";
  plan.preset_kbps = preset_kbps;
  return plan;
}

// Negative and NaN estimates become 0. 1e30 is beyond the 64-bit range, where a plain conversion
// would be undefined, so it saturates.
TEST(EncoderControl, EstimateRoundsUpAndSaturates) {
  EXPECT_EQ(estimate_bits(1000.2), 1001u);
  EXPECT_EQ(estimate_bits(-5), 0u);
  EXPECT_EQ(estimate_bits(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(estimate_bits(1e30), std::numeric_limits<std::uint64_t>::max());
}

// Layer 1 is configured at 3000, so its floor is 3000 / 4 = 750 and an estimate of 500 is raised
// to that. Repeating the estimate changes nothing and gives no note. 10000 is capped at 3000 and
// lifts the limit, after which 20000 has nothing left to change.
TEST(EncoderControl, OneViewerOnLadderOneIsLimitedThenFreed) {
  const auto plan = plan_of({6000, 3000, 1500}, 6000);
  BandwidthState state;
  const LayerKind one{Kind::Ladder, 1};
  EXPECT_EQ(clamp_egress_bitrate(state, plan, one, 500'000, nullptr), (EgressNote{true, 750}));
  EXPECT_EQ(clamp_egress_bitrate(state, plan, one, 500'000, nullptr), std::nullopt);
  EXPECT_EQ(clamp_egress_bitrate(state, plan, one, 10'000'000, nullptr), (EgressNote{false, 3000}));
  EXPECT_EQ(clamp_egress_bitrate(state, plan, one, 20'000'000, nullptr), std::nullopt);
  EXPECT_EQ(state.target, BandwidthTarget::of(one));
}

TEST(EncoderControl, TargetsAndConfiguredRates) {
  auto plan = plan_of({6000, 3000, 1500}, 50);
  // A preset of 50 is raised to the minimum of 100.
  EXPECT_EQ(plan.preset_rate(), 100u);
  EXPECT_EQ(plan.configured_rate(BandwidthTarget::top()), 100u);
  // Layer 0 follows the preset rate, not the 6000 in its ladder entry. Index 3 lies past the three
  // layers and falls back to the preset rate, as does the light layer until light_kbps is set.
  EXPECT_EQ(plan.configured_rate({BandwidthTarget::Kind::Ladder, 0}), 100u);
  EXPECT_EQ(plan.configured_rate({BandwidthTarget::Kind::Ladder, 2}), 1500u);
  EXPECT_EQ(plan.configured_rate({BandwidthTarget::Kind::Ladder, 3}), 100u);
  EXPECT_EQ(plan.configured_rate({BandwidthTarget::Kind::Light, 0}), 100u);
  plan.light_kbps = 2000;
  EXPECT_EQ(plan.configured_rate({BandwidthTarget::Kind::Light, 0}), 2000u);

  EXPECT_EQ(ladder_encoder_name(plan.rids, 1), "enc_540");
  // An index past the end falls back to the plain name "enc".
  EXPECT_EQ(ladder_encoder_name(plan.rids, 3), "enc");
  EXPECT_EQ(ladder_encoder_name({"1080"}, 0), "enc");
}

TEST(EncoderControl, TopClampsIntoQuarterAndFullRate) {
  const auto plan = plan_of({6000, 3000, 1500}, 6000);
  BandwidthState state;
  EXPECT_EQ(clamp_egress_bitrate(state, plan, std::nullopt, 3'000'000, nullptr), (EgressNote{true, 3000}));
  // 1000 bit/s is 1 kbit/s, far below the floor of 6000 / 4 = 1500.
  EXPECT_EQ(clamp_egress_bitrate(state, plan, std::nullopt, 1000, nullptr), (EgressNote{true, 1500}));
  // Beyond 32 bits of kbit/s counts as the maximum, then the configured rate.
  EXPECT_EQ(clamp_egress_bitrate(state, plan, std::nullopt, std::numeric_limits<std::uint64_t>::max(), nullptr),
            (EgressNote{false, 6000}));
}

TEST(EncoderControl, NewTargetWhileUnlimitedOnlyMovesTheTarget) {
  const auto plan = plan_of({6000, 3000, 1500}, 6000);
  BandwidthState state;
  // 9000 exceeds the 1500 of layer 2, so the encoder already runs at the right rate and no note is
  // due, but the target still has to move.
  EXPECT_EQ(clamp_egress_bitrate(state, plan, LayerKind{Kind::Ladder, 2}, 9'000'000, nullptr), std::nullopt);
  EXPECT_EQ(state.target, (BandwidthTarget{BandwidthTarget::Kind::Ladder, 2}));
  EXPECT_FALSE(state.limited);
  // The same limited value for a new target is applied again.
  EXPECT_EQ(clamp_egress_bitrate(state, plan, LayerKind{Kind::Ladder, 2}, 400'000, nullptr), (EgressNote{true, 400}));
  // Layer 2 accepted 400 because its floor is 1500 / 4 = 375. Layer 1 has a floor of 750, so the
  // same estimate ends up higher.
  EXPECT_EQ(clamp_egress_bitrate(state, plan, LayerKind{Kind::Ladder, 1}, 400'000, nullptr), (EgressNote{true, 750}));
}

}  // namespace
}  // namespace tavimo::capture
