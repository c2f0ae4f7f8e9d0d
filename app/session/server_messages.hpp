#pragma once
// The room server's messages while a visit runs.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::session {

// An error ends the visit; messages that do not concern this session are dropped.
boost::asio::awaitable<std::expected<void, SessionError>> handle_server_message(SessionState& state,
                                                                                protocol::ServerMessage message);

}  // namespace tavimo::session
