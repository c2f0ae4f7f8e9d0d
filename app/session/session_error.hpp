#pragma once
// The error of the room session: what ended a visit, a join or a leg's set-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "client/peer/peer_error.hpp"

namespace tavimo::session {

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

  static SessionError from_io(std::error_code ec) { return {Kind::Io, {}, ec, std::nullopt}; }
  static SessionError from_leg(client::PeerError error) { return {Kind::Leg, {}, {}, std::move(error)}; }
  static SessionError with_text(Kind kind, std::string text) { return {kind, std::move(text), {}, std::nullopt}; }

  // As the user sees it: "conexão: ...", "mídia: io: ...", "a sala foi fechada", ...
  std::string to_string() const;
  // The kind's name and its content, for logs: Io(...), Leg(rtc: ...), RoomShut.
  std::string debug_text() const;
  bool operator==(const SessionError&) const = default;
};

std::string_view kind_name(SessionError::Kind kind);

}  // namespace tavimo::session
