#pragma once
// The host's virtual controllers as the injector sees them, and the provider that creates them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "app/capture/control_input.hpp"
#include "protocol/control.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::input {

class VirtualPadSet {
public:
  virtual ~VirtualPadSet() = default;
  // Queues the state of one of a viewer's controllers (never blocks).
  virtual void submit(protocol::SessionId viewer, std::uint8_t pad, const protocol::GamepadReport& report) = 0;
  // The viewer left: its controllers go.
  virtual void release_viewer(protocol::SessionId viewer) = 0;
  virtual std::uint8_t plugged_count() const = 0;
};

using PadProvider = std::function<std::expected<std::shared_ptr<VirtualPadSet>, capture::PadError>()>;

// No virtual controller bus on this build: every attempt answers that the driver is missing.
PadProvider no_virtual_pads();

}  // namespace tavimo::input
