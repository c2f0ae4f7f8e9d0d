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
#include <set>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/transmit_peers.hpp"
#include "app/session/rate_gate.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"
#include "protocol/control.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

using protocol::SessionId;

// The foreground window's elevation as the injector last saw it change.
enum class ElevatedState : std::uint8_t { Blocked, AcceptingAgain };

// Why the host has no virtual controller for a viewer.
struct PadError {
  enum class Kind : std::uint8_t { DriverMissing, Failed };
  Kind kind = Kind::Failed;
  std::string failure;  // Failed

  std::string display() const;
  bool operator==(const PadError&) const = default;
};

// What one input came to.
struct InjectOutcome {
  enum class Kind : std::uint8_t { Injected, NotAllowed, PadsUnavailable, Refused, Failed };
  Kind kind = Kind::Injected;
  std::string input_class;  // NotAllowed: "keyboard", "mouse" or "gamepad"
  protocol::InputRefusal refusal = protocol::InputRefusal::OwnWindow;  // Refused
  std::string error;        // Failed: the error's display text
};

// Allowed-kinds mask bits of apply.
inline constexpr std::uint32_t kAllowKeyboard = 1u << 0;
inline constexpr std::uint32_t kAllowMouse = 1u << 8;
inline constexpr std::uint32_t kAllowGamepad = 1u << 16;
std::uint32_t allowed_kinds(const protocol::ControlPermissions& permissions);

// The host's input injector as the transmission uses it.
class ControlInjector {
public:
  virtual ~ControlInjector() = default;
  virtual InjectOutcome apply(SessionId sender, std::uint32_t allowed, const protocol::ControlMessage& message) = 0;
  // The elevated-window change since the last call, cleared by taking it.
  virtual std::optional<ElevatedState> take_elevated_state() = 0;
  // The pad error still to tell this viewer (each viewer is told once).
  virtual std::optional<PadError> pad_error_for_viewer(SessionId viewer) = 0;
  // Key-up and button-up for everything still held.
  virtual void release_keyboard_mouse() = 0;
};

using session::TwoRateGate;

// Held by the leg for the whole transmission.
struct ControlState {
  std::optional<core::Instant> last_controller_input;
  std::map<SessionId, TwoRateGate> refusal_gates;
  std::uint64_t ignored_control_messages = 0;
  // Keyboard or mouse controllers heard from since the transmission began.
  std::set<SessionId> controllers_heard;
};

// What one drive step collected for its post-processing.
struct ControlReport {
  std::uint64_t received = 0;
  std::vector<std::pair<SessionId, protocol::InputRefusal>> refused;
  std::optional<PadError> gamepad_error;
  std::optional<ElevatedState> elevated;
  std::optional<std::int8_t> monitor_switch;
  // The first message of a keyboard or mouse controller arrived: it is reachable now.
  bool controller_reached = false;
};

struct ControlContext {
  session::TransmitHost& host;
  TransmitPeers& peers;
  ControlInjector* injector;  // none: input is not injected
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
                                                                                        ControlInjector* injector,
                                                                                        bool publishing);

// The telemetry record of an acknowledged input.
std::string input_rx_record(SessionId from, std::uint32_t seq, std::uint64_t t_inject_us, std::string_view kind);

}  // namespace tavimo::capture
