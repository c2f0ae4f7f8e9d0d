/*
 * Logs the requested tooltip and fails each time; menu, pixels and size go unread.
 */
#include "platform/tray.hpp"

#include "core/log.hpp"

namespace tavimo::platform {

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TraySpec& spec) {
  core::log::info(kNoTray, {{"tooltip", spec.tooltip}});
  return std::unexpected(std::string(kNoTray));
}

}  // namespace tavimo::platform
