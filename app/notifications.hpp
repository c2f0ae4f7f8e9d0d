#pragma once
// The program's three notifications (clip saved, clip not saved, control request), the menu entry that
// carries their id, and the click on a clip-saved notification.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/toast_document.hpp"

namespace tavimo::platform {
class NotificationService;
class ShortcutStore;
}  // namespace tavimo::platform

namespace tavimo::app {

enum class ShortcutChange { None, Tagged, Created };
std::string_view shortcut_change_name(ShortcutChange change);

using ExecutableLookup = std::function<std::expected<std::filesystem::path, std::string>()>;
std::expected<std::filesystem::path, std::string> running_executable();

// Makes sure the entry at `shortcut` exists and carries `id`: a missing entry is created for the running
// executable; an existing one only gets the id (its target is never corrected).
std::expected<ShortcutChange, std::string> ensure_start_menu_shortcut(platform::ShortcutStore& store,
                                                                      const std::filesystem::path& shortcut,
                                                                      std::string_view id,
                                                                      const ExecutableLookup& exe = running_executable);

// The check of the "notify-init" thread; logs its outcome. Without an applications folder nothing is touched.
void ensure_notification_shortcut(platform::ShortcutStore& store,
                                  const std::optional<std::filesystem::path>& applications,
                                  const ExecutableLookup& exe = running_executable);
void ensure_notification_shortcut();

// Starts the menu entry check in the background; called once when the application object is created.
void init_notifications();

using FileShower = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

Toast clip_saved_toast(const std::filesystem::path& clip, FileShower shower);
Toast clip_failed_toast(std::string_view error);
Toast control_request_toast(std::string_view member, bool play);

// Each shows its notification; a failure is one warning in the log.
void notify_clip_saved(const std::filesystem::path& clip);
void notify_clip_saved(const std::filesystem::path& clip, platform::NotificationService& service, FileShower shower);
void notify_clip_failed(std::string_view error);
void notify_clip_failed(std::string_view error, platform::NotificationService& service);
void notify_control_request(std::string_view member, bool play);
void notify_control_request(std::string_view member, bool play, platform::NotificationService& service);

// The click on a clip-saved notification: the file manager shows the clip.
void on_clip_toast_activated(const std::filesystem::path& clip, const ToastActivation& event, const FileShower& shower);

}  // namespace tavimo::app
