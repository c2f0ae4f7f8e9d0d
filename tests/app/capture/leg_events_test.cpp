/*
 * Runs the step that drains the events of a transmission's peers, the media server (SFU) and the
 * direct viewers, and checks what it leaves behind. A test scripts events on fake peers, calls
 * drive(), then reads the log lines, the status snapshot and the recorded actions. The step
 * returns the next deadline or an error. Spacing, bandwidth and report state live in the leg and
 * carry over from one drive() to the next, so the order of steps matters, and time moves when a
 * test advances the host's clock.
 */
#include "app/capture/leg_events.hpp"

#include <gtest/gtest.h>

#include "scripted_peers.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;
using leg_testing::channel_data;
using leg_testing::control_bytes;
using leg_testing::ScriptedLeg;
using CM = protocol::ControlMessage;

class LegEvents : public ::testing::Test {
protected:
  // The names show up in the expected log lines, such as "Bia (8)" for a direct connection to
  // member 8.
  LegEvents() {
    leg.host.add_member(8, "Bia");
    leg.host.add_member(9, "Caio");
  }
  core::Instant now() const { return leg.host.clock_.now(); }
  std::vector<std::string>& lines() { return leg.host.lines; }

  ScriptedLeg leg;
};

// Both routes are drained in one step, and the returned deadline is the earlier of the two
// timeouts, 20 ms rather than 40 ms.
TEST_F(LegEvents, MixedRouteDrivesTheMediaServerAndTheDirectViewers) {
  auto& sfu = leg.peers.sfu.emplace();
  sfu.event(rtc::KeyframeRequest{"0", std::nullopt, rtc::KeyframeKind::Pli});
  sfu.timeout(now() + 40ms);
  auto& direct = leg.peers.add_direct(5, 8);
  direct.event(rtc::events::Connected{});
  direct.timeout(now() + 20ms);

  auto r = leg.drive();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, now() + 20ms);
  EXPECT_TRUE(sfu.script.empty());
  EXPECT_TRUE(direct.script.empty());
  EXPECT_EQ(leg.host.snapshot().keyframe_requests, 1u);
  EXPECT_TRUE(leg.host.snapshot().media_connected);
  EXPECT_EQ(lines(), std::vector<std::string>{"mídia conectada direto a Bia (8) (p2p, época 5)"});
  // The fallback is called once in a completed step even when no connection was lost, with an
  // empty list.
  ASSERT_EQ(leg.actions.fallbacks.size(), 1u);
  EXPECT_TRUE(leg.actions.fallbacks[0].empty());
}

TEST_F(LegEvents, DirectMediaConnectedAsksForASpacedKeyframe) {
  leg.peers.add_direct(5, 8).event(rtc::events::Connected{});
  ASSERT_TRUE(leg.drive());
  // No viewer asked for a keyframe: the connection itself does, so that a new viewer has a picture
  // to start decoding from.
  EXPECT_EQ(leg.state.last_keyframe_request, now());
  const auto first = now();

  // Sharing: a second viewer connecting 500 ms later gets its line, its keyframe waits for the spacing.
  leg.host.clock_.advance(500ms);
  leg.peers.add_direct(6, 9).event(rtc::events::Connected{});
  ASSERT_TRUE(leg.drive());
  // 500 ms is less than the 1 s spacing used when sharing, so the time of the last accepted
  // request stays where it was.
  EXPECT_EQ(leg.state.last_keyframe_request, first);
  EXPECT_EQ(lines(), (std::vector<std::string>{"mídia conectada direto a Bia (8) (p2p, época 5)",
                                               "mídia conectada direto a Caio (9) (p2p, época 6)"}));
  EXPECT_EQ(leg.host.snapshot().keyframe_requests, 0u);  // not a request of a viewer
}

// The connection and the ping come before the error in the script, yet neither reaches the log or
// the status: effects gathered from the media server are dropped when its drain fails. The direct
// viewer is not polled and the fallback is not called.
TEST_F(LegEvents, MediaServerErrorEndsTheStepAndDropsItsReport) {
  auto& sfu = leg.peers.sfu.emplace();
  sfu.event(rtc::events::Connected{});
  sfu.event(channel_data(1, control_bytes(CM{CM::Ping{1, 2}}, 8)));
  sfu.error("dtls");
  auto& direct = leg.peers.add_direct(5, 8);

  auto r = leg.drive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, session::SessionError::Kind::Leg);
  EXPECT_EQ(direct.polls, 0u);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(leg.host.snapshot().control_received, 0u);
  EXPECT_FALSE(leg.host.snapshot().media_connected);
  EXPECT_TRUE(leg.actions.fallbacks.empty());
}

// Three kinds of loss reach the fallback, each with its own reason: an error, a close and a
// disconnected ICE state. The list follows the order of the connections.
TEST_F(LegEvents, LostDirectConnectionsGoToTheFallback) {
  leg.peers.add_direct(5, 8).error("ice failed");
  leg.peers.add_direct(6, 9).closed();
  auto& silent = leg.peers.add_direct(7, 8);
  silent.event(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  // The second disconnect in the same step must not add a second entry for connection 7.
  silent.event(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  auto& unreported = leg.peers.add_direct(10, 9, false);
  unreported.event(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  // Checking is an ordinary stage of setting up ICE and does not count as a loss.
  leg.peers.add_direct(11, 9).event(rtc::events::IceConnectionStateChange{rtc::IceState::Checking});

  ASSERT_TRUE(leg.drive());
  ASSERT_EQ(leg.actions.fallbacks.size(), 1u);
  const std::vector<LostConnection> expected{
      {5, "rtc: ice failed"}, {6, "conexão encerrada"}, {7, "sem resposta do par"}};
  EXPECT_EQ(leg.actions.fallbacks[0], expected);

  // A later disconnect of the same connection is not reported again.
  silent.event(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  ASSERT_TRUE(leg.drive());
  EXPECT_TRUE(leg.actions.fallbacks[1].empty());
}

// An error from the fallback becomes the result of the step with its kind unchanged.
TEST_F(LegEvents, FallbackErrorEndsTheStep) {
  leg.peers.add_direct(5, 8).closed();
  leg.actions.fallback_error = session::SessionError::with_text(session::SessionError::Kind::WsClosed, {});
  auto r = leg.drive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, session::SessionError::Kind::WsClosed);
}

// Unlike an error, a close of the media server's peer lets the step succeed: it asks for one stop,
// logs a line and returns a deadline 1 s ahead.
TEST_F(LegEvents, ClosedMediaServerPeerStopsTheTransmission) {
  leg.peers.sfu.emplace().closed();
  auto r = leg.drive();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, now() + 1s);
  EXPECT_EQ(leg.actions.stops, 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"conexão de mídia encerrada"});
}

// A first request always passes, since there is no earlier one to measure from. The spacing for
// sharing is inclusive: 999 ms is refused and exactly 1 s passes. Remote control accepts a much
// shorter gap.
TEST_F(LegEvents, KeyframeSpacing) {
  struct Case {
    const char* name;
    bool remote;
    core::Duration gap;
    bool second_passes;
  };
  const Case cases[] = {
      {"remote control 60 ms", true, 60ms, false},
      {"remote control 150 ms", true, 150ms, true},
      {"share 999 ms", false, 999ms, false},
      {"share 1 s", false, 1s, true},
  };
  for (const auto& c : cases) {
    std::optional<core::Instant> last;
    const core::Instant t0{10s};
    EXPECT_TRUE(keyframe_spacing_passes(last, t0, c.remote)) << c.name;
    EXPECT_EQ(keyframe_spacing_passes(last, t0 + c.gap, c.remote), c.second_passes) << c.name;
    // A refused request leaves the time alone. If it moved, a steady run of early requests would
    // keep pushing the next keyframe away.
    EXPECT_EQ(last, c.second_passes ? t0 + c.gap : t0) << c.name;
  }
}

TEST_F(LegEvents, DirectKeyframeRequestsAreSpacedAndMediaServerOnesAreNot) {
  leg.remote_control = true;
  auto& direct = leg.peers.add_direct(5, 8);
  direct.event(rtc::KeyframeRequest{"0", std::nullopt, rtc::KeyframeKind::Pli});
  ASSERT_TRUE(leg.drive());
  const auto first = leg.state.last_keyframe_request;
  ASSERT_EQ(first, now());

  leg.host.clock_.advance(60ms);
  direct.event(rtc::KeyframeRequest{"0", std::nullopt, rtc::KeyframeKind::Pli});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.state.last_keyframe_request, first);  // dropped
  // 60 + 90 = 150 ms since the accepted request, which passes. Measured from the dropped one it
  // would be just 90 ms.
  leg.host.clock_.advance(90ms);
  direct.event(rtc::KeyframeRequest{"0", std::nullopt, rtc::KeyframeKind::Pli});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.state.last_keyframe_request, now());
  EXPECT_EQ(leg.host.snapshot().keyframe_requests, 3u);  // every request counts

  // The media server alone: never spaced, the spacing clock untouched.
  ScriptedLeg alone;
  alone.state.last_keyframe_request = alone.host.clock_.now();
  auto& sfu = alone.peers.sfu.emplace();
  for (int i = 0; i < 3; ++i) sfu.event(rtc::KeyframeRequest{"0", "1080", rtc::KeyframeKind::Pli});
  ASSERT_TRUE(alone.drive());
  EXPECT_EQ(alone.host.snapshot().keyframe_requests, 3u);
  EXPECT_EQ(alone.state.last_keyframe_request, alone.host.clock_.now());
}

// With a single direct viewer its estimate drives the encoders. 2999999.5 bit/s is rounded up to
// 3000000, hence exactly 3000 kbit/s.
TEST_F(LegEvents, EstimatesFromTheOnlyViewerLimitTheEncoders) {
  auto& direct = leg.peers.add_direct(5, 8);
  direct.event(rtc::EgressBitrateEstimate{rtc::EstimateKind::TransportCc, 2'999'999.5});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.host.snapshot().uplink, 3000u);
  EXPECT_EQ(lines().back(), "servidor pediu menos banda: camada alta a 3.0 Mb/s");
  // A limit that rises changes the rate without the line; one that falls again says so.
  const auto said = lines().size();
  direct.event(rtc::EgressBitrateEstimate{rtc::EstimateKind::TransportCc, 4'000'000});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.host.snapshot().uplink, 4000u);
  EXPECT_EQ(lines().size(), said);
  direct.event(rtc::EgressBitrateEstimate{rtc::EstimateKind::TransportCc, 3'500'000});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(lines().back(), "servidor pediu menos banda: camada alta a 3.5 Mb/s");
  // 50 Mb/s is above the configured rate, so the limit is lifted: the uplink value disappears from
  // the status and a line says so.
  direct.event(rtc::EgressBitrateEstimate{rtc::EstimateKind::Remb, 50e6});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.host.snapshot().uplink, std::nullopt);
  EXPECT_EQ(lines().back(), "banda liberada: camada alta na taxa configurada");

  // Two direct viewers: no estimate applies.
  const auto before = lines().size();
  // With two viewers sharing the encoders, one viewer's low estimate must not lower the quality of
  // the other, so both estimates are ignored.
  leg.peers.add_direct(6, 9).event(rtc::EgressBitrateEstimate{rtc::EstimateKind::Remb, 500'000});
  direct.event(rtc::EgressBitrateEstimate{rtc::EstimateKind::Remb, 500'000});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(lines().size(), before);
  EXPECT_FALSE(leg.bandwidth.limited);
}

// The audio sample belongs to media "1" and is left out, so two layers remain. Counting it would
// also let its 5 ms round trip into the status.
TEST_F(LegEvents, StatisticsOfTheVideoMediaReachTheStatus) {
  auto& sfu = leg.peers.sfu.emplace();
  leg.encoders.rids = {"1080", "540"};
  rtc::MediaEgressStats top{"0", "1080", 1, 100, 50'000, 2, 100, 3, 1, 0, 20ms, 0.01f, now()};
  rtc::MediaEgressStats low{"0", "540", 2, 80, 20'000, 0, 0, 1, 0, 0, 30ms, 0.5f, now()};
  rtc::MediaEgressStats audio{"1", std::nullopt, 3, 10, 1000, 0, 0, 0, 0, 0, 5ms, 0.9f, now()};
  sfu.event(top);
  sfu.event(low);
  sfu.event(audio);
  ASSERT_TRUE(leg.drive());
  const auto tx = *leg.host.snapshot().transmission;
  EXPECT_EQ(tx.per_layer.size(), 2u);
  EXPECT_EQ(tx.per_layer.at("540").packets, 80u);
  ASSERT_TRUE(tx.rtt_ms);
  EXPECT_FLOAT_EQ(*tx.rtt_ms, 20.0f);  // the top layer's sample
  EXPECT_EQ(tx.nacks, 3u);
}

// An entry that has an epoch but no peer yet is skipped without being reported as lost. Nothing
// was polled, so there is no deadline either.
TEST_F(LegEvents, DirectConnectionWithoutAPeerIsNotDriven) {
  session::TransmissionCore core;
  core.direct.emplace_back().epoch = 4;
  CorePeers peers(core);
  LegEventsContext ctx{leg.host,      peers,         leg.actions, leg.state, leg.control, nullptr,
                       leg.bandwidth, leg.encoders, nullptr,     false};
  auto r = leg_testing::run_on(leg.host, drive_leg_events(ctx));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  ASSERT_EQ(leg.actions.fallbacks.size(), 1u);
  EXPECT_TRUE(leg.actions.fallbacks[0].empty());
  const std::vector<std::uint8_t> bytes{1};
  // With no peer to take the bytes, the send reports false.
  EXPECT_EQ(send_to_controller(peers, std::nullopt, client::kControlChannel, bytes), false);
}

// One viewer updates the route text without a line. Three viewers give a line, because the uplink
// then carries three copies of the stream.
TEST_F(LegEvents, NoteDirectWatchers) {
  session::TransmissionCore core;
  core.direct.emplace_back().epoch = 4;
  note_direct_watchers(leg.host, core, leg.state);
  EXPECT_TRUE(leg.host.snapshot().route_text.has_value());
  EXPECT_TRUE(lines().empty());
  core.direct.emplace_back().epoch = 5;
  core.direct.emplace_back().epoch = 6;
  note_direct_watchers(leg.host, core, leg.state);
  EXPECT_EQ(lines(), std::vector<std::string>{"3 espectadores diretos: sua conexão envia 3 cópias"});
  // The count is remembered in the state, so a repeated call with the same three viewers adds no
  // second line.
  note_direct_watchers(leg.host, core, leg.state);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(leg.state.reported_direct_count, 3u);
}

}  // namespace
}  // namespace tavimo::capture
