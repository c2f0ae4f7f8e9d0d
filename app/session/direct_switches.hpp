#pragma once
// The process-wide test switches of direct connections.
#include "client/direct_preparation.hpp"

namespace tavimo::session {

// The test switches of direct connections, read once per process and passed down from the session.
struct DirectSwitches {
  client::DirectRelayMode mode = client::DirectRelayMode::Any;
  // TAVIMO_TEST_P2P_NO_RELAY as read, also when relay-only mode wins over it.
  bool no_relay = false;
  // TAVIMO_TEST_P2P_RELAY as read.
  bool relay = false;
  // TAVIMO_TEST_P2P_DROP: every datagram of a direct connection is discarded on arrival.
  bool drop = false;
  // TAVIMO_TEST_DIRECT_LAYER is "light": direct viewers stay on the light layer.
  bool light_layer = false;

  // Whether relay use is reported (route_connected's path, statistics): relay-only on or no-relay off.
  bool reports_relay() const { return relay || !no_relay; }

  static DirectSwitches from_env();
};

// The process's switches: read from the environment on first use and kept.
const DirectSwitches& process_direct_switches();

// The relay mode of one direct connection: relay-only when `relay_only` (a viewer's supervisor flag) or
// the relay switch is on; else no-relay when that switch is on; else any.
client::DirectRelayMode direct_test_switch(const DirectSwitches& switches, bool relay_only);

}  // namespace tavimo::session
