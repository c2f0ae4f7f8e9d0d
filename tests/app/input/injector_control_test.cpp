// The injector behind the transmission's control-message handling, on the recording back end.
#include <gtest/gtest.h>

#include "app/input/input_injector.hpp"
#include "injector_fakes.hpp"
#include "tests/app/capture/fake_display.hpp"
#include "tests/app/capture/scripted_peers.hpp"

namespace tavimo::input {
namespace {

using capture::leg_testing::channel_data;
using capture::leg_testing::control_bytes;
using capture::leg_testing::run_on;
using CMsg = protocol::ControlMessage;

// Sends encoded control messages through the transmission's event loop into a real InputInjector.
// Permission checks and replies come from that loop, and the recording back end shows what got
// through.
class ControlInputInjector : public ::testing::Test {
protected:
  ControlInputInjector() {
    leg.host.add_member(8, "Bia");
    leg.host.add_member(9, "Caio");
    // Member 8 may use keyboard and mouse but not the gamepad; member 9 is present without any
    // grant. In directs, index 0 belongs to member 8 and index 1 to member 9.
    leg.host.players = {{protocol::SessionId{8}, {true, true, false}}};
    leg.peers.add_direct(5, 8);
    leg.peers.add_direct(6, 9);
  }
  // Queues one message on a viewer's channel, then runs the event loop over it, so the back end
  // and replies can be inspected on return.
  void from(std::size_t direct, const CMsg& m) {
    leg.peers.directs[direct].second.event(channel_data(1, control_bytes(m)));
    capture::LegEventsContext ctx{leg.host,     leg.peers,   leg.actions, leg.state, leg.control,
                                  &injector,    leg.bandwidth, leg.encoders, nullptr, leg.remote_control};
    ASSERT_TRUE(run_on(leg.host, capture::drive_leg_events(ctx)));
  }
  std::vector<CMsg> replies(std::size_t direct) { return leg.peers.directs[direct].second.messages(); }

  capture::leg_testing::ScriptedLeg leg;
  std::shared_ptr<testing::BackendScript> script = std::make_shared<testing::BackendScript>();
  tavimo::testing::FakeDisplay display;
  // Declared last because its initialiser uses the script, the leg's clock and the display, and
  // members are initialised in declaration order.
  InputInjector injector{session::MonitorTarget{"screen", 0, 1920, 1080, 0, 0},
                         std::make_unique<testing::RecordingBackend>(script),
                         testing::recording_pads(std::make_shared<testing::PadLog>()), leg.host.clock_, display};
};

TEST_F(ControlInputInjector, GrantedKeyReachesTheBackEndAndIsAcknowledged) {
  from(0, CMsg{CMsg::KeyDown{1, 0x1E, false}});
  ASSERT_EQ(script->batches.size(), 1u);
  EXPECT_EQ(script->batches[0], (std::vector{platform::InjectionRecord::key(false, true, 0x1E)}));
  ASSERT_EQ(replies(0).size(), 1u);
  // The acknowledgement echoes the sequence number of the message it answers.
  EXPECT_EQ(std::get<CMsg::Injected>(replies(0)[0].body).seq, 1u);
}

TEST_F(ControlInputInjector, UngrantedViewerNeverReachesTheBackEnd) {
  from(1, CMsg{CMsg::KeyDown{1, 0x1E, false}});
  EXPECT_TRUE(script->batches.empty());
  EXPECT_TRUE(replies(1).empty());
  // Zero denials as well as zero injections show that the message was stopped before the injector,
  // whose own gate would have counted it.
  EXPECT_EQ(injector.stats().injected + injector.stats().denied, 0u);
}

TEST_F(ControlInputInjector, OwnWindowInFrontIsRefused) {
  script->foreground_own = true;
  from(0, CMsg{CMsg::KeyDown{1, 0x1E, false}});
  EXPECT_TRUE(script->batches.empty());
  ASSERT_EQ(replies(0).size(), 1u);
  // A refusal is answered with its reason in place of the acknowledgement, so a granted viewer
  // still gets exactly one reply.
  EXPECT_EQ(replies(0)[0], (CMsg{CMsg::InputRefused{protocol::InputRefusal::OwnWindow}}));
  EXPECT_EQ(injector.stats().refused, 1u);
}

}  // namespace
}  // namespace tavimo::input
