#pragma once
// Everything the window, the hotkeys and the headless drivers ask of the room session, and the input
// batches a controlling viewer sends. Both travel over bounded queues into the session thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/session/transmit_request.hpp"
#include "app/settings/preset.hpp"
#include "protocol/color.hpp"
#include "protocol/control.hpp"
#include "protocol/enums.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::session {

inline constexpr std::size_t kCommandQueue = 16;
inline constexpr std::size_t kRemoteInputQueue = 64;

namespace command {

struct Join {
  std::string server;
  std::string room;
  std::string token;  // empty when there is none; a secret, never logged
  std::optional<std::string> name;
  std::optional<std::string> device;
  bool operator==(const Join&) const = default;
};
struct StartTransmission {
  TransmitRequest request;
  bool operator==(const StartTransmission&) const = default;
};
struct ChangeTransmission {
  TransmitRequest request;
  std::uint64_t publication = 0;
  std::uint64_t revision = 0;
  bool operator==(const ChangeTransmission&) const = default;
};
struct CancelChange {
  bool operator==(const CancelChange&) const = default;
};
struct SwitchMonitor {
  std::int8_t step = 1;  // +1 next monitor, -1 previous
  bool operator==(const SwitchMonitor&) const = default;
};
struct SetMixer {
  std::uint64_t mixer = 0;
  std::uint64_t revision = 0;
  settings::MixerConfig config;
  bool operator==(const SetMixer&) const = default;
};
struct StopTransmission {
  bool operator==(const StopTransmission&) const = default;
};
struct PanicRevoke {
  bool operator==(const PanicRevoke&) const = default;
};
struct ResetVirtualPads {
  bool operator==(const ResetVirtualPads&) const = default;
};
struct RestartCapture {
  bool operator==(const RestartCapture&) const = default;
};
struct SetTransmitMuted {
  bool muted = false;
  bool operator==(const SetTransmitMuted&) const = default;
};
struct RetryReception {
  std::uint64_t stream = 0;
  bool operator==(const RetryReception&) const = default;
};
struct Watch {
  std::uint64_t stream = 0;
  bool remote_control_mode = false;
  bool operator==(const Watch&) const = default;
};
struct StopWatching {
  std::uint64_t stream = 0;
  bool operator==(const StopWatching&) const = default;
};
struct SetMuted {
  std::uint64_t stream = 0;
  bool muted = false;
  bool operator==(const SetMuted&) const = default;
};
struct SetVolume {
  std::uint64_t stream = 0;
  float volume = 1.0f;
  bool operator==(const SetVolume&) const = default;
};
struct SetLayer {
  std::optional<std::uint32_t> max_height;  // none = automatic
  std::uint64_t stream = 0;
  bool operator==(const SetLayer&) const = default;
};
struct RequestWhipToken {
  protocol::ColorSpec color;
  bool operator==(const RequestWhipToken&) const = default;
};
struct RequestShareLink {
  std::uint64_t stream = 0;
  bool operator==(const RequestShareLink&) const = default;
};
struct SetClipSettings {
  std::filesystem::path folder;
  std::uint32_t seconds = 30;
  bool operator==(const SetClipSettings&) const = default;
};
// Which clip SaveClip writes.
struct OwnTransmission {
  bool operator==(const OwnTransmission&) const = default;
};
struct ClipOfStream {
  std::uint64_t stream = 0;
  bool operator==(const ClipOfStream&) const = default;
};
using ClipTarget = std::variant<OwnTransmission, ClipOfStream>;
struct SaveClip {
  ClipTarget target;
  bool operator==(const SaveClip&) const = default;
};
struct RequestControl {
  std::uint64_t stream = 0;
  protocol::ControlKind kind = protocol::ControlKind::Control;
  bool operator==(const RequestControl&) const = default;
};
struct GrantControl {
  protocol::SessionId controller;
  protocol::ControlPermissions permissions;
  bool operator==(const GrantControl&) const = default;
};
struct SetControlPermissions {
  protocol::SessionId controller;
  protocol::ControlPermissions permissions;
  bool operator==(const SetControlPermissions&) const = default;
};
struct SetControlIdleLimit {
  std::uint32_t seconds = 0;  // 0 = never
  bool operator==(const SetControlIdleLimit&) const = default;
};
struct RefuseControl {
  protocol::SessionId session;
  bool operator==(const RefuseControl&) const = default;
};
struct RevokeControl {
  std::optional<protocol::SessionId> session;  // none: give back the control held on `stream`
  std::uint64_t stream = 0;
  bool operator==(const RevokeControl&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};

}  // namespace command

// In this order; the index is the command's number.
using SessionCommand =
    std::variant<command::Join, command::StartTransmission, command::ChangeTransmission, command::CancelChange,
                 command::SwitchMonitor, command::SetMixer, command::StopTransmission, command::PanicRevoke,
                 command::ResetVirtualPads, command::RestartCapture, command::SetTransmitMuted,
                 command::RetryReception, command::Watch, command::StopWatching, command::SetMuted,
                 command::SetVolume, command::SetLayer, command::RequestWhipToken, command::RequestShareLink,
                 command::SetClipSettings, command::SaveClip, command::RequestControl, command::GrantControl,
                 command::SetControlPermissions, command::SetControlIdleLimit, command::RefuseControl,
                 command::RevokeControl, command::Leave>;

static_assert(std::variant_size_v<SessionCommand> == 28);

// The variant's name, for logs ("Join", "SetVolume", ...); never the payload (a join carries a token).
std::string_view command_name(const SessionCommand& command);

// Input for one watched stream, in the order it happened. The session numbers every message; whatever
// sequence numbers the sender wrote are overwritten.
struct RemoteInputBatch {
  std::vector<protocol::ControlMessage> events;
  std::uint64_t stream = 0;
};

}  // namespace tavimo::session
