#pragma once
// One room visit: the first command taken while no room is joined, the join, the select loop and the
// reconnect; and leaving the room.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

// Runs the visit that `first` starts; returns when it is over.
boost::asio::awaitable<std::expected<void, SessionError>> run_room_session(SessionState& state,
                                                                           core::Receiver<SessionCommand>& commands,
                                                                           SessionCommand first);

// Stops the transmission and every watch, closes the websocket (5 s at most), drops queued input, clears
// the room and resets the room part of the status. Never fails.
boost::asio::awaitable<void> leave_room(SessionState& state);

// The next command, or none once every sender is gone; waits on the loop's timer.
boost::asio::awaitable<std::optional<SessionCommand>> next_command(SessionState& state,
                                                                   core::Receiver<SessionCommand>& commands);

}  // namespace tavimo::session
