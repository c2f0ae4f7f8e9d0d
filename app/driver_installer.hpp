#pragma once
// Runs an optional driver's installer with administrator rights, watches it for up to 30 minutes on a
// thread of its own, asks the job's probe whether the driver is present, and publishes the outcome.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::platform {
class ElevatedLauncher;
class LaunchedProcess;
}  // namespace tavimo::platform

namespace tavimo::app {

struct DriverIdle {
  bool operator==(const DriverIdle&) const = default;
};
struct DriverRunning {
  bool operator==(const DriverRunning&) const = default;
};
struct DriverDone {
  bool installed = false;                  // the probe found the driver after the installer ended
  std::optional<std::uint32_t> exit_code;  // absent when it could not be read
  bool operator==(const DriverDone&) const = default;
};
struct DriverFailed {
  std::string text;  // for the user
  bool operator==(const DriverFailed&) const = default;
};
using DriverSetupStatus = std::variant<DriverIdle, DriverRunning, DriverDone, DriverFailed>;

// "Idle", "Running", "Done { installed: true, exit_code: 0 }" (exit_code "none" when absent),
// "Failed(\"…\")".
std::string driver_status_debug(const DriverSetupStatus& status);

// One per driver, read by the UI every frame and written by the watcher.
using SharedDriverStatus = std::shared_ptr<core::LatestCell<DriverSetupStatus>>;

struct DriverInstallerJob {
  std::optional<std::filesystem::path> installer;  // absent when it is not available
  std::string parameters;                          // empty: none
  std::function<bool()> probe;                     // whether the driver is present now
  std::string thread_name;                         // of the watcher
  std::string label;                               // the driver in log lines
};

inline constexpr core::Duration kDriverInstallerLimit = std::chrono::minutes(30);

// Does nothing while an installer of this status is running; otherwise starts the job.
void start_driver_installer(const SharedDriverStatus& status, DriverInstallerJob job, std::function<void()> repaint);
void start_driver_installer(const SharedDriverStatus& status, DriverInstallerJob job, std::function<void()> repaint,
                            platform::ElevatedLauncher& launcher, const core::Clock& clock);

// The watcher thread's body.
void watch_driver_installer(std::unique_ptr<platform::LaunchedProcess> process, const SharedDriverStatus& status,
                            const std::function<void()>& repaint, const std::function<bool()>& probe,
                            const std::string& label, const core::Clock& clock);

}  // namespace tavimo::app
