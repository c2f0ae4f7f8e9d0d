#pragma once
// The drive step of a running transmission: every peer of the leg is polled until it has nothing more,
// what the stack reports is answered (media connected, keyframe requests, bandwidth estimates, statistics,
// control messages, lost connections), the outcome goes to the status and the session log, and the step
// returns the earliest instant it must run again. Also the direct-viewer count.
//
// TransmitSide::handle_event co_awaits drive_leg_events(context) on the session thread (the step is an
// Asio coroutine, so it keeps its place across the polls, the fallback and the stop), with a CorePeers
// over its TransmissionCore, the leg's LegEventState, ControlState and BandwidthState, and a LegActions of
// its own. TransmitSide::note_direct_watchers calls note_direct_watchers(host, core, state).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture/control_input.hpp"
#include "app/capture/encoder_control.hpp"
#include "app/capture/transmit_peers.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"

namespace tavimo::capture {

// Held by the leg for the whole transmission.
struct LegEventState {
  std::optional<core::Instant> last_keyframe_request;
  std::set<std::uint64_t> no_answer_reported;  // epochs told "sem resposta do par"
  std::uint64_t reported_direct_count = 0;
};

struct LostConnection {
  std::uint64_t epoch = 0;
  std::string reason;
  bool operator==(const LostConnection&) const = default;
};

// What the step asks of the transmit side.
class LegActions {
public:
  virtual ~LegActions() = default;
  // Removes the lost direct connections and tells the server; called once per step, also with none.
  virtual boost::asio::awaitable<std::expected<void, session::SessionError>> fall_back_to_sfu(
      std::vector<LostConnection> lost) = 0;
  // The media server's peer closed: the whole transmission stops.
  virtual boost::asio::awaitable<void> stop_transmission() = 0;
  virtual void switch_monitor(std::int8_t step) = 0;
  // A control channel opened, or a controller was first heard from, while a controller holds keyboard or
  // mouse: stop and start the reader.
  virtual void restart_cursor_reader() = 0;
};

struct LegEventsContext {
  session::TransmitHost& host;
  TransmitPeers& peers;
  LegActions& actions;
  LegEventState& state;
  ControlState& control;
  ControlInjector* injector = nullptr;
  BandwidthState& bandwidth;
  const EncoderPlan& encoders;
  GstElement* pipeline = nullptr;
  bool remote_control = false;  // the preset's mode: short keyframe spacing
};

// Keyframe requests at least this far apart reach the encoders (the media server's alone are never held).
inline constexpr core::Duration kRemoteKeyframeSpacing = std::chrono::milliseconds(100);
inline constexpr core::Duration kShareKeyframeSpacing = std::chrono::seconds(1);

// Whether a request passes the spacing; a passing one moves `last` to now.
bool keyframe_spacing_passes(std::optional<core::Instant>& last, core::Instant now, bool remote_control);

boost::asio::awaitable<std::expected<std::optional<core::Instant>, session::SessionError>> drive_leg_events(
    LegEventsContext& ctx);

// After a direct connection was added or removed: the route line with the newest connection's epoch and
// the count, and the copies line when the count is neither 1 nor the previous one.
void note_direct_watchers(session::TransmitHost& host, const session::TransmissionCore& core, LegEventState& state);

}  // namespace tavimo::capture
