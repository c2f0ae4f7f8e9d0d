#pragma once
// Update and driver triggers shared by the lobby, the host panel and the preference rows.
#include <filesystem>
#include <functional>
#include <optional>

#include "app/driver_installer.hpp"
#include "app/update/worker.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

enum class UpdateSend : std::uint8_t { Queued, Busy };

// Try-sends one command on the update worker's queue (4 deep); a full or closed queue answers Busy.
// The install caller toasts "atualização ocupada, tente de novo" on Busy; the check caller logs.
UpdateSend send_update_command(core::Sender<update::UpdateCommand>& commands, update::UpdateCommand command);

// Queues Install; a full or closed queue adds the error toast "atualização ocupada, tente de novo".
void request_update_install(app::App& app);

// "Reiniciar agora": asks for a restart after the window run and closes the window the ordinary way
// (final save and exit hook).
void restart_now(app::App& app, UiContext& ctx);

// A copy of the installation's state (Idle without a cell).
app::DriverSetupStatus driver_setup_status(const app::SharedDriverStatus& cell);

// Whether the virtual controller bus opens; TAVIMO_TEST_GAMEPAD_NO_DRIVER exactly "1" answers false.
using BusProbe = std::function<bool()>;
bool gamepad_driver_present();
bool gamepad_driver_present(const BusProbe& open_bus);

// <folder of the executable>/drivers/ViGEmBus-setup.exe when that file exists.
std::optional<std::filesystem::path> driver_installer_path();
std::optional<std::filesystem::path> driver_installer_path(const std::optional<std::filesystem::path>& executable);

}  // namespace tavimo::ui::transmit
