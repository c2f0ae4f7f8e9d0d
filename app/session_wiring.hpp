#pragma once
// The session as this program starts it: the real publishing and viewing sides, the telemetry log and
// the timer requests.
#include "app/session/session.hpp"

namespace tavimo::app {

session::SessionStart app_session_start();

}  // namespace tavimo::app
