/*
 * Builds the job that runs this executable again with the install switch to set up the virtual 7.1
 * device, hands it to start_driver_installer, and turns the finished status into a notice.
 */
#include "app/surround_driver.hpp"

#include <fmt/format.h>

#include "app/audio_mixer/surround/device.hpp"
#include "app/startup.hpp"
#include "app/texts.hpp"
#include "platform/plain_launch.hpp"

namespace tavimo::app {

DriverInstallerJob surround_driver_job(bool package_found, std::optional<std::filesystem::path> program) {
  DriverInstallerJob job;
  // With no sound server answering, job.installer stays empty even if the executable's path is
  // known.
  if (package_found) job.installer = std::move(program);
  job.parameters = kInstallSurroundSwitch;
  job.probe = [] { return audio_mixer::surround_device_present(); };
  job.thread_name = "surround-driver-setup";
  job.label = "dispositivo de áudio virtual";
  return job;
}

DriverInstallerJob surround_driver_job() {
  auto layer = audio_mixer::pulse_surround_layer("tavimo-app probe");
  return surround_driver_job(layer->server_answers(), executable_path());
}

// When installed, exit code 0 gives the 7.1 text; another code or a missing one gives the other
// success text. When not installed, a code is put into the message if there is one. A status that
// is neither done nor failed yields no notice.
std::optional<SurroundNotice> surround_install_message(const DriverSetupStatus& outcome) {
  if (const auto* done = std::get_if<DriverDone>(&outcome)) {
    if (done->installed)
      return done->exit_code == 0u ? SurroundNotice{texts::kSurroundInstalled71, true}
                                   : SurroundNotice{texts::kSurroundInstalledNot71, true};
    if (!done->exit_code) return SurroundNotice{texts::kSurroundNotInstalled, false};
    return SurroundNotice{fmt::format(fmt::runtime(texts::kSurroundNotInstalledCode), *done->exit_code), false};
  }
  if (const auto* failed = std::get_if<DriverFailed>(&outcome)) return SurroundNotice{failed->text, false};
  return std::nullopt;
}

void start_surround_driver_setup(const SharedDriverStatus& status, std::function<void()> repaint) {
  start_driver_installer(status, surround_driver_job(), std::move(repaint), platform::plain_launcher(),
                         core::system_clock());
}

}  // namespace tavimo::app
