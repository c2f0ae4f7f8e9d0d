#pragma once
// Item 29's row: whether the game-controller driver is installed, and its installer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/driver_installer.hpp"
#include "app/ui/transmit/triggers.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::audio_mixer {
struct SurroundStatus;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

inline constexpr core::Duration kPadProbeLife = std::chrono::seconds(5);

// The probe's answer, asked again once the stored one is 5 s old.
bool cached_pad_driver_present(app::App& app, const BusProbe& probe);

struct GamepadRowModel {
  std::string label;  // "Instalado" or "Não instalado"
  bool install_enabled = false;
};

using InstallerLookup = std::function<std::optional<std::filesystem::path>()>;

GamepadRowModel gamepad_driver_row_model(app::App& app, const BusProbe& probe, const InstallerLookup& installer);

// The installation job of the game-controller driver ("pad-driver-setup").
app::DriverInstallerJob pad_driver_job(const InstallerLookup& installer);

void draw_gamepad_driver_row(app::App& app, UiContext& ctx);

// Item 21's row: the virtual 7.1 device as the surround worker last saw it.
enum class SurroundRowButton : std::uint8_t { Configure, Install };

struct SurroundRowModel {
  std::string label;
  SurroundRowButton button = SurroundRowButton::Install;
  bool install_enabled = false;
  core::Duration repaint_after{};  // the row follows the worker while it is shown
};

SurroundRowModel surround_row_model(const audio_mixer::SurroundStatus& status, bool win11,
                                    const app::DriverSetupStatus& setup);

void draw_surround_device_row(app::App& app, UiContext& ctx);

}  // namespace tavimo::ui::transmit
