/*
 * Drives a capture leg with control messages from scripted viewers and checks what reaches the
 * injector, what is answered and what is counted or logged. A message comes in either over a
 * direct connection, where the connection's viewer is the sender, or over the media server's peer,
 * where an eight-byte sender id precedes it. The helpers queue an event and run one drive step, so
 * the assertions after them see a finished step. The last two tests call panic_revoke_control and
 * send_to_controller without a drive step.
 */
#include "app/capture/control_input.hpp"

#include <gtest/gtest.h>

#include "app/capture/encoder_control.hpp"
#include "core/log.hpp"
#include "scripted_peers.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;
using leg_testing::channel_data;
using leg_testing::control_bytes;
using leg_testing::run_on;
using leg_testing::ScriptedLeg;
using CM = protocol::ControlMessage;

// Must fit in one byte: the relay test compares the first byte of the written frame with it, and a
// telemetry line spells it out as 8.
constexpr std::uint64_t kController = 8;
constexpr std::uint64_t kStranger = 9;

class ControlInput : public ::testing::Test {
protected:
  // Both viewers are members of the room, but only Bia is in the host's list of controllers. Her
  // first two flags are the keyboard and mouse grants that later show up as the injector's mask.
  ControlInput() {
    leg.host.add_member(kController, "Bia");
    leg.host.add_member(kStranger, "Caio");
    leg.host.players = {{protocol::SessionId{kController}, {true, true, false}}};
  }
  // One message from a direct viewer, one drive step.
  void from_direct(std::uint64_t viewer, const CM& m) {
    // Later calls in the same test reuse the first connection, so their viewer argument changes
    // nothing. A test that needs another sender rewrites directs[0].first.viewer.
    if (leg.peers.directs.empty()) leg.peers.add_direct(5, viewer);
    leg.peers.directs[0].second.event(channel_data(1, control_bytes(m)));
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(leg.drive());
  }
  // The bytes must already carry the sender's id in front, except where a malformed frame is the
  // point. The media server's peer is created on first use and kept, so its written frames add up.
  void from_sfu(std::vector<std::uint8_t> bytes, std::uint16_t channel = 1) {
    if (!leg.peers.sfu) leg.peers.sfu.emplace();
    leg.peers.sfu->event(channel_data(channel, std::move(bytes)));
    ASSERT_TRUE(leg.drive());
  }
  // Decodes what has been written to the first direct viewer since the test began, not just in the
  // last step. Throws if there is no direct viewer yet.
  std::vector<CM> replies() { return leg.peers.directs.at(0).second.messages(); }

  ScriptedLeg leg;
};

// An ignored message still counts as received, and the sender gets neither an acknowledgement nor
// a refusal.
TEST_F(ControlInput, InputFromSomeoneWithoutControlIsIgnoredAndCounted) {
  from_direct(kStranger, CM{CM::KeyDown{1, 30, false}});
  EXPECT_TRUE(leg.injector.applied.empty());
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(leg.control.ignored_control_messages, 1u);
  EXPECT_EQ(leg.host.snapshot().control_received, 1u);
}

TEST_F(ControlInput, RelayedSenderMustHoldAGrantFromThisHost) {
  // The server may list a controller this host never granted: only the host's own grants count.
  from_sfu(control_bytes(CM{CM::KeyDown{1, 30, false}}, kStranger));
  EXPECT_TRUE(leg.injector.applied.empty());
  EXPECT_EQ(leg.control.ignored_control_messages, 1u);

  // The same key from the granted id passes. The ignored count stays at 1 from the stranger's
  // attempt.
  from_sfu(control_bytes(CM{CM::KeyDown{2, 30, false}}, kController));
  ASSERT_EQ(leg.injector.applied.size(), 1u);
  EXPECT_EQ(leg.injector.applied[0].first, protocol::SessionId{kController});
  // The mask handed to the injector comes from the grant's flags, so it holds keyboard and mouse
  // and nothing else.
  EXPECT_EQ(leg.injector.masks[0], kAllowKeyboard | kAllowMouse);
  EXPECT_EQ(leg.state.last_keyframe_request, std::nullopt);
  EXPECT_EQ(leg.control.last_controller_input, leg.host.clock_.now());
  // The acknowledgement goes back relay-framed with the controller's id.
  const auto& written = leg.peers.sfu->written;
  ASSERT_EQ(written.size(), 1u);
  // The id is written low byte first, so an id of 8 puts 8 in the first byte and zeros in the next
  // seven.
  EXPECT_EQ(written[0].second[0], kController);
  // Passing true strips the relay id before decoding. The time is the host's scripted wall clock
  // in microseconds, which has not moved in this test.
  EXPECT_EQ(leg.peers.sfu->messages(true)[0], (CM{CM::Injected{2, 1'700'000'000'000'000}}));
}

TEST_F(ControlInput, ShortAndUndecodableFrames) {
  core::log::Capture log;
  // Five bytes cannot hold the eight-byte sender id, so the frame is counted as received and
  // ignored without being decoded.
  from_sfu({1, 2, 3, 4, 5});
  EXPECT_EQ(leg.control.ignored_control_messages, 1u);
  EXPECT_EQ(leg.host.snapshot().control_received, 1u);

  // Here the sender id is valid and granted, but the payload does not decode. That case is logged
  // and does not raise the ignored count, which stays at 1.
  auto garbage = protocol::relay_frame(protocol::SessionId{kController}, std::vector<std::uint8_t>{0xEE, 1, 2});
  from_sfu(garbage);
  EXPECT_EQ(log.find("control message ignored").size(), 1u);
  EXPECT_EQ(leg.control.ignored_control_messages, 1u);
  EXPECT_TRUE(leg.injector.applied.empty());
  EXPECT_TRUE(leg.peers.sfu->written.empty());
  EXPECT_EQ(leg.host.snapshot().control_received, 2u);

  // Another channel's messages are not control messages at all.
  from_sfu(control_bytes(CM{CM::KeyDown{1, 30, false}}, kController), 7);
  EXPECT_EQ(leg.host.snapshot().control_received, 2u);
  EXPECT_TRUE(leg.injector.applied.empty());
}

TEST_F(ControlInput, AcknowledgementsAndTheirTelemetry) {
  // Mouse moves are acknowledged sparsely: of sequence numbers 1 to 16 only 8 and 16 get a reply.
  // Key presses and ReleaseAll are acknowledged one by one, which gives 8, 16, 17, 18, 19.
  for (std::uint32_t seq = 1; seq <= 16; ++seq) from_direct(kController, CM{CM::MouseMove{seq, 1, 1}});
  for (std::uint32_t seq = 17; seq <= 18; ++seq) from_direct(kController, CM{CM::KeyDown{seq, 30, false}});
  from_direct(kController, CM{CM::ReleaseAll{19}});
  std::vector<std::uint32_t> acked;
  for (const auto& m : replies()) acked.push_back(std::get<CM::Injected>(m.body).seq);
  EXPECT_EQ(acked, (std::vector<std::uint32_t>{8, 16, 17, 18, 19}));
  // One telemetry entry goes with each acknowledgement, so the fourteen unacknowledged moves leave
  // none.
  ASSERT_EQ(leg.host.telemetry.size(), 5u);
  EXPECT_EQ(leg.host.telemetry[0],
            R"({"kind":"input_rx","from":8,"seq":8,"t_inject_us":1700000000000000,"msg":"mouse_move"})");
}

// A ping needs no grant. The reply echoes both values of the ping and adds the host's time, here
// 1500 µs after the scripted start, and the ignored count stays at zero.
TEST_F(ControlInput, PingIsAnsweredForAnySender) {
  leg.host.clock_.advance(1500us);
  from_direct(kStranger, CM{CM::Ping{42, 777}});
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0], (CM{CM::Pong{42, 777, 1'700'000'000'001'500}}));
  EXPECT_EQ(leg.control.ignored_control_messages, 0u);
}

TEST_F(ControlInput, MonitorSwitchNeedsKeyboardOrMouse) {
  // The stranger now is a controller, but without the keyboard and mouse flags, which is not
  // enough to switch monitors.
  leg.host.players.push_back({protocol::SessionId{kStranger}, {false, false, true}});
  from_direct(kStranger, CM{CM::SwitchMonitor{1}});
  EXPECT_TRUE(leg.actions.switches.empty());
  EXPECT_EQ(leg.control.ignored_control_messages, 1u);

  // Both events are queued by hand because from_direct would drive after each one. The viewer is
  // rewritten before the single drive step, so both count as the controller's.
  leg.peers.directs[0].second.event(channel_data(1, control_bytes(CM{CM::SwitchMonitor{1}})));
  leg.peers.directs[0].first.viewer = protocol::SessionId{kController};
  leg.peers.directs[0].second.event(channel_data(1, control_bytes(CM{CM::SwitchMonitor{-2}})));
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.actions.switches, std::vector<std::int8_t>{-2});  // the later one in a step wins
}

TEST_F(ControlInput, RefusalsAreAnsweredOnceASecondAndLoggedOnceIn30Seconds) {
  // The scripted outcome stays in place, so each key press of this test is refused.
  leg.injector.outcome = {InjectOutcome::Kind::Refused, {}, protocol::InputRefusal::OwnWindow, {}};
  auto refused_replies = [&] {
    std::size_t n = 0;
    for (const auto& m : replies()) n += std::holds_alternative<CM::InputRefused>(m.body);
    return n;
  };
  from_direct(kController, CM{CM::KeyDown{1, 30, false}});
  from_direct(kController, CM{CM::KeyDown{2, 30, false}});
  // The second press comes at the same instant as the first, inside the one-second window, and
  // gets no reply.
  EXPECT_EQ(refused_replies(), 1u);
  const std::string line =
      "o controle de Bia (8) chegou à janela do tavimo e foi descartado (a entrada remota não opera o app)";
  EXPECT_EQ(leg.host.lines, std::vector<std::string>{line});

  // One second after the first refusal a new reply is due, but the host's line still has 29
  // seconds to wait.
  leg.host.clock_.advance(1s);
  from_direct(kController, CM{CM::KeyDown{3, 30, false}});
  EXPECT_EQ(refused_replies(), 2u);
  EXPECT_EQ(leg.host.lines.size(), 1u);
  // 1 s + 29 s reaches exactly 30 s since the first line, so the limit is inclusive and the second
  // line appears.
  leg.host.clock_.advance(29s);
  from_direct(kController, CM{CM::KeyDown{4, 30, false}});
  EXPECT_EQ(refused_replies(), 3u);
  EXPECT_EQ(leg.host.lines.size(), 2u);
}

TEST_F(ControlInput, ElevatedWindowAndPadErrors) {
  // The elevated state is told before the input's own result: the viewer first gets
  // InputBlocked{true}, then the acknowledgement of key press 1.
  leg.injector.elevated = {ElevatedState::Blocked};
  from_direct(kController, CM{CM::KeyDown{1, 30, false}});
  leg.injector.elevated = {ElevatedState::AcceptingAgain};
  // An unavailable pad gives no Injected reply. The viewer gets the reason instead, once, even
  // though the second Gamepad message fails the same way.
  leg.injector.outcome = {InjectOutcome::Kind::PadsUnavailable, {}, {}, {}};
  leg.injector.pad_error = PadError{PadError::Kind::DriverMissing, {}};
  from_direct(kController, CM{CM::Gamepad{8, 0, {}}});
  from_direct(kController, CM{CM::Gamepad{16, 0, {}}});  // told once: no second reply or line

  std::vector<CM> expected{CM{CM::InputBlocked{true}}, CM{CM::Injected{1, 1'700'000'000'000'000}},
                           CM{CM::InputBlocked{false}},
                           CM{CM::GamepadUnavailable{protocol::GamepadUnavailableReason::NoDriver}}};
  EXPECT_EQ(replies(), expected);
  // The order differs from the replies: in the second step the pad error is written for the host
  // before the line about the window accepting input again, while the viewer hears about the
  // window first.
  const std::vector<std::string> lines{
      "a janela em foco roda como administrador; abra o tavimo como administrador para controlá-la",
      "não foi possível criar o controle de jogo de quem controla a sua tela: o driver de controle virtual (ViGEmBus) "
      "não está instalado. Instale o driver pelo painel do host ou pelas Preferências.",
      "a janela em foco voltou a aceitar o controle"};
  EXPECT_EQ(leg.host.lines, lines);
}

TEST_F(ControlInput, ChannelOpenRestartsTheCursorReaderOnlyForAnInputController) {
  leg.peers.add_direct(5, kController).event(rtc::events::ChannelOpen{1, "control"});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.actions.cursor_restarts, 1u);
  // The grant loses its keyboard and mouse flags, so a further channel opening leaves the restart
  // count at 1.
  leg.host.players = {{protocol::SessionId{kController}, {false, false, true}}};
  leg.peers.directs[0].second.event(rtc::events::ChannelOpen{3, "control-lossy"});
  ASSERT_TRUE(leg.drive());
  EXPECT_EQ(leg.actions.cursor_restarts, 1u);
}

TEST_F(ControlInput, FirstMessageOfAnInputControllerRestartsTheCursorReaderOnce) {
  // Over the media server the controller may become reachable after the reader's first report.
  from_sfu(control_bytes(CM{CM::Ping{1, 5}}, kStranger));
  EXPECT_EQ(leg.actions.cursor_restarts, 0u);
  // A ping is enough to count as the first message; it need not be input. The stranger's ping
  // before it neither restarts the reader nor uses up the controller's restart.
  from_sfu(control_bytes(CM{CM::Ping{1, 5}}, kController));
  EXPECT_EQ(leg.actions.cursor_restarts, 1u);
  from_sfu(control_bytes(CM{CM::KeyDown{2, 30, false}}, kController));
  from_sfu(control_bytes(CM{CM::Ping{2, 6}}, kController));
  EXPECT_EQ(leg.actions.cursor_restarts, 1u);
}

TEST_F(ControlInput, PanicRevoke) {
  // With nobody in control the shortcut still tells the host so, but sends no revocation and
  // leaves the injector alone.
  leg.host.players.clear();
  ASSERT_TRUE(run_on(leg.host, panic_revoke_control(leg.host, &leg.injector, true)));
  EXPECT_EQ(leg.host.lines, std::vector<std::string>{"atalho de pânico: ninguém controla a sua tela"});
  EXPECT_TRUE(leg.host.sent.empty());
  EXPECT_EQ(leg.injector.releases, 0u);

  // The entry has no flag set and still counts as a controller, so the revocation depends on the
  // list being non-empty and not on the grants.
  leg.host.players = {{protocol::SessionId{kController}, {}}};
  ASSERT_TRUE(run_on(leg.host, panic_revoke_control(leg.host, &leg.injector, true)));
  EXPECT_EQ(leg.host.lines.back(), "atalho de pânico: controle revogado");
  EXPECT_EQ(leg.injector.releases, 1u);
  ASSERT_EQ(leg.host.sent.size(), 1u);
  EXPECT_EQ(leg.host.sent[0], (protocol::ClientMessage{protocol::ClientMessage::ControlRevoke{protocol::SessionId{1}, std::nullopt}}));
}

TEST_F(ControlInput, SendToController) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // first and second are used after further add_direct calls, so these references must stay valid
  // as the list grows.
  auto& first = leg.peers.add_direct(5, kController);
  leg.peers.add_direct(6, kStranger);
  auto& second = leg.peers.add_direct(7, kController);
  auto r = send_to_controller(leg.peers, protocol::SessionId{kController}, client::kControlLossyChannel, bytes);
  ASSERT_TRUE(r);
  // The value inside the result tells whether a matching connection was written to. Both of Bia's
  // connections get the bytes, and the stranger's between them gets none.
  EXPECT_TRUE(*r);
  EXPECT_EQ(first.written.size(), 1u);
  EXPECT_EQ(second.written.size(), 1u);
  EXPECT_EQ(second.written[0].first, client::kControlLossyChannel);
  EXPECT_TRUE(leg.peers.directs[1].second.written.empty());

  // An id without a connection is not an error: the call succeeds with false.
  r = send_to_controller(leg.peers, protocol::SessionId{42}, client::kControlChannel, bytes);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  first.write_error = client::PeerError::rtc("full");
  r = send_to_controller(leg.peers, protocol::SessionId{kController}, client::kControlChannel, bytes);
  ASSERT_TRUE(r);  // one write reached an open channel
  // Now both writes fail, and only then does the call fail. The reported text is the last failure,
  // "gone", not the first, "full".
  second.write_error = client::PeerError::rtc("gone");
  r = send_to_controller(leg.peers, protocol::SessionId{kController}, client::kControlChannel, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "gone");

  // Without direct connections: relay-framed on the media server's peer, 0 for every controller.
  ScriptedLeg relayed;
  relayed.peers.sfu.emplace();
  ASSERT_TRUE(send_to_controller(relayed.peers, std::nullopt, client::kControlChannel, bytes));
  EXPECT_EQ(relayed.peers.sfu->written[0].second, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace tavimo::capture
