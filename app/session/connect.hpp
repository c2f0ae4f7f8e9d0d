#pragma once
// Connecting to the room server and joining a room; every message to the server.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/signaling.hpp"
#include "core/clock.hpp"
#include "platform/identity.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::session {

struct SessionState;

inline constexpr std::string_view kJoinPlatform = platform::platform_id();
inline constexpr std::string_view kP2pEnv = "TAVIMO_P2P";

// Name resolution of the room server; tests replace it.
class NameResolver {
public:
  virtual ~NameResolver() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>> resolve(
      std::string host, std::uint16_t port) = 0;
  // Ends a resolution under way (its limit passed).
  virtual void cancel() = 0;
};
std::unique_ptr<NameResolver> system_resolver(const boost::asio::any_io_executor& executor);

// The window's copy of the direct-connection setting (on until told otherwise).
void set_direct_connections_setting(bool on);
// The setting is on and TAVIMO_P2P is not exactly "0".
bool direct_connections_allowed();

protocol::ClientMessage build_join_message(protocol::RoomId room, const command::Join& join, bool direct_allowed);

// The players a control state stands for; empty states are left out of the room's list.
std::vector<protocol::Player> control_state_players(const protocol::ControlState& state);

// One websocket item as the room's messages: a message, nothing (no message in it), or the error that
// ends the visit.
using ServerFrame = std::variant<std::monostate, protocol::ServerMessage>;
std::expected<ServerFrame, SessionError> parse_server_frame(const WsItem& item);

// Opens the websocket, sends `join` and waits for `joined`; on success the state holds the websocket and
// the room, and the status shows the room.
boost::asio::awaitable<std::expected<void, SessionError>> connect_and_join(SessionState& state,
                                                                           const command::Join& join,
                                                                           bool reconnecting);

// One message as JSON text within 5 s (WsClosed without a websocket).
boost::asio::awaitable<std::expected<void, SessionError>> send_to_server(SessionState& state,
                                                                         protocol::ClientMessage message);

// The closing handshake, given up after `limit`.
boost::asio::awaitable<void> close_within(const core::Clock& clock, SignalingConnection& ws, core::Duration limit);

}  // namespace tavimo::session
