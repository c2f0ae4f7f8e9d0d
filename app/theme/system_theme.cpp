/*
 * Sets the context's system theme to dark, then to the portal's current preference, and passes
 * later changes on through a callback holding a plain pointer to the context.
 */
#include "app/theme/system_theme.hpp"

#include "core/log.hpp"

namespace tavimo::theme {

ui::Theme theme_of(std::optional<platform::ColorScheme> scheme) {
  // An empty optional equals no scheme, so it gives Dark.
  return scheme == platform::ColorScheme::PreferLight ? ui::Theme::Light : ui::Theme::Dark;
}

SystemThemeWatcher::SystemThemeWatcher(ui::UiContext& ctx, std::optional<std::string> bus_address) {
  ctx.set_system_theme(ui::Theme::Dark);
  if (!bus_address) return;
  ui::UiContext* target = &ctx;
  auto portal = platform::connect_theme_portal(
      *bus_address, [target](platform::ColorScheme scheme) { target->set_system_theme(theme_of(scheme)); });
  if (!portal) {
    core::log::debug("settings portal unavailable", {{"err", portal.error()}});
    return;
  }
  portal_ = std::move(*portal);
  ctx.set_system_theme(theme_of(portal_->read()));
}

}  // namespace tavimo::theme
