#include "client/peer/pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Step {
  Duration advance;  // from the previous step
  std::uint64_t size;
  std::optional<Duration> wait;  // nothing: leaves at once
  SendBacklog backlog_age{};     // `oldest` read as an age before the step's instant
};

struct PacerCase {
  std::string name;
  PacingConfig config;
  std::vector<Step> steps;
};

constexpr std::uint64_t kMbps = 1'000'000;
const SendBacklog kNoBacklog{};
SendBacklog queued(std::uint64_t bytes, Duration age) { return {bytes, Instant{} + age}; }

const std::vector<PacerCase> kPacerCases = {
    {"burst_then_wait_at_8_mbps",
     {8 * kMbps, std::nullopt},
     // 1 MB/s: after the 24576-byte burst a 1200-byte datagram waits about 1.2 ms.
     {{0us, 1200, std::nullopt}, {1us, 23376, std::nullopt}, {1us, 1200, 1198us}}},
    {"cap_grows_after_a_wait",
     {100 * kMbps, std::nullopt},
     // 12.5 MB/s: after a wait, 10 ms refill up to 4 ms of data (50000 bytes) instead of the burst.
     {{0us, 24576, std::nullopt},
      {0us, 1200, 96us},
      {10ms, 25000, std::nullopt},
      {0us, 25000, std::nullopt},  // the bucket above the burst is not cut back
      {0us, 1, 80ns}}},
    {"cap_is_the_burst_without_a_wait",
     {100 * kMbps, std::nullopt},
     {{0us, 24576, std::nullopt}, {10ms, 24576, std::nullopt}, {0us, 1000, 80us}}},
    {"backlog_floor_drains_within_the_window",
     {8, std::nullopt},
     // 1,000,000 bytes queued 40 ms ago must leave in 10 ms: 100 MB/s.
     {{0us, 24576, std::nullopt}, {0us, 1000, 10us, queued(1'000'000, 40ms)}}},
    {"backlog_window_never_below_1_ms",
     {8, std::nullopt},
     {{0us, 24576, std::nullopt},
      {0us, 1000, 1us, queued(1'000'000, 49500us)},
      {0us, 1000, 1us, queued(1'000'000, 2s)}}},
    {"explicit_burst_has_no_backlog_floor",
     {8, 24576},
     // 1 byte per second whatever is queued.
     {{0us, 24576, std::nullopt}, {0us, 2, 2s, queued(1'000'000, 40ms)}}},
    {"burst_zero_is_one_byte",
     {8 * kMbps, 0},
     // A millisecond at 1 MB/s refills only up to the 1-byte cap.
     {{0us, 1, std::nullopt}, {1ms, 2, 1us}}},
    {"burst_zero_first_datagram_waits", {8 * kMbps, 0}, {{0us, 2, 1us}}},
    {"rate_below_8_bps_is_raised",
     {0, 1},
     {{0us, 1, std::nullopt}, {0us, 1, 1s}}},
};

void PrintTo(const PacerCase& c, std::ostream* os) { *os << c.name; }

class PacerTable : public ::testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, WaitTimes) {
  const auto& c = GetParam();
  Instant now = Instant{} + 1h;
  auto pacer = Pacer::from_config(c.config, now);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    now += s.advance;
    SendBacklog backlog = s.backlog_age;
    if (backlog.oldest) backlog.oldest = now - (*backlog.oldest - Instant{});
    auto got = pacer.next_send(s.size, now, backlog);
    if (!s.wait) {
      EXPECT_EQ(got, std::nullopt) << "waits " << (*got - now).count() << " ns";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "left at once";
    auto wait = *got - now;
    // Within 0.5% or 2 ns of the expected wait.
    auto tolerance = std::max<std::int64_t>(2, nanoseconds(*s.wait).count() / 200);
    EXPECT_NEAR(nanoseconds(wait).count(), nanoseconds(*s.wait).count(), tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Pacer, PacerTable, ::testing::ValuesIn(kPacerCases),
                         [](const auto& info) { return info.param.name; });

TEST(Pacer, WaitingKeepsTheDatagramsTokensAndClockDoesNotRunBackwards) {
  Instant start = Instant{} + 1h;
  auto pacer = Pacer::from_config({8 * kMbps, 1000}, start);
  EXPECT_EQ(pacer.next_send(1000, start, kNoBacklog), std::nullopt);
  auto release = pacer.next_send(500, start, kNoBacklog);
  ASSERT_TRUE(release);
  EXPECT_EQ(*release - start, 500us);
  // An earlier instant refills nothing and the release time still holds from there.
  auto earlier = pacer.next_send(500, start - 1ms, kNoBacklog);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(*earlier - (start - 1ms), 500us);
  EXPECT_EQ(pacer.next_send(500, start - 1ms + 500us, kNoBacklog), std::nullopt);
}

TEST(Pacer, FromConfigStartsFull) {
  Instant now = Instant{} + 5s;
  auto defaults = Pacer::from_config({1000, std::nullopt}, now);
  EXPECT_EQ(defaults.bucket, 24576.0);
  EXPECT_EQ(defaults.burst, 24576.0);
  EXPECT_TRUE(defaults.backlog_floor);
  EXPECT_EQ(defaults.last, now);
  auto given = Pacer::from_config({3, 5000}, now);
  EXPECT_EQ(given.rate_bps, 8u);
  EXPECT_EQ(given.bucket, 5000.0);
  EXPECT_FALSE(given.backlog_floor);
}

}  // namespace
}  // namespace tavimo::client
