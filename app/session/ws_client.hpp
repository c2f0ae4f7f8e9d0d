#pragma once
// The signalling websocket over Beast: plain ("ws", "http") or TLS ("wss", "https") with the system's
// trust store and the host-name check.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/session/session_error.hpp"
#include "app/session/signaling.hpp"
#include "core/clock.hpp"

namespace tavimo::session {

// Where the server address points, as the join uses it.
struct ServerUrl {
  std::string trimmed;  // the address without trailing "/"
  std::string ws_url;   // trimmed + "/ws"
  bool tls = false;
  std::string host;     // brackets taken off an IPv6 literal
  std::uint16_t port = 0;
  std::string host_header;  // the host part as written
  std::string target;       // the path of ws_url ("/ws", "/base/ws")

  bool operator==(const ServerUrl&) const = default;
};

// Fails with SessionError::Url carrying the address as given.
std::expected<ServerUrl, SessionError> parse_server_url(std::string_view address);

// A Beast failure in the classes the reconnect rules read.
SessionError ws_error(const boost::system::error_code& ec, std::uint16_t http_status = 0);

// Ends an opening under way: closes the socket wherever the handshake has moved it.
using AbortSlot = std::shared_ptr<std::function<void()>>;

// TLS when the URL asks for it, then the websocket handshake, over a connected socket. The caller limits
// the time; calling `*abort` (set while the handshake runs) ends it.
boost::asio::awaitable<std::expected<std::unique_ptr<SignalingConnection>, SessionError>> open_websocket(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, const ServerUrl& url, AbortSlot abort);

}  // namespace tavimo::session
