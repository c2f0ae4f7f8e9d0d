/*
 * Checks percentiles(), which sorts its samples in place and picks the values at ranks round(0.5 *
 * (n - 1)) and round(0.95 * (n - 1)) without interpolating. A table of cases pins the rounding;
 * the later tests cover signed zeros, the JSON text and the per-stage summary. Empty input yields
 * no result instead of zeros, for a plain list and for a summary alike.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "app/decode/common/percentiles.hpp"
#include "core/json_writer.hpp"

using namespace tavimo::decode;

namespace {

struct PercentileCase {
  const char* name;
  std::vector<float> samples;
  float p50;
  float p95;
};

class PercentilesTable : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(PercentilesTable, PicksRoundedRanks) {
  auto c = GetParam();
  // The call reorders the vector it is given, so it gets its own copy.
  auto samples = c.samples;
  auto p = percentiles(samples);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->n, c.samples.size());
  EXPECT_EQ(p->p50, c.p50);
  EXPECT_EQ(p->p95, c.p95);
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << "sorted in place";
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PercentilesTable,
    ::testing::Values(
        PercentileCase{"one", {5}, 5, 5},
        // i50 = round(1) = 1, i95 = round(1.9) = 2
        PercentileCase{"three", {3, 1, 2}, 2, 3},
        // i50 = round(1.5) = 2 (half away from zero), i95 = round(2.85) = 3
        PercentileCase{"four", {40, 10, 30, 20}, 30, 40},
        // 2 samples: round(0.5) = 1 takes the larger
        PercentileCase{"two", {7, 3}, 7, 7},
        // 0.95f * 10 is exactly 9.5 in 32-bit floats: rounds up to the largest sample
        PercentileCase{"eleven", {10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5}, 5, 10},
        // twenty: i95 = round(18.05) = 18
        PercentileCase{"twenty", {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 10, 18},
        PercentileCase{"negative", {-3, 2, -1}, -1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Operator < treats -0 and +0 as equal, so a plain sort could leave them in input order; both
// orders are tried. In the sorted {-1, -0, +0}, rank 1 gives p50 and rank 2 gives p95. Only
// signbit can tell the zeros apart, since == cannot.
TEST(Percentiles, NegativeZeroSortsBeforePositiveZero) {
  for (auto samples : {std::vector<float>{0.0f, -0.0f, -1.0f}, std::vector<float>{-0.0f, 0.0f, -1.0f}}) {
    auto p = percentiles(samples);
    ASSERT_TRUE(p);
    EXPECT_EQ(samples[0], -1.0f);
    EXPECT_TRUE(std::signbit(samples[1])) << "-0 comes first";
    EXPECT_FALSE(std::signbit(samples[2]));
    EXPECT_TRUE(std::signbit(p->p50));
    EXPECT_FALSE(std::signbit(p->p95));
  }
}

TEST(Percentiles, EmptyListHasNone) {
  std::vector<float> none;
  EXPECT_FALSE(percentiles(none));
}

TEST(Percentiles, JsonForms) {
  EXPECT_EQ(to_json(Percentiles{1.5f, 0.1f, 3}), R"({"n":3,"p50":1.5,"p95":0.10000000149011612})");
  // JSON has no number for NaN or infinity, so both become null.
  EXPECT_EQ(to_json(Percentiles{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2}),
            R"({"n":2,"p50":null,"p95":null})");

  LatencySummary summary;
  summary.frames = 59;
  summary.stages = {{"compositor", {2, 4, 59}}, {"captura → escrito", {12.5f, 20, 58}}};
  EXPECT_EQ(to_json(summary),
            R"({"frames":59,"stages":[["compositor",{"n":59,"p50":2,"p95":4}],)"
            R"(["captura → escrito",{"n":58,"p50":12.5,"p95":20}]]})");

  tavimo::core::JsonWriter out;
  out.begin_object().key("latency");
  write_json(out, std::optional<LatencySummary>{});
  out.end_object();
  EXPECT_EQ(out.str(), R"({"latency":null})");
}

TEST(Percentiles, StageSummaryLeavesOutEmptyStages) {
  std::array<std::string_view, 3> names = {"a", "b", "c"};
  std::array<std::vector<float>, 3> samples = {std::vector<float>{3, 1}, std::vector<float>{}, std::vector<float>{8}};
  // The frame count is passed in, not derived from the samples. Stage "a" has two of them, so its
  // p50 is rank round(0.5) = 1, the value 3.
  auto s = summarize_stages(names, samples, 4);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 4u);
  ASSERT_EQ(s->stages.size(), 2u);
  EXPECT_EQ(s->stages[0].name, "a");
  EXPECT_EQ(s->stages[0].value.p50, 3);
  EXPECT_EQ(s->stages[1].name, "c");

  std::array<std::vector<float>, 3> empty;
  EXPECT_FALSE(summarize_stages(names, empty, 4)) << "no stage left gives none";
}

}  // namespace
