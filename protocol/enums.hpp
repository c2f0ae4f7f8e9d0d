#pragma once
// The closed enumerations of the signaling messages. Values are written as their wire names; there is
// no catch-all value, so an unknown name makes a message unreadable.
#include <cstdint>

#include "protocol/enum_text.hpp"

namespace tavimo::protocol {

// What the server refused ("code" of `error`).
enum class ErrorCode : std::uint8_t {
  InvalidMessage,
  NotJoined,
  AlreadyJoined,
  AlreadyPublishing,
  NotPublishing,
  UnknownStream,
  AlreadyWatching,
  NotWatching,
  RenegotiationUnsupported,
  SdpRejected,
  SfuUnavailable,
  RouteMismatch,
  WhipDisabled,
  InvalidToken,
  RoomClosed,
  Forbidden,
  NotController,
  ControlUnsupported,
};

template <>
struct EnumText<ErrorCode> {
  static constexpr std::array<std::string_view, 18> wire{
      "invalid_message",  "not_joined",          "already_joined", "already_publishing",        "not_publishing",
      "unknown_stream",   "already_watching",    "not_watching",   "renegotiation_unsupported", "sdp_rejected",
      "sfu_unavailable",  "route_mismatch",      "whip_disabled",  "invalid_token",             "room_closed",
      "forbidden",        "not_controller",      "control_unsupported"};
  static constexpr std::array<std::string_view, 18> variant{
      "InvalidMessage", "NotJoined",       "AlreadyJoined", "AlreadyPublishing",        "NotPublishing",
      "UnknownStream",  "AlreadyWatching", "NotWatching",   "RenegotiationUnsupported", "SdpRejected",
      "SfuUnavailable", "RouteMismatch",   "WhipDisabled",  "InvalidToken",             "RoomClosed",
      "Forbidden",      "NotController",   "ControlUnsupported"};
};

// The server's verdict on a watched stream's codec ("state" of `reception_state`).
enum class CodecSupport : std::uint8_t { Compatible, CodecUnsupported };

template <>
struct EnumText<CodecSupport> {
  static constexpr std::array<std::string_view, 2> wire{"compatible", "codec_unsupported"};
  static constexpr std::array<std::string_view, 2> variant{"Compatible", "CodecUnsupported"};
};

// Why a `restart_reception` was refused.
enum class RestartRejectReason : std::uint8_t { NotWatching, StaleAttempt, WrongRoute, RateLimited, Unavailable };

template <>
struct EnumText<RestartRejectReason> {
  static constexpr std::array<std::string_view, 5> wire{"not_watching", "stale_attempt", "wrong_route", "rate_limited",
                                                        "unavailable"};
  static constexpr std::array<std::string_view, 5> variant{"NotWatching", "StaleAttempt", "WrongRoute", "RateLimited",
                                                           "Unavailable"};
};

// The route the server chose for a watch ("mode" of `route`).
enum class RouteMode : std::uint8_t { Pending, P2p, Sfu };

template <>
struct EnumText<RouteMode> {
  static constexpr std::array<std::string_view, 3> wire{"pending", "p2p", "sfu"};
  static constexpr std::array<std::string_view, 3> variant{"Pending", "P2p", "Sfu"};
};

// The kind of client a member connects with.
enum class ClientKind : std::uint8_t { App, Web, Whip };

template <>
struct EnumText<ClientKind> {
  static constexpr std::array<std::string_view, 3> wire{"app", "web", "whip"};
  static constexpr std::array<std::string_view, 3> variant{"App", "Web", "Whip"};
};

// Remote control of keyboard and mouse, or play with game controllers.
enum class ControlKind : std::uint8_t { Control, Play };

template <>
struct EnumText<ControlKind> {
  static constexpr std::array<std::string_view, 2> wire{"control", "play"};
  static constexpr std::array<std::string_view, 2> variant{"Control", "Play"};
};

// Written by the client only.

// The route a joining member accepts for its media; Sfu restricts it to the media server.
enum class JoinRoute : std::uint8_t { Auto, Sfu };

template <>
struct EnumText<JoinRoute> {
  static constexpr std::array<std::string_view, 2> wire{"auto", "sfu"};
  static constexpr std::array<std::string_view, 2> variant{"Auto", "Sfu"};
};

// How a direct route connected.
enum class ConnectedPath : std::uint8_t { Direct, Relay };

template <>
struct EnumText<ConnectedPath> {
  static constexpr std::array<std::string_view, 2> wire{"direct", "relay"};
  static constexpr std::array<std::string_view, 2> variant{"Direct", "Relay"};
};

// How a reported media leg travels.
enum class LegRoute : std::uint8_t { Direct, RelayLocal, RelayRemote, RelayBoth };

template <>
struct EnumText<LegRoute> {
  static constexpr std::array<std::string_view, 4> wire{"direct", "relay_local", "relay_remote", "relay_both"};
  static constexpr std::array<std::string_view, 4> variant{"Direct", "RelayLocal", "RelayRemote", "RelayBoth"};
};

}  // namespace tavimo::protocol
