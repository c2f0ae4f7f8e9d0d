#pragma once
// The signalling websocket of a room visit as the session uses it: text messages both ways, the
// keep-alive ping, control frames seen, an orderly close. The Beast client implements it; tests script it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <functional>
#include <variant>

#include "app/session/session_error.hpp"

namespace tavimo::session {

// One item the websocket delivered.
struct WsText {
  std::string text;
};
// A close frame; without a code when the frame carried none.
struct WsClose {
  std::optional<std::uint16_t> code;
  std::string reason;
};
// The stream ended without a close frame.
struct WsEnd {};
using WsItem = std::variant<WsText, WsClose, WsEnd>;

class SignalingConnection {
public:
  virtual ~SignalingConnection() = default;

  // The next text message, close frame or end of the stream (binary frames are skipped); a failure
  // of the connection as SessionError::Ws.
  virtual boost::asio::awaitable<std::expected<WsItem, SessionError>> read() = 0;
  // One text message.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> send(std::string text) = 0;
  // A Ping control frame with an empty payload.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> ping() = 0;
  // The closing handshake; the caller limits how long it may take.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the socket at once, without a handshake (a time limit passed); pending operations end.
  virtual void abort() = 0;
  // Called for every Ping or Pong frame that arrives (during read).
  virtual void on_control_frame(std::function<void()> callback) = 0;
  virtual bool is_open() const = 0;
};

}  // namespace tavimo::session
