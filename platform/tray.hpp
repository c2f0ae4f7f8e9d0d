#pragma once
// The notification-area icon with its menu. This build has no tray: creating one reports that plainly
// and the program goes on without it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tavimo::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::vector<std::uint8_t> rgba;  // the icon, 8-bit RGBA rows
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class TrayIcon {
public:
  virtual ~TrayIcon() = default;
};

inline constexpr const char* kNoTray = "no system tray is available on this platform";

// Always the error kNoTray here, with one info line in the log.
std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TraySpec& spec);

}  // namespace tavimo::platform
