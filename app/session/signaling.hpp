#pragma once
// The signalling websocket of a room visit as the session uses it: text messages both ways, the
// keep-alive ping, control frames seen, an orderly close. The Beast client implements it; tests script it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "app/session/session_error.hpp"

namespace tavimo::session {

// One item the websocket delivered.
struct WsText {
  std::string text;
};
struct WsClosedByPeer {
  std::optional<std::string> reason;  // the close frame's reason, when it had one
};
using WsItem = std::variant<WsText, WsClosedByPeer>;

class SignalingConnection {
public:
  virtual ~SignalingConnection() = default;

  // The next text message or the peer's close; a failure as SessionError::Ws (or Io).
  virtual boost::asio::awaitable<std::expected<WsItem, SessionError>> read() = 0;
  // One text message.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> send(std::string text) = 0;
  // A ping control frame.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> ping() = 0;
  // The closing handshake, given up after `limit`.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
  // Whether a Ping or Pong frame arrived since the connection opened (arms the silence detection).
  virtual bool control_frame_seen() const = 0;
  virtual bool is_open() const = 0;
};

}  // namespace tavimo::session
