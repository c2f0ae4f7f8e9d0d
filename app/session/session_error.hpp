#pragma once
// The error of the room session: what ended a visit, a join or a leg's set-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "client/peer/peer_error.hpp"

namespace tavimo::session {

// What a websocket failure was, as far as the reconnect rules read it.
struct WsFailure {
  enum class Kind : std::uint8_t {
    Closed,         // the connection was closed
    AlreadyClosed,  // an operation on a connection already closed
    Io,             // an I/O failure of the stream
    Reset,          // the stream ended without a closing handshake
    Refused,        // the opening handshake got an HTTP answer other than the upgrade
    Other,          // protocol errors, TLS certificate failures, ...
  };
  Kind kind = Kind::Other;
  std::uint16_t http_status = 0;  // Refused: the answer's status

  friend bool operator==(const WsFailure&, const WsFailure&) = default;
};

struct SessionError {
  enum class Kind : std::uint8_t {
    Url,
    Room,
    Io,
    Ws,
    Json,
    Leg,
    Gst,
    Timeout,
    Server,
    WsClosed,
    ClosedBy,
    Kicked,
    Replaced,
    RoomShut,
    RoomClosed,
  };

  Kind kind = Kind::Server;
  std::string text;                      // the content of the kinds that carry a text
  std::error_code io;                    // Io
  std::optional<client::PeerError> leg;  // Leg
  WsFailure ws;                          // Ws; `text` holds the websocket client's message

  static SessionError from_io(std::error_code ec) { return {Kind::Io, {}, ec, std::nullopt, {}}; }
  static SessionError from_leg(client::PeerError error) { return {Kind::Leg, {}, {}, std::move(error), {}}; }
  // The text mostly comes from the server: kept printable and capped (core::capped_text).
  static SessionError with_text(Kind kind, std::string_view text);
  static SessionError from_ws(WsFailure failure, std::string message) {
    return {Kind::Ws, std::move(message), {}, std::nullopt, failure};
  }

  // As the user sees it: "conexão: ...", "mídia: io: ...", "a sala foi fechada", ...
  std::string to_string() const;
  // The kind's name and its content, for logs: Io(...), Leg(rtc: ...), RoomShut.
  std::string debug_text() const;
  bool operator==(const SessionError&) const = default;
};

std::string_view kind_name(SessionError::Kind kind);

// Whether an error that ended a joined room visit leads to a reconnect.
bool reconnects_after_visit(const SessionError& error);
// Whether an error that ended a reconnect attempt leads to the next attempt.
bool retries_after_attempt(const SessionError& error);

}  // namespace tavimo::session
