#pragma once
// Control messages that controllers send the host over the transmission's data channels: pings, monitor
// switches and remote input, checked against the permissions this host granted, injected, acknowledged
// and refused at a bounded rate.
//
// Called from drive_leg_events (leg_events.hpp) for every message on a control channel of a driven peer.
// TransmitSide::panic_revoke_control calls panic_revoke_control(host, injector or null, transmitting).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/transmit_peers.hpp"
#include "app/capture/transmit_ports.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"
#include "protocol/control.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

using protocol::SessionId;

// Two answers per call: at most once a second, and at most once every 30 s. A new gate says true twice.
struct TwoRateGate {
  std::optional<core::Instant> fast_last;
  std::optional<core::Instant> slow_last;

  std::pair<bool, bool> ask(core::Instant now);
};

// Held by the leg for the whole transmission.
struct ControlState {
  std::optional<core::Instant> last_controller_input;
  std::map<SessionId, TwoRateGate> refusal_gates;
  std::uint64_t ignored_control_messages = 0;
};

// What one drive step collected for its post-processing.
struct ControlReport {
  std::uint64_t received = 0;
  std::vector<std::pair<SessionId, protocol::InputRefusal>> refused;
  std::optional<VirtualPadError> gamepad_error;
  BlockNotice elevated = BlockNotice::None;  // the last change of the step
  std::optional<std::int8_t> monitor_switch;
};

struct ControlContext {
  session::TransmitHost& host;
  TransmitPeers& peers;
  InputInjector* injector;  // none: input is not injected
  ControlState& state;
  // The own stream's controllers as this host granted them, taken once per step.
  const std::vector<protocol::Player>& permissions;
  ControlReport& report;
};

// Bytes the media server relays carry the sender's id as 8 little-endian bytes in front.
inline constexpr std::size_t kRelaySenderBytes = 8;

// One message on channel `channel_id` of `from`; `direct_viewer` is the connection's viewer for a direct
// peer. Messages on other channels are ignored without counting.
void handle_control_data(ControlContext& ctx, PeerSlot from, std::optional<SessionId> direct_viewer,
                         std::uint16_t channel_id, std::span<const std::uint8_t> data);

// The panic hotkey: releases held input and sends control_revoke for the own stream, or says nobody
// controls the screen.
boost::asio::awaitable<std::expected<void, session::SessionError>> panic_revoke_control(session::TransmitHost& host,
                                                                                        InputInjector* injector,
                                                                                        bool publishing);

// The telemetry record of an acknowledged input.
std::string input_rx_record(SessionId from, std::uint32_t seq, std::uint64_t t_inject_us, std::string_view kind);

}  // namespace tavimo::capture
