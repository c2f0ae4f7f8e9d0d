#pragma once
// Connecting to the room server and joining a room.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

// Opens the websocket, sends `join` and waits for `joined`; on success the state holds the websocket and
// the room, and the status shows the room.
boost::asio::awaitable<std::expected<void, SessionError>> connect_and_join(SessionState& state,
                                                                           const command::Join& join,
                                                                           bool reconnecting);

}  // namespace tavimo::session
