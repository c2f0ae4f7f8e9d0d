/*
 * Builds a stateless provider that yields a DriverMissing error on each call, never a set.
 */
#include "app/input/virtual_pads.hpp"

namespace tavimo::input {

PadProvider no_virtual_pads() {
  return []() -> std::expected<std::shared_ptr<VirtualPadSet>, capture::PadError> {
    return std::unexpected(capture::PadError{capture::PadError::Kind::DriverMissing, {}});
  };
}

}  // namespace tavimo::input
