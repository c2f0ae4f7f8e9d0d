/*
 * Decides from a session error's kind whether the session tries again, and renders the error as
 * text. A finished visit and a failed reconnect attempt share one rule set, the attempt adding one
 * case; websocket failures are judged further by their own kind and HTTP status. The user's text
 * and the log text draw on the same content helper, so both show the same detail.
 */
#include "app/session/session_error.hpp"

#include "core/safe_text.hpp"

#include <fmt/format.h>

#include "app/session/texts.hpp"

namespace tavimo::session {

std::string_view kind_name(SessionError::Kind kind) {
  using K = SessionError::Kind;
  switch (kind) {
    case K::Url: return "Url";
    case K::Room: return "Room";
    case K::Io: return "Io";
    case K::Ws: return "Ws";
    case K::Json: return "Json";
    case K::Leg: return "Leg";
    case K::Gst: return "Gst";
    case K::Timeout: return "Timeout";
    case K::Server: return "Server";
    case K::WsClosed: return "WsClosed";
    case K::ClosedBy: return "ClosedBy";
    case K::Kicked: return "Kicked";
    case K::Replaced: return "Replaced";
    case K::RoomShut: return "RoomShut";
    case K::RoomClosed: return "RoomClosed";
  }
  return "?";
}

namespace {

// The content alone, as it goes into the display pattern.
std::string content(const SessionError& e) {
  if (e.kind == SessionError::Kind::Io) return e.io.message();
  // A Leg error built without its peer error yields empty content instead of dereferencing an
  // empty optional.
  if (e.kind == SessionError::Kind::Leg) return e.leg ? e.leg->to_string() : std::string{};
  return e.text;
}

}  // namespace

namespace {

bool ws_reconnectable(const WsFailure& f) {
  using K = WsFailure::Kind;
  switch (f.kind) {
    case K::Closed:
    case K::AlreadyClosed:
    case K::Io:
    case K::Reset: return true;
    // Only server-side answers are worth another try: 503 reconnects, 404 does not.
    case K::Refused: return f.http_status >= 500 && f.http_status <= 599;
    case K::Other: return false;
  }
  return false;
}

}  // namespace

bool reconnects_after_visit(const SessionError& error) {
  using K = SessionError::Kind;
  switch (error.kind) {
    case K::Io:
    case K::Timeout:
    case K::WsClosed:
    case K::ClosedBy: return true;
    case K::Ws: return ws_reconnectable(error.ws);
    // A kind added later lands here and ends the session's retries unless it is listed above.
    default: return false;
  }
}

bool retries_after_attempt(const SessionError& error) {
  // The one difference between the two rules: RoomClosed ends a joined visit for good, but a
  // reconnect attempt that meets it is followed by another.
  if (error.kind == SessionError::Kind::RoomClosed) return true;
  return reconnects_after_visit(error);
}

std::string SessionError::to_string() const {
  // The pattern is a runtime value, so a malformed one throws fmt::format_error when the error is
  // shown instead of failing the build.
  auto with = [&](std::string_view pattern) { return fmt::format(fmt::runtime(pattern), content(*this)); };
  switch (kind) {
    case Kind::Url: return with(texts::kErrorUrl);
    case Kind::Room: return with(texts::kErrorRoom);
    case Kind::Io: return with(texts::kErrorIo);
    case Kind::Ws: return with(texts::kErrorWs);
    case Kind::Json: return with(texts::kErrorJson);
    case Kind::Leg: return with(texts::kErrorLeg);
    case Kind::Gst: return with(texts::kErrorGst);
    case Kind::Timeout: return with(texts::kErrorTimeout);
    case Kind::Server: return with(texts::kErrorServer);
    case Kind::WsClosed: return std::string(texts::kErrorWsClosed);
    case Kind::ClosedBy: return with(texts::kErrorClosedBy);
    case Kind::Kicked: return with(texts::kErrorKicked);
    // Shown as it stands, without a pattern around it.
    case Kind::Replaced: return text;
    case Kind::RoomShut: return std::string(texts::kErrorRoomShut);
    case Kind::RoomClosed: return std::string(texts::kErrorRoomClosed);
  }
  return text;
}

SessionError SessionError::with_text(Kind kind, std::string_view text) {
  return {kind, core::capped_text(text), {}, std::nullopt, {}};
}

std::string SessionError::debug_text() const {
  if (kind == Kind::WsClosed || kind == Kind::RoomShut || kind == Kind::RoomClosed) return std::string(kind_name(kind));
  // {:?} quotes and escapes the text, giving Timeout("join") for the text join.
  if (kind == Kind::Timeout) return fmt::format("{}({:?})", kind_name(kind), text);
  return fmt::format("{}({})", kind_name(kind), content(*this));
}

}  // namespace tavimo::session
