/*
 * Helpers that start update, restart and driver actions from the interface. Update commands go
 * onto the worker's queue without waiting, so a full queue turns into an error notice instead of a
 * stalled frame. The driver checks are split into a plain form and an overload that takes the
 * probe or executable path, which lets the decision run without the real bus or process.
 */
#include "app/ui/transmit/triggers.hpp"

#include <system_error>

#include "app/input/gamepad/bus/vigem_client.hpp"
#include "app/restart.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/texts.hpp"
#include "core/env.hpp"

namespace tavimo::ui::transmit {

namespace fs = std::filesystem;

UpdateSend send_update_command(core::Sender<update::UpdateCommand>& commands, update::UpdateCommand command) {
  return commands.try_send(command) ? UpdateSend::Queued : UpdateSend::Busy;
}

void restart_now(app::App& app, UiContext& ctx) {
  // The restart request is recorded before the close command; closing on its own would just end
  // the program.
  app::request_restart();
  app.quitting = true;
  ctx.send_viewport_command(viewport::Close{});
}

void request_update_install(app::App& app) {
  if (send_update_command(app.update_commands, update::UpdateCommand::Install) == UpdateSend::Busy)
    app.push_notice(std::string(texts::kUpdateBusy), app::NoticeKind::Error);
}

app::DriverSetupStatus driver_setup_status(const app::SharedDriverStatus& cell) {
  if (!cell) return app::DriverIdle{};
  return cell->get();
}

bool gamepad_driver_present(const BusProbe& open_bus) {
  // Tested before the probe, so the bus is not opened when the variable is set. An empty probe
  // also counts as no driver.
  if (core::env_equals(texts::kNoGamepadDriverVar, "1")) return false;
  return open_bus && open_bus();
}

bool gamepad_driver_present() {
  // The bus handle closes when the opened client goes out of scope.
  return gamepad_driver_present([] { return input::bus::VigemBus::open().has_value(); });
}

std::optional<fs::path> driver_installer_path(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  fs::path path = executable->parent_path() / texts::kDriversFolder / texts::kPadInstallerFile;
  // With the error code overload a failing lookup counts as a missing file instead of throwing.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> driver_installer_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return driver_installer_path(exe);
}

}  // namespace tavimo::ui::transmit
