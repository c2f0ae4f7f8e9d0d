/*
 * Pins down the texts of the session's small value types and the rules that decide whether an
 * error leads to a reconnection. `to_string` is checked as the Portuguese text with its prefix,
 * `debug_text` as the kind's name with its value in parentheses. The reconnect table puts one
 * error per row through two separate decisions: one for a visit that ended, one for an attempt
 * that failed.
 */
#include "app/session/state_names.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "app/session/session_error.hpp"

namespace tavimo::session {
namespace {

using K = SessionError::Kind;

TEST(SessionStateNames, TextsAndDiagnostics) {
  EXPECT_EQ(Leg::publish().debug_text(), "Publish");
  EXPECT_EQ(Leg::direct(3).debug_text(), "Direct(3)");
  EXPECT_EQ(Leg::watch(7).debug_text(), "Watch(7)");

  using P = PipelineStartError;
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's argument.
  EXPECT_EQ((P{P::Kind::Invalid, "não é um pipeline"}).to_string(), "pipeline inválido: não é um pipeline");
  EXPECT_EQ((P{P::Kind::MissingElement, "appsrc"}).to_string(), "elemento appsrc ausente no pipeline");
  EXPECT_EQ((P{P::Kind::StartFailed, "x"}).to_string(), "não foi possível iniciar o pipeline: x");
  EXPECT_EQ((P{P::Kind::MissingElement, "appsink"}).debug_text(), "MissingElement(appsink)");

  EXPECT_EQ(ViewerState{}.name(), "Connecting");
  EXPECT_EQ(ViewerState{ViewerState::WaitingMedia{}}.debug_text(), "WaitingMedia");
  // Free text is quoted in the diagnostic form here, unlike the pipeline error's element name
  // above.
  EXPECT_EQ(ViewerState{ViewerState::Error{"falhou"}}.debug_text(), "Error(\"falhou\")");
  EXPECT_EQ(ViewerState{ViewerState::Waiting{"Ana"}}.name(), "Waiting");
  EXPECT_EQ(control_mode_name(ControlMode::Control), "Control");
  EXPECT_EQ(control_mode_name(ControlMode::Play), "Play");
}

TEST(SessionStateNames, ErrorTexts) {
  // This kind shows the bare text, while a timeout puts a prefix before it.
  EXPECT_EQ(SessionError::with_text(K::Replaced, "outra aba").to_string(), "outra aba");
  EXPECT_EQ(SessionError::with_text(K::Timeout, "enviar ao servidor").to_string(), "tempo esgotado: enviar ao servidor");
  EXPECT_EQ(SessionError::with_text(K::Timeout, "enviar ao servidor").debug_text(), "Timeout(\"enviar ao servidor\")");
  // An empty reason still leaves its parentheses in the text.
  EXPECT_EQ(SessionError::with_text(K::ClosedBy, "").to_string(), "websocket fechado pelo servidor ()");
  EXPECT_EQ(SessionError::from_leg(client::PeerError::rtc("dtls")).to_string(), "mídia: rtc: dtls");
  // The text comes from the second argument; the status 503 does not appear in it.
  EXPECT_EQ(SessionError::from_ws({WsFailure::Kind::Refused, 503}, "declined").to_string(), "websocket: declined");
  EXPECT_EQ(SessionError::with_text(K::WsClosed, "").debug_text(), "WsClosed");
}

// The two flags are separate because an error can end a visit for good and still be worth another
// try while reconnecting.
struct ReconnectCase {
  SessionError error;
  bool after_visit;
  bool after_attempt;
};

TEST(SessionReconnect, Classification) {
  // All the websocket rows share the text "w", so what separates them is the kind and the HTTP
  // status.
  auto ws = [](WsFailure::Kind kind, std::uint16_t status = 0) { return SessionError::from_ws({kind, status}, "w"); };
  // Refusals are retried for 500 to 599: both ends are listed, with 404 and 600 outside.
  // `RoomClosed` is the one row where the decisions differ: it does not start a reconnection after
  // a visit, but a failed attempt that meets it is tried again.
  const ReconnectCase cases[] = {
      {SessionError::from_io(std::make_error_code(std::errc::connection_reset)), true, true},
      {SessionError::with_text(K::Timeout, "ping ao servidor"), true, true},
      {SessionError::with_text(K::WsClosed, ""), true, true},
      {SessionError::with_text(K::ClosedBy, "bye"), true, true},
      {ws(WsFailure::Kind::Closed), true, true},
      {ws(WsFailure::Kind::AlreadyClosed), true, true},
      {ws(WsFailure::Kind::Io), true, true},
      {ws(WsFailure::Kind::Reset), true, true},
      {ws(WsFailure::Kind::Refused, 503), true, true},
      {ws(WsFailure::Kind::Refused, 500), true, true},
      {ws(WsFailure::Kind::Refused, 599), true, true},
      {ws(WsFailure::Kind::Refused, 404), false, false},
      {ws(WsFailure::Kind::Refused, 600), false, false},
      {ws(WsFailure::Kind::Other), false, false},
      {SessionError::with_text(K::RoomClosed, ""), false, true},
      {SessionError::with_text(K::Kicked, "spam"), false, false},
      {SessionError::with_text(K::Server, "x"), false, false},
      {SessionError::from_leg(client::PeerError::rtc("x")), false, false},
      {SessionError::with_text(K::Json, "x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnects_after_visit(c.error), c.after_visit) << c.error.debug_text();
    EXPECT_EQ(retries_after_attempt(c.error), c.after_attempt) << c.error.debug_text();
  }
}

}  // namespace
}  // namespace tavimo::session
