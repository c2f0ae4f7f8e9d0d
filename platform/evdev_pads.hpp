#pragma once
// Game controllers under /dev/input (evdev), read in the XInput layout: buttons as XInput bits, triggers
// 0 to 255, sticks -32768 to 32767 with up positive, the packet number advanced on every change; rumble
// as an FF_RUMBLE effect. The first four gamepads found take user indices 0 to 3.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavimo::platform {

struct EvdevPadState {
  std::uint32_t packet = 0;
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};

class EvdevPads {
public:
  virtual ~EvdevPads() = default;
  // The pad in user index `index`, its pending events applied; none when there is none (or it went).
  virtual std::optional<EvdevPadState> read(std::uint8_t index) = 0;
  virtual void set_motors(std::uint8_t index, std::uint16_t strong, std::uint16_t weak) = 0;
};

// Scans `folder` (default /dev/input) for event devices with gamepad buttons and absolute axes.
std::unique_ptr<EvdevPads> open_evdev_pads(const std::string& folder = "/dev/input");

}  // namespace tavimo::platform
