#include <gtest/gtest.h>

#include <algorithm>

#include "media_link.hpp"
#include "rtc/bwe/send_side_estimator.hpp"
#include "rtc/rtcp/compound.hpp"

namespace tavimo::rtc {
namespace {
using testing::MediaLink;
using testing::PacketSource;

// One video line from a to b, with a send history that keeps a few seconds of packets.
struct VideoLink : MediaLink {
  VideoLink() : MediaLink(long_history()) {
    auto [send, recv] = testing::video_lines();
    a.set_media({send}, true);
    b.set_media({recv}, true);
  }
  static MediaSessionConfig long_history() {
    MediaSessionConfig config;
    config.stream_packet_count = 4096;
    return config;
  }
};

double last_estimate(const MediaLink& link) {
  auto e = MediaLink::of<EgressBitrateEstimate>(link.a_events);
  EXPECT_FALSE(e.empty());
  return e.empty() ? 0 : e.back().bitrate_bps;
}

TEST(Bwe, EstimateFallsWhenTheLinkIsThrottledAndRecoversAfter) {
  // A short bottleneck queue makes the throttle show as loss; a long one as growing delay.
  for (auto queue : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)}) {
    SCOPED_TRACE(queue.count());
    VideoLink link;
    link.ab.max_queue = queue;
    PacketSource src;
    src.packets_per_second = 160;  // about 1.5 Mbit/s of 1200-byte payloads
    link.source = [&](core::Instant now) { src(link.a, now); };

    link.run_for(std::chrono::seconds(6));
    const double before = last_estimate(link);
    EXPECT_GT(before, 1'300'000);

    link.ab.rate_bps = 500'000;
    link.a_events.clear();
    link.run_for(std::chrono::seconds(4));
    auto during = MediaLink::of<EgressBitrateEstimate>(link.a_events);
    ASSERT_FALSE(during.empty());
    double lowest = during.front().bitrate_bps;
    for (const auto& e : during) {
      EXPECT_EQ(e.kind, EstimateKind::TransportCc);
      lowest = std::min(lowest, e.bitrate_bps);
    }
    EXPECT_LT(lowest, 600'000);

    link.ab.rate_bps.reset();
    link.a_events.clear();
    link.run_for(std::chrono::seconds(15));
    const double after = last_estimate(link);
    EXPECT_GT(after, 2 * lowest);
    EXPECT_GT(after, 1'000'000);
  }
}

// A sender that sends what the estimate allows (an encoder following it, wanting 6 Mbit/s): on a wide
// link the estimate reaches that within seconds; on a narrow one it stops near the link's rate.
TEST(Bwe, EstimateClimbsFastFromTheStartAndStopsAtTheLink) {
  struct Case {
    std::optional<double> link_bps;
    double at_least_bps, at_most_bps;
  };
  const Case cases[] = {{std::nullopt, 4'500'000, 100'000'000}, {20'000'000, 4'500'000, 100'000'000},
                        {2'500'000, 1'500'000, 3'300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_bps.value_or(0));
    VideoLink link;
    link.ab.rate_bps = c.link_bps;
    PacketSource src;
    double allowed = 1'500'000;  // the encoder's floor at the start
    src.packets_per_second = allowed / (1200 * 8);
    link.source = [&](core::Instant now) {
      auto e = MediaLink::of<EgressBitrateEstimate>(link.a_events);
      if (!e.empty()) allowed = std::clamp(e.back().bitrate_bps, 1'500'000.0, 6'000'000.0);
      src.packets_per_second = allowed / (1200 * 8);
      src(link.a, now);
    };
    link.run_for(std::chrono::seconds(6));
    const double estimate = last_estimate(link);
    EXPECT_GE(estimate, c.at_least_bps);
    EXPECT_LE(estimate, c.at_most_bps);
  }
}

TEST(Bwe, LossLowersTheEstimate) {
  auto estimate_at = [](double loss) {
    VideoLink link;
    link.ab.loss = loss;
    PacketSource src;
    src.packets_per_second = 200;
    link.source = [&](core::Instant now) { src(link.a, now); };
    link.run_for(std::chrono::seconds(5));
    return last_estimate(link);
  };
  const double clean = estimate_at(0), lossy = estimate_at(0.3);
  EXPECT_GT(clean, 1'000'000);  // rose from the start value
  EXPECT_LT(lossy, 0.8 * clean);
  EXPECT_LT(lossy, 1'000'000);
}

TEST(Bwe, RembIsPassedOnAsItsOwnKind) {
  core::ManualClock clock;
  MediaSession s({}, clock.now(), clock.wall_now());
  std::vector<std::uint8_t> bytes;
  write_remb(Remb{1, 2'500'000, {0x1111}}, bytes);
  s.handle_rtcp(bytes, clock.now());
  auto e = s.poll_event();
  ASSERT_TRUE(e);
  auto* est = std::get_if<EgressBitrateEstimate>(&*e);
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(est->kind, EstimateKind::Remb);
  EXPECT_NEAR(est->bitrate_bps, 2'500'000, 25);
}

// The receiver's maximum (REMB, sent with its next RTCP) bounds the send-side estimate until a higher
// one comes, and a maximum above the send-side estimate is not passed on as a reason to send more.
TEST(Bwe, TheReceiversMaximumBoundsTheSendSideEstimate) {
  VideoLink link;
  PacketSource src;
  src.packets_per_second = 200;  // about 1.9 Mbit/s
  link.source = [&](core::Instant now) { src(link.a, now); };
  link.run_for(std::chrono::seconds(3));
  ASSERT_GT(last_estimate(link), 1'500'000);

  ASSERT_TRUE(link.b.limit_bitrate("0", std::nullopt, 600'000));
  link.a_events.clear();
  link.run_for(std::chrono::seconds(3));
  auto limited = MediaLink::of<EgressBitrateEstimate>(link.a_events);
  ASSERT_FALSE(limited.empty());
  EXPECT_TRUE(std::any_of(limited.begin(), limited.end(), [](const auto& e) { return e.kind == EstimateKind::Remb; }));
  for (const auto& e : limited) EXPECT_LE(e.bitrate_bps, 600'000 * 1.01);

  ASSERT_TRUE(link.b.limit_bitrate("0", std::nullopt, 100'000'000));
  link.a_events.clear();
  link.run_for(std::chrono::seconds(3));
  auto lifted = MediaLink::of<EgressBitrateEstimate>(link.a_events);
  ASSERT_FALSE(lifted.empty());
  for (const auto& e : lifted) EXPECT_LT(e.bitrate_bps, 20'000'000);  // what the link showed, not the maximum
  EXPECT_GT(lifted.back().bitrate_bps, 1'500'000);
}

TEST(Bwe, FeedbackOfUnknownNumbersLeavesTheEstimate) {
  SendSideEstimator bwe(800'000);
  const core::Instant t0{};
  TransportFeedback fb{1, 2, 100, 0, 0, {std::int16_t(4), std::int16_t(4), std::nullopt}};
  EXPECT_EQ(bwe.on_feedback(fb, t0), 800'000);  // nothing sent yet
  bwe.on_sent(5, 1200, t0);
  EXPECT_EQ(bwe.on_feedback(fb, t0 + std::chrono::milliseconds(50)), 800'000);
}

}  // namespace
}  // namespace tavimo::rtc

namespace tavimo::rtc {
namespace {

TEST(Bwe, TrendlineSeesGrowingQueues) {
  struct Case {
    double queue_growth;  // ms of extra delay per ms of sending
    BandwidthUsage expected;
  };
  const Case cases[] = {{0.0, BandwidthUsage::Normal}, {0.5, BandwidthUsage::Overusing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue_growth);
    TrendlineDetector d;
    const core::Instant t0{};
    for (int i = 0; i < 400; ++i) {
      const auto sent = t0 + std::chrono::milliseconds(2 * i);
      const auto arrived = sent + std::chrono::milliseconds(20) +
                           std::chrono::microseconds(std::int64_t(c.queue_growth * 2000 * i));
      d.on_packet(sent, arrived, 1200);
    }
    EXPECT_EQ(d.state(), c.expected);
  }
}

}  // namespace
}  // namespace tavimo::rtc
