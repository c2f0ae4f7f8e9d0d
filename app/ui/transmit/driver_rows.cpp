#include "app/ui/transmit/driver_rows.hpp"

#include "app/audio_mixer/surround/worker.hpp"
#include "app/ui/app.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

bool cached_pad_driver_present(app::App& app, const BusProbe& probe) {
  const core::Instant now = app.clock().now();
  if (!app.pad_driver_probe || now - app.pad_driver_probe->second >= kPadProbeLife) {
    app.pad_driver_probe = std::pair{gamepad_driver_present(probe), now};
  }
  return app.pad_driver_probe->first;
}

GamepadRowModel gamepad_driver_row_model(app::App& app, const BusProbe& probe, const InstallerLookup& installer) {
  GamepadRowModel m;
  const bool present = cached_pad_driver_present(app, probe);
  const bool running = std::holds_alternative<app::DriverRunning>(driver_setup_status(app.pad_driver_setup));
  m.label = present ? texts::kDriverInstalled : texts::kDriverMissing;
  m.install_enabled = !present && !running && installer && installer().has_value();
  return m;
}

app::DriverInstallerJob pad_driver_job(const InstallerLookup& installer) {
  app::DriverInstallerJob job;
  job.installer = installer ? installer() : std::nullopt;
  job.probe = [] { return gamepad_driver_present(); };
  job.thread_name = texts::kPadJobName;
  job.label = texts::kPadJobLabel;
  return job;
}

SurroundRowModel surround_row_model(const audio_mixer::SurroundStatus& status, bool win11,
                                    const app::DriverSetupStatus& setup) {
  SurroundRowModel m;
  m.repaint_after = status.reported ? std::chrono::milliseconds(500) : std::chrono::milliseconds(100);
  const bool endpoint = status.device_name.has_value();
  const bool in_7_1 = status.device.has_value();
  const bool running = std::holds_alternative<app::DriverRunning>(setup);
  if (!win11) {
    m.label = texts::kNeedsWindows11;
  } else if (!status.reported) {
    m.label = texts::kSurroundChecking;
  } else if (!endpoint) {
    m.label = status.driver_package_found ? texts::kDriverMissing : texts::kNeedsSteam;
  } else if (!in_7_1) {
    m.label = texts::kSurroundNot71;
  } else {
    m.label = texts::kDriverInstalled;
  }
  m.button = endpoint && !in_7_1 ? SurroundRowButton::Configure : SurroundRowButton::Install;
  m.install_enabled = win11 && !endpoint && status.driver_package_found && !running;
  return m;
}

}  // namespace tavimo::ui::transmit
