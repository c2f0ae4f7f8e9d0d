#include "app/ui/transmit/driver_rows.hpp"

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

}  // namespace tavimo::ui::transmit
