/*
 * Drives send_periodic_keyframes at chosen times against a scripted host and viewer, then checks
 * what was sent, logged and returned. The fixture keeps PeriodicState and the keyframe trackers
 * from tick to tick, while context() builds a new PeriodicContext for each tick_at call, so a test
 * changes remote or counters first and ticks afterwards. Results are read from the viewer's
 * messages, the host's telemetry and status, the trackers and the returned PeriodicResult. The
 * last test converts InjectorStats without the fixture.
 */
#include "app/capture/periodic_work.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "scripted_peers.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;
using leg_testing::ScriptedLeg;
using CM = protocol::ControlMessage;

constexpr std::uint64_t kController = 8;

class PeriodicWork : public ::testing::Test {
protected:
  PeriodicWork() {
    leg.host.players = {{protocol::SessionId{kController}, {true, true, true}}};
    viewer = &leg.peers.add_direct(5, kController);
    start = leg.host.clock_.now();
    state.last_sample = start;
    // One tracker per layer, holding the time of its last keyframe in milliseconds after
    // keyframe_clock_start; 0 therefore means the start itself.
    for (int i = 0; i < 2; ++i) trackers.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  PeriodicContext context() {
    PeriodicContext ctx{.host = leg.host, .peers = leg.peers, .state = state, .control = leg.control,
                        .encoders = leg.encoders};
    ctx.remote_control = remote;
    ctx.target_fps = 60;
    ctx.counters = counters;
    ctx.keyframe_trackers = trackers;
    ctx.keyframe_clock_start = start;
    // Numbering the records lets a test see from the telemetry how often the body ran.
    ctx.make_record = [this](const session::SessionStatus&) { return fmt::format("record {}", ++records); };
    return ctx;
  }
  // since_start counts from the fixture's start, not from the previous tick. The host clock and
  // the time argument get the same instant, so the two cannot disagree within a tick.
  PeriodicResult tick_at(core::Duration since_start) {
    leg.host.clock_.advance_to(start + since_start);
    auto ctx = context();
    return send_periodic_keyframes(ctx, start + since_start);
  }
  std::vector<protocol::HostStatsWindow> host_stats() {
    std::vector<protocol::HostStatsWindow> out;
    for (const auto& m : viewer->messages())
      if (const auto* s = std::get_if<CM::HostStats>(&m.body)) out.push_back(s->stats);
    return out;
  }

  ScriptedLeg leg;
  leg_testing::ScriptedPeer* viewer = nullptr;
  PeriodicState state;
  TransmitCounters counters;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> trackers;
  core::Instant start;
  bool remote = false;
  int records = 0;
};

// The tick at 1400 ms comes only 500 ms after the first run and sends nothing; the one at 1900 ms
// comes 1000 ms after it and does. window_ms is the real time since the last run, hence 900 and
// then 1000.
TEST_F(PeriodicWork, BodyRunsAboutOnceASecond) {
  tick_at(900ms);
  tick_at(1400ms);
  tick_at(1900ms);
  ASSERT_EQ(host_stats().size(), 2u);
  EXPECT_EQ(host_stats()[0].window_ms, 900u);
  EXPECT_EQ(host_stats()[1].window_ms, 1000u);
  for (const auto& [channel, bytes] : viewer->written) EXPECT_EQ(channel, client::kControlLossyChannel);
  EXPECT_EQ(leg.host.telemetry, (std::vector<std::string>{"record 1", "record 2"}));
}

// The warning starts at exactly 200 ms. send_wait counts tenths of a millisecond, so 200 ms is
// sent as 2000.
TEST_F(PeriodicWork, LongSendWaitWarns) {
  core::log::Capture log;
  viewer->longest_wait = 199ms;
  tick_at(1s);
  EXPECT_TRUE(log.find("envio atrasado").empty());
  viewer->longest_wait = 200ms;
  tick_at(2s);
  ASSERT_EQ(log.find("envio atrasado").size(), 1u);
  EXPECT_EQ(*log.find("envio atrasado")[0].field("ms"), "200");
  EXPECT_EQ(host_stats()[1].send_wait, 2000u);
}

TEST_F(PeriodicWork, SharingForcesAKeyframeAfterThreeSeconds) {
  core::log::Capture log;
  trackers[0]->store(1);  // 2999 ms before the tick
  trackers[1]->store(0);  // 3000 ms before it
  tick_at(3000ms);
  EXPECT_EQ(trackers[0]->load(), 1u);
  // A forced keyframe stores the tick's own time, 3000, so the next wait counts from there; the
  // layer one millisecond short of the limit keeps its old value.
  EXPECT_EQ(trackers[1]->load(), 3000u);
  ASSERT_EQ(log.find("keyframe periódico forçado").size(), 1u);
  EXPECT_EQ(*log.find("keyframe periódico forçado")[0].field("layer"), "1");

  // Remote control: however long since the last keyframe, none is forced.
  remote = true;
  for (auto at : {10s, 20s, 60s}) tick_at(at);
  EXPECT_EQ(trackers[0]->load(), 1u);
  EXPECT_EQ(trackers[1]->load(), 3000u);
  EXPECT_EQ(log.find("keyframe periódico forçado").size(), 1u);
}

TEST_F(PeriodicWork, UplinkFiguresOnlyFromFreshStatistics) {
  // The figures are stamped at 900 ms, so they are used at an age of 4 s and left out at 5 s. The
  // wire values are scaled integers: 12.34 times 10 rounds to 123, and a loss of 0.0123 times
  // 10,000 is 123.
  session::status_transmit_stats(leg.host.status(), 12.34f, 0.0123f, 0, 0, start + 900ms);
  tick_at(4900ms);  // 4 s old
  tick_at(5900ms);  // 5 s old
  ASSERT_EQ(host_stats().size(), 2u);
  EXPECT_EQ(host_stats()[0].uplink_rtt, 123u);
  EXPECT_EQ(host_stats()[0].uplink_loss, 123u);
  EXPECT_EQ(host_stats()[1].uplink_rtt, std::nullopt);
  EXPECT_EQ(host_stats()[1].uplink_loss, std::nullopt);
}

TEST_F(PeriodicWork, HostStatisticsFromTheCounters) {
  // 250,000 bytes in one second are 2,000,000 bits, hence 2000 kbps. The next window sends
  // differences: captured is 200 - 100 = 100 and skipped is 5 - 5 = 0. Keyframe requests start
  // again from zero for each window, so it reports 1 and not 5.
  counters = {250'000, 60, 0, 10, 100, 5};
  session::status_add_keyframe_requests(leg.host.status(), 4);
  tick_at(1s);
  counters = {500'000, 30, 0, 2, 200, 5};  // frames and drops went down: counted from 0
  session::status_add_keyframe_requests(leg.host.status(), 1);
  tick_at(2s);
  const auto s = host_stats();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].target_fps, 60u);
  EXPECT_EQ(s[0].sent, 60u);
  EXPECT_EQ(s[0].dropped_packets, 10u);
  EXPECT_EQ(s[0].captured, 100u);
  EXPECT_EQ(s[0].skipped, 5u);
  EXPECT_EQ(s[0].bitrate_kbps, 2000u);
  EXPECT_EQ(s[0].keyframe_requests, 4u);
  EXPECT_EQ(s[1].sent, 30u);
  EXPECT_EQ(s[1].dropped_packets, 2u);
  EXPECT_EQ(s[1].captured, 100u);
  EXPECT_EQ(s[1].skipped, 0u);
  EXPECT_EQ(s[1].keyframe_requests, 1u);
  EXPECT_EQ(leg.host.snapshot().fps, 0.0f);  // a falling frame count gives no negative rate
}

// Halves round up, negatives become 0 and large values saturate. opt16 stops at 65534 where u16
// goes on to 65535. counter_delta takes the new value first and returns it whole when it is below
// the old one.
TEST_F(PeriodicWork, SixteenBitFields) {
  EXPECT_EQ(opt16(70000.0), 65534u);
  EXPECT_EQ(opt16(std::nullopt), std::nullopt);
  EXPECT_EQ(u16(70000.0), 65535u);
  EXPECT_EQ(opt16(2.5), 3u);
  EXPECT_EQ(opt16(2.4999), 2u);
  EXPECT_EQ(opt16(-3.0), 0u);
  EXPECT_EQ(round_non_negative(0.5), 1u);
  EXPECT_EQ(counter_delta(5, 7), 5u);
  EXPECT_EQ(counter_delta(7, 5), 2u);
}

TEST_F(PeriodicWork, WithoutControllersNoStatisticsButTelemetry) {
  leg.host.players.clear();
  tick_at(1s);
  EXPECT_TRUE(viewer->written.empty());
  EXPECT_EQ(leg.host.telemetry.size(), 1u);
}

TEST_F(PeriodicWork, ControlIdleLimit) {
  leg.host.idle_limit = 10s;
  // Idle time runs from this input: 9.5 s at the first tick, shown as 9 whole seconds and still
  // under the limit, then 10.5 s, which passes it. With the limit cleared, even 59.5 s reports
  // nothing.
  leg.control.last_controller_input = start + 500ms;
  EXPECT_EQ(tick_at(10s).idle, std::nullopt);
  EXPECT_EQ(leg.host.snapshot().transmission->control_idle_secs, 9u);
  EXPECT_EQ(tick_at(11s).idle, 10500ms);
  leg.host.idle_limit = {};
  EXPECT_EQ(tick_at(60s).idle, std::nullopt);
  // A gamepad-only controller has no idle time.
  leg.host.players = {{protocol::SessionId{kController}, {false, false, true}}};
  // By the next tick 69.5 s have passed since the last input, far over this limit, so the empty
  // result comes from the player's permissions and not from the limit.
  leg.host.idle_limit = 1s;
  EXPECT_EQ(tick_at(70s).idle, std::nullopt);
  EXPECT_EQ(leg.host.snapshot().transmission->control_idle_secs, std::nullopt);
}

TEST_F(PeriodicWork, GoneWindowEndsTheCapture) {
  auto ctx_valid = true;
  leg.host.clock_.advance_to(start + 1s);
  // tick_at would build a context without a window, so this one is kept for all three calls.
  // target_valid reads ctx_valid by reference, which lets the test close the window between calls.
  auto ctx = context();
  ctx.window = session::WindowTarget{"t", "a", 42, 7};
  ctx.target_valid = [&](const session::CaptureTarget&) { return ctx_valid; };
  EXPECT_FALSE(send_periodic_keyframes(ctx, start + 1s).capture_gone);
  ctx_valid = false;
  EXPECT_FALSE(send_periodic_keyframes(ctx, start + 1500ms).capture_gone);  // checked with the body only
  EXPECT_TRUE(send_periodic_keyframes(ctx, start + 2s).capture_gone);
}

TEST(PeriodicWorkCounters, InjectorStatsAsTheStatusShowsThem) {
  struct Case {
    std::optional<PadError::Kind> failure;
    std::uint8_t plugged;
    std::uint8_t virtual_gamepad;
  };
  // The rows cover the three values of virtual_gamepad: 1 after either kind of failure, 0 with
  // pads plugged in and no failure, 255 with neither.
  for (const Case& c : {Case{PadError::Kind::Failed, 0, 1}, Case{PadError::Kind::DriverMissing, 0, 1},
                        Case{std::nullopt, 2, 0}, Case{std::nullopt, 0, 255}}) {
    InjectorStats stats{10, 2, 3, 4, 5, 1, c.plugged, c.failure};
    auto counters = injector_counters(stats);
    EXPECT_EQ(counters.inputs_injected, 10u);
    EXPECT_EQ(counters.input_denied, 2u);
    EXPECT_EQ(counters.input_blocked, 3u);
    EXPECT_EQ(counters.input_self_blocked, 4u);
    EXPECT_EQ(counters.keys_held, 5u);
    EXPECT_EQ(counters.buttons_held, 1u);
    EXPECT_EQ(counters.gamepads, c.plugged);
    EXPECT_EQ(counters.virtual_gamepad, c.virtual_gamepad);
  }
}

}  // namespace
}  // namespace tavimo::capture
