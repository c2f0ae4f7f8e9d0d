#pragma once
// The notice shown when the controller driver's installer has finished.
#include <optional>
#include <string>

#include "app/driver_installer.hpp"

namespace tavimo::app {

struct DriverNotice {
  bool success = false;
  std::string text;
  friend bool operator==(const DriverNotice&, const DriverNotice&) = default;
};

// None while idle or running.
std::optional<DriverNotice> driver_setup_notice(const DriverSetupStatus& status);

}  // namespace tavimo::app
