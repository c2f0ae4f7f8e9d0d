#pragma once
// The virtual 7.1 device's setup as a driver job: this program run with "--install-surround-driver"
// (no elevation needed here), and the notice its outcome gives.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/driver_installer.hpp"

namespace tavimo::app {

inline constexpr const char* kInstallSurroundSwitch = "--install-surround-driver";

// `package_found`: a sound server answers; `program`: this executable (/proc/self/exe).
DriverInstallerJob surround_driver_job(bool package_found, std::optional<std::filesystem::path> program);
DriverInstallerJob surround_driver_job();

struct SurroundNotice {
  std::string text;
  bool success = false;
  bool operator==(const SurroundNotice&) const = default;
};
std::optional<SurroundNotice> surround_install_message(const DriverSetupStatus& outcome);

// Runs the job through the plain launcher on the system clock.
void start_surround_driver_setup(const SharedDriverStatus& status, std::function<void()> repaint);

}  // namespace tavimo::app
