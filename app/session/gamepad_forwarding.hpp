#pragma once
// Whether the viewer's game-controller input goes to the controlled host: written by the window every
// frame, read by the controller reader and the control menu.
#include <atomic>
#include <cstdint>

namespace tavimo::session {

inline std::atomic<std::uint8_t> gamepad_forwarding_active{0};

}  // namespace tavimo::session
