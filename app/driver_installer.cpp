/*
 * Takes a driver setup from the user's request to a published outcome. The start function claims
 * the shared status by setting it to Running, launches the installer elevated and hands the
 * process to a detached thread, which waits, probes and stores the result. Failures before the
 * thread runs are published by the caller's thread instead. The shared status is the only link
 * back to the UI, and Running in it is what blocks a second start.
 */
#include "app/driver_installer.hpp"

#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "app/texts.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"
#include "platform/elevated_launch.hpp"

namespace tavimo::app {

std::string driver_status_debug(const DriverSetupStatus& status) {
  struct Visitor {
    std::string operator()(const DriverIdle&) const { return "Idle"; }
    std::string operator()(const DriverRunning&) const { return "Running"; }
    std::string operator()(const DriverDone& d) const {
      return fmt::format("Done {{ installed: {}, exit_code: {} }}", d.installed,
                         d.exit_code ? std::to_string(*d.exit_code) : std::string("none"));
    }
    std::string operator()(const DriverFailed& f) const { return fmt::format("Failed(\"{}\")", f.text); }
  };
  return std::visit(Visitor{}, status);
}

namespace {

void publish(const SharedDriverStatus& status, DriverSetupStatus outcome, const std::function<void()>& repaint) {
  // Stored before the repaint, so a frame drawn because of it finds the new outcome.
  status->store(std::move(outcome));
  if (repaint) repaint();
}

void fail(const SharedDriverStatus& status, const DriverInstallerJob& job, std::string text,
          const std::function<void()>& repaint) {
  // Logged first, because the next line moves the text away.
  core::log::warn(texts::kDriverInstaller, {{"failure", text}, {"driver", job.label}});
  publish(status, DriverFailed{std::move(text)}, repaint);
}

}  // namespace

void watch_driver_installer(std::unique_ptr<platform::LaunchedProcess> process, const SharedDriverStatus& status,
                            const std::function<void()>& repaint, const std::function<bool()>& probe,
                            const std::string& label, const core::Clock& clock) {
  DriverSetupStatus outcome;
  if (!process->wait_until(clock, clock.now() + kDriverInstallerLimit)) {
    outcome = DriverFailed{texts::kDriverTimeout};  // the installer is left running
  } else {
    auto code = process->exit_code();
    // The exit code is only reported and does not decide whether the driver counts as installed;
    // without a probe the answer is false.
    outcome = DriverDone{probe ? probe() : false, code};
  }
  // Released before publishing: once the status leaves Running, another start can be accepted.
  process.reset();
  core::log::info(texts::kDriverInstallerClosed, {{"next", driver_status_debug(outcome)}, {"driver", label}});
  publish(status, std::move(outcome), repaint);
}

void start_driver_installer(const SharedDriverStatus& status, DriverInstallerJob job, std::function<void()> repaint,
                            platform::ElevatedLauncher& launcher, const core::Clock& clock) {
  bool already_running = false;
  // The test and the change to Running share one update call, leaving no gap between them for a
  // second start. If it was Running already, the assignment changes nothing.
  status->update([&](DriverSetupStatus& s) {
    already_running = std::holds_alternative<DriverRunning>(s);
    s = DriverRunning{};
  });
  if (already_running) return;

  // From here on every early exit has to publish an outcome; a status left at Running would refuse
  // all later starts.
  if (!job.installer) return fail(status, job, texts::kDriverMissing, repaint);
  auto process = launcher.launch(*job.installer, job.parameters);
  if (!process) {
    switch (process.error().kind) {
      case platform::LaunchFailure::Kind::Cancelled: return fail(status, job, texts::kDriverCancelled, repaint);
      case platform::LaunchFailure::Kind::NoProcess: return fail(status, job, texts::kDriverNoProcess, repaint);
      case platform::LaunchFailure::Kind::Failed:
        return fail(status, job, fmt::format(fmt::runtime(texts::kDriverStartFailed), process.error().message),
                    repaint);
    }
  }
  try {
    // The detached thread outlives this call, so it owns the process and copies of the rest. The
    // clock is captured by reference and must live until the watcher ends. The lambda is mutable
    // so that the process can be moved on.
    std::thread([process = std::move(*process), status, repaint, probe = job.probe, label = job.label,
                 name = job.thread_name, &clock]() mutable {
      core::set_current_thread_name(name);
      watch_driver_installer(std::move(process), status, repaint, probe, label, clock);
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when no thread could be started. The job's fields were copied into the lambda, not
    // moved, so the label is still there for the log.
    fail(status, job, fmt::format(fmt::runtime(texts::kDriverWatcherFailed), e.what()), repaint);
  }
}

void start_driver_installer(const SharedDriverStatus& status, DriverInstallerJob job, std::function<void()> repaint) {
  start_driver_installer(status, std::move(job), std::move(repaint), platform::system_elevated_launcher(),
                         core::system_clock());
}

}  // namespace tavimo::app
