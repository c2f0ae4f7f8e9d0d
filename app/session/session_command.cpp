/*
 * Turns a queued command into a fixed name for logs, reading only which alternative the variant
 * holds.
 */
#include "app/session/session_command.hpp"

#include <array>

namespace tavimo::session {

std::string_view command_name(const SessionCommand& command) {
  // Same order as the alternatives of SessionCommand: index 0 gives "Join", 27 gives "Leave".
  // Swapping two entries still compiles but mislabels both commands.
  static constexpr std::array<std::string_view, 28> names{
      "Join",          "StartTransmission", "ChangeTransmission", "CancelChange",       "SwitchMonitor",
      "SetMixer",      "StopTransmission",  "PanicRevoke",        "ResetVirtualPads",   "RestartCapture",
      "SetTransmitMuted", "RetryReception", "Watch",              "StopWatching",       "SetMuted",
      "SetVolume",     "SetLayer",          "RequestWhipToken",   "RequestShareLink",   "SetClipSettings",
      "SaveClip",      "RequestControl",    "GrantControl",       "SetControlPermissions", "SetControlIdleLimit",
      "RefuseControl", "RevokeControl",     "Leave"};
  return names[command.index()];
}

}  // namespace tavimo::session
