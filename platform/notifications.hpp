#pragma once
// Desktop notifications on Linux: the freedesktop notification service on the session bus (through GIO),
// and showing a file in the file manager.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavimo::platform {

struct DesktopNotification {
  enum class Sound { Default, Silent, Named };

  std::string app_name;       // shown by the server as the sender
  std::string desktop_entry;  // the program's desktop entry, without ".desktop"
  std::string summary;
  std::string body;                                          // plain text; escaped before it is sent
  std::vector<std::pair<std::string, std::string>> actions;  // key, label
  std::optional<std::string> image_path;
  Sound sound = Sound::Default;
  std::string sound_name;          // for Named
  std::int32_t expire_timeout_ms = -1;  // -1: the server's default
  bool critical = false;
  std::optional<std::int32_t> progress_percent;
  // Called on the bus thread: an action's key ("default" for a click on the notification), or the close.
  std::function<void(const std::string& action_key)> on_action;
  std::function<void()> on_closed;
};

// The Notify call's argument texts: the body with the markup characters & < > escaped.
std::string escape_notification_body(const std::string& text);

class NotificationService {
public:
  virtual ~NotificationService() = default;
  // An error text when the service is absent or refused the notification.
  virtual std::expected<void, std::string> show(DesktopNotification notification) = 0;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR when
// there is one; nullopt otherwise (no bus is ever started on demand).
std::optional<std::string> session_bus_address();

// A connection to the notification service of the bus at `address`; signals (actions, closes) are
// delivered on a thread of its own, "notify-bus".
std::expected<std::unique_ptr<NotificationService>, std::string> connect_notification_service(
    const std::string& address);

// The process's service on the session bus, connected on first use; when there is no bus every show
// fails with the reason.
NotificationService& session_notifications();

// Opens the file manager with the file selected (org.freedesktop.FileManager1), else opens its folder
// with xdg-open; does not wait for either.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& file);

}  // namespace tavimo::platform
