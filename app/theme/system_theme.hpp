#pragma once
// ThemeMode System: the desktop's preference, read once at start and followed while this lives. Without a
// bus or a portal the system theme stays dark. Drop it before the UI context.
#include <memory>
#include <optional>
#include <string>

#include "app/ui/toolkit/context.hpp"
#include "platform/theme_portal.hpp"

namespace tavimo::theme {

// Light only when the portal says it prefers light.
ui::Theme theme_of(std::optional<platform::ColorScheme> scheme);

class SystemThemeWatcher {
public:
  // `bus_address` none: no bus (the system theme is dark).
  SystemThemeWatcher(ui::UiContext& ctx, std::optional<std::string> bus_address);
  bool connected() const { return portal_ != nullptr; }

private:
  std::unique_ptr<platform::ThemePortal> portal_;
};

}  // namespace tavimo::theme
