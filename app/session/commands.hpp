#pragma once
// What the room loop does with a command, an input batch, a cursor update or a controller message while a
// visit runs, and the 500 ms leg tick.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

// One command while a room is joined (Leave is the loop's own); an error ends the visit.
boost::asio::awaitable<std::expected<void, SessionError>> handle_command(SessionState& state, SessionCommand command);

// Numbers the batch's messages for the watched stream and writes them on its control channels.
void forward_input_batch(SessionState& state, RemoteInputBatch batch);

// Writes one encoded control message on a channel (client::kControlChannel, kControlLossyChannel): true when
// written, false while the channel is not open.
using ControlWriter =
    std::function<std::expected<bool, client::PeerError>(std::size_t channel, std::span<const std::uint8_t> bytes)>;
// The work of forward_input_batch on one control record: numbers every event, writes it, and keeps the
// inputs the host acknowledges (the last kSentInputsKept) with their "input_tx" telemetry.
void write_input_events(WatchControlRecord& control, std::uint64_t stream,
                        std::vector<protocol::ControlMessage>& events, const ControlWriter& write, core::Instant at,
                        std::uint64_t sent_us, const TelemetrySink& telemetry);

// The cursor reader's update, to the current controller of the own stream.
boost::asio::awaitable<void> forward_cursor(SessionState& state, CursorUpdate update);
boost::asio::awaitable<void> forward_controller_message(SessionState& state, ControllerMessage message);

// One outgoing packet of the transmission.
boost::asio::awaitable<std::expected<void, SessionError>> handle_outgoing_packet(SessionState& state,
                                                                                 OutgoingPacket packet);

// Pending watches that expired, the transmission's periodic work with the idle revoke, the reception tick.
boost::asio::awaitable<std::expected<void, SessionError>> leg_tick(SessionState& state, core::Instant now);

// The player of the own stream who holds the keyboard or the mouse, when there is one.
std::optional<SessionId> has_control_permission(const SessionStatus& status);

// The user's control idle limit, unless the environment fixed it; published in the status.
void apply_control_idle_limit(SessionState& state, std::uint32_t seconds);
// Takes the clip's snapshot and hands it to the shell's clip writer (in a visit and while reconnecting);
// every outcome is a line or the writer's.
void save_clip(SessionState& state, const command::ClipTarget& target);

// The clip label of a watched stream: its member's name, else "membro {}".
std::string clip_label(const SessionStatus& status, std::uint64_t stream);

// "{} s" below a minute, "{} min" (whole minutes) from a minute on.
std::string idle_text(core::Duration idle);

}  // namespace tavimo::session
