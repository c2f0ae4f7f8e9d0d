#pragma once
// The host's virtual controllers: every (viewer, pad) that sends reports becomes one virtual Xbox 360
// controller on the bus, created by the "gamepad-host" worker, which also finds the XInput slot it took and
// submits the newest report per controller; one thread per controller carries the game's force feedback
// back to its viewer.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/input/gamepad/bus/vigem_client.hpp"
#include "app/input/virtual_pads.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"

namespace tavimo::input {

struct VirtualPadError {
  enum class Kind : std::uint8_t { NoDriver, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed

  std::string display() const;
  bool operator==(const VirtualPadError&) const = default;
};

capture::PadError to_pad_error(const VirtualPadError& error);

using ControllerSender = session::LoopSender<session::ControllerMessage>;

struct VirtualPadOptions {
  // The bus (default: the system's); the host's four XInput slots as the bus shows them.
  std::function<std::expected<bus::VigemBus, bus::VigemError>()> open_bus;
  // TAVIMO_TEST_GAMEPAD_NO_DRIVER's value (default: the environment).
  std::function<std::optional<std::string>()> no_driver_env;
  // The slot search's 5 ms and the report retry's 2 ms (default: the thread sleeps).
  std::function<void(core::Duration)> sleep;
};

// Whether TAVIMO_TEST_GAMEPAD_NO_DRIVER's value simulates a missing driver: exactly "1".
bool gamepad_no_driver_switch(const std::optional<std::string>& value);

std::expected<std::shared_ptr<VirtualPadSet>, VirtualPadError> start_virtual_pads(ControllerSender sender,
                                                                                 VirtualPadOptions options = {});

// The injector's provider, bound to the session's controller-message queue.
PadProvider virtual_pads_allowed(ControllerSender sender, VirtualPadOptions options = {});

}  // namespace tavimo::input
