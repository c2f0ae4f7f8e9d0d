/*
 * Checks how a watched stream's raw measurements become latency figures and a single suspected
 * bottleneck. The fixture builds a healthy, controlled stream with recent host statistics, and the
 * tests change one part of it before calling latency_figures with the fixture's own clock. That
 * clock is fixed, so the age of the statistics is exact and does not depend on how fast the test
 * runs.
 */
#include "app/ui/room/latency_figures.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;
using ui::room::Bottleneck;
using ui::room::latency_figures;

// A controlled stream with fresh host statistics and both stages.
struct LatencyFixture {
  core::Instant now = core::Instant{} + 100s;
  session::WatchedStream stream;

  LatencyFixture() {
    stream.received_fps = 60;
    stream.shown_fps = 60;
    stream.video_loss_pct = 0.0f;
    stream.route = "sfu";
    stream.rtt_ms = 20.0f;
    // The first stage covers only this machine and the second the whole path from capture. The
    // figures are read by position, so the order matters; each holds p50, p95 and a sample count.
    stream.latency = decode::LatencySummary{
        {{"chegada → textura", {30.0f, 40.0f, 10}}, {"captura → textura", {80.0f, 95.0f, 10}}}, 60};
    control();
  }
  void control() {
    stream.control = session::ControlMode::Control;
    protocol::HostStatsWindow s;
    s.window_ms = 1000;
    s.target_fps = 60;
    // Skips are measured against captured plus skipped, so 2 / (98 + 2) is exactly 2 %.
    s.captured = 98;
    s.skipped = 2;
    s.sent = 58;
    // Host times are in tenths of a millisecond: 120 becomes 12.0 ms and 200 becomes 20.0 ms.
    s.host_p50 = 120;
    s.host_p95 = 200;
    // Loss is in hundredths of a percent, so 50 becomes 0.5 %.
    s.uplink_loss = 50;
    stream.control_status.host_stats = s;
    stream.control_status.host_stats_at = now - 3s;
    stream.control_status.ping_rtt_ms = 15.0f;
    stream.control_status.input_latency = decode::Percentiles{9.0f, 14.0f, 5};
  }
  protocol::HostStatsWindow& stats() { return *stream.control_status.host_stats; }
};

TEST(LatencyFigures, SplitsTheDelayWithFreshHostStatistics) {
  LatencyFixture fx;
  const auto f = latency_figures(fx.stream, fx.now);  // 3 s old: still fresh
  EXPECT_EQ(f.video, 80.0f);
  EXPECT_EQ(f.video_p95, 95.0f);
  EXPECT_EQ(f.local, 30.0f);
  EXPECT_EQ(f.host, 12.0f);
  EXPECT_EQ(f.host_p95, 20.0f);
  // The network gets what the measured parts leave over: 80 video - 12 host - 30 local = 38 ms.
  EXPECT_FLOAT_EQ(*f.network, 38.0f);
  EXPECT_EQ(f.target_fps, 60.0f);
  EXPECT_FLOAT_EQ(*f.host_fps, 58.0f);
  EXPECT_FLOAT_EQ(*f.host_skips, 2.0f);
  EXPECT_FLOAT_EQ(*f.host_skip_share, 2.0f);  // exactly 2 %: not the encoder
  EXPECT_FLOAT_EQ(*f.uplink_loss, 0.5f);
  EXPECT_EQ(f.input, 9.0f);
  EXPECT_EQ(f.host_rtt, 15.0f);
  EXPECT_EQ(f.server_rtt, 20.0f);
  EXPECT_TRUE(f.controlled);
  EXPECT_EQ(f.bottleneck, Bottleneck::None);
}

TEST(LatencyFigures, UncontrolledAndStaleStreamsHaveNoHostFigures) {
  LatencyFixture fx;
  // Only the control mode is cleared; the host statistics stay in place and must be ignored.
  fx.stream.control.reset();
  fx.stream.rtt_ms = 61.0f;
  auto f = latency_figures(fx.stream, fx.now);
  EXPECT_FALSE(f.host || f.network || f.input || f.host_rtt || f.host_fps || f.target_fps);
  EXPECT_EQ(f.video, 80.0f);
  EXPECT_EQ(f.bottleneck, Bottleneck::Distance);  // through the server's round trip alone

  LatencyFixture stale;
  // Half a second older than the fixture's 3 s is already stale. Host figures vanish, but those
  // measured here remain.
  stale.stream.control_status.host_stats_at = stale.now - 3500ms;
  f = latency_figures(stale.stream, stale.now);
  EXPECT_FALSE(f.host || f.network || f.host_fps || f.host_skip_share || f.uplink_loss || f.target_fps);
  EXPECT_EQ(f.video, 80.0f);
  EXPECT_EQ(f.local, 30.0f);
}

TEST(LatencyFigures, NetworkIsFlooredAtZero) {
  LatencyFixture fx;
  // The remainder would be 80 - 12 - 90 = -22 ms; medians of separate stages need not add up.
  fx.stream.latency->stages[0].value.p50 = 90.0f;  // local 90 > video 80 − host 12
  EXPECT_EQ(latency_figures(fx.stream, fx.now).network, 0.0f);
}

TEST(LatencyFigures, BottleneckRulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(LatencyFixture&);
    Bottleneck expected;
  };
  // Values sit just past a limit where it matters: 201 / (9799 + 201) is 2.01 %. Uplink loss
  // counts only for the lower-case "sfu" route, and the server's round trip is ignored while the
  // host's is known.
  const Case cases[] = {
      {"skip share 2.01 %", [](LatencyFixture& f) { f.stats().captured = 9799, f.stats().skipped = 201; },
       Bottleneck::HostEncoder},
      {"uplink loss 1.01 % over sfu", [](LatencyFixture& f) { f.stats().uplink_loss = 101; }, Bottleneck::HostUplink},
      {"uplink loss over SFU", [](LatencyFixture& f) { f.stats().uplink_loss = 500, f.stream.route = "SFU"; },
       Bottleneck::None},
      {"receive loss", [](LatencyFixture& f) { f.stream.video_loss_pct = 1.5f; }, Bottleneck::ReceiveLoss},
      {"local drops", [](LatencyFixture& f) { f.stream.shown_fps = 50; }, Bottleneck::LocalDisplay},
      {"9.9 fps never local", [](LatencyFixture& f) { f.stream.received_fps = 9.9f, f.stream.shown_fps = 0; },
       Bottleneck::None},
      {"host round trip first", [](LatencyFixture& f) { f.stream.control_status.ping_rtt_ms = 61.0f; },
       Bottleneck::Distance},
      {"near host, far server", [](LatencyFixture& f) { f.stream.rtt_ms = 100.0f; }, Bottleneck::None},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps one change from leaking into the next.
    LatencyFixture fx;
    c.change(fx);
    EXPECT_EQ(latency_figures(fx.stream, fx.now).bottleneck, c.expected) << c.name;
  }
}

}  // namespace
