#pragma once
// Invitation links ("tavimo://join?server=…&room=…&token=…") and the web address of a room.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/validate.hpp"

namespace tavimo::app {

struct InviteLink {
  std::string server;  // "ws://" or "wss://" + host[:port], no path, no trailing "/"
  protocol::RoomId room;
  std::optional<std::string> token;  // as it stood in the link
};

namespace link_error {
struct Invalid {
  std::string text;
  bool operator==(const Invalid&) const = default;
};
struct WrongScheme {
  bool operator==(const WrongScheme&) const = default;
};
struct UnknownAction {
  std::string action;
  bool operator==(const UnknownAction&) const = default;
};
struct NoServer {
  bool operator==(const NoServer&) const = default;
};
struct InvalidRoom {
  std::string text;
  bool operator==(const InvalidRoom&) const = default;
};
}  // namespace link_error

using LinkError = std::variant<link_error::Invalid, link_error::WrongScheme, link_error::UnknownAction,
                               link_error::NoServer, link_error::InvalidRoom>;

// "link inválido: …", "esquema não é tavimo://", …
std::string link_error_text(const LinkError& error);

// The link parsed as an RFC 3986 URI (Boost.URL) after the percent-encoding a browser's parser applies
// (bytes above ASCII; "[", "]" and the like in the query). Stricter than a browser all the same: white
// space or control characters inside the text, or a backslash before the query, are refused instead of
// removed or rewritten. The scheme is
// compared without case, the host ("join") exactly. The server must be host[:port] (a DNS name, IPv4 or
// bracketed IPv6; port 1..65535), and a plain "ws://" server must be on this computer (loopback).
std::expected<InviteLink, LinkError> parse_invite_link(std::string_view text);

// Whether a websocket address's host is this computer: localhost, 127.0.0.0/8 or [::1].
bool is_loopback_server(std::string_view server);
// The server address normalised for comparison: scheme ("ws"/"wss", http/https mapped, none = wss) and
// host in lower case, no trailing "/".
std::string normalized_server(std::string_view server);

// scheme ("http" for ws/http, else "https") + "://" + address without trailing "/" + "/?room=" + room.
std::string room_page_url(std::string_view server, std::string_view room);

}  // namespace tavimo::app
