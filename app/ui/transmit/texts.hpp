#pragma once
// The transmit, preferences and mixer panels' own texts.
#include <string_view>

namespace tavimo::ui::transmit::texts {

// Update and driver triggers.
inline constexpr std::string_view kUpdateBusy = "atualização ocupada, tente de novo";
inline constexpr std::string_view kUpdateCheckBusy = "verificação de atualização ocupada";
inline constexpr std::string_view kNoGamepadDriverVar = "TAVIMO_TEST_GAMEPAD_NO_DRIVER";
inline constexpr std::string_view kDriversFolder = "drivers";
inline constexpr std::string_view kPadInstallerFile = "ViGEmBus-setup.exe";

}  // namespace tavimo::ui::transmit::texts
