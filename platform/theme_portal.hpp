#pragma once
// The desktop's light or dark preference from the freedesktop settings portal
// (org.freedesktop.appearance color-scheme): read once, then followed through its SettingChanged signal
// on a thread of its own, "theme-portal".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavimo::platform {

enum class ColorScheme : std::uint8_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

class ThemePortal {
public:
  virtual ~ThemePortal() = default;
  // The current value; none when the portal does not answer or has no such setting.
  virtual std::optional<ColorScheme> read() = 0;
};

// Connects to the bus at `address`; `on_change` runs on the portal thread for each change of the setting.
std::expected<std::unique_ptr<ThemePortal>, std::string> connect_theme_portal(
    const std::string& address, std::function<void(ColorScheme)> on_change);

}  // namespace tavimo::platform
