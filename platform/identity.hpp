#pragma once
// The platform this build runs on, as the client reports it to the server and as the UI names it.
#include <string_view>

namespace tavimo::platform {

constexpr std::string_view platform_id() { return "linux"; }
constexpr std::string_view platform_display_name() { return "Linux"; }
// The audio layer the mixer isolates applications through.
constexpr std::string_view platform_audio_layer_name() { return "PulseAudio"; }

}  // namespace tavimo::platform
