#pragma once
// The bus the program uses: plugged targets become uinput gamepads. Without a uinput node there is no bus
// at all, so viewers are told the host has no driver rather than playing on pads no game can see.
#include <memory>
#include <string>

#include "app/input/gamepad/bus/pad_bus.hpp"

namespace tavimo::input::bus {

inline constexpr const char* kUinputNode = "/dev/uinput";

// The bus over that uinput node, or nothing when the node does not open.
std::shared_ptr<PadBus> uinput_device_layer(const std::string& node);
// The uinput bus, or a bus class with no device in it.
std::shared_ptr<DeviceLayer> device_layer_for(const std::string& node);

}  // namespace tavimo::input::bus
