#pragma once
// The program's entry in the desktop's application menu, the Linux form of a Start-menu shortcut: a
// desktop entry whose target is the executable and which carries the notification id.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavimo::platform {

// An opened or new entry: its text, changed in place by the setters.
struct ShortcutLink {
  std::string text;

  std::optional<std::string> app_id() const;
  void set_app_id(const std::string& id);
  // Refused for a path that cannot be written into an Exec value; the text is then unchanged.
  std::expected<void, std::string> set_target(const std::filesystem::path& exe);
};

class ShortcutStore {
public:
  virtual ~ShortcutStore() = default;
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual std::expected<ShortcutLink, std::string> load(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> create_folders(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, std::string> save(const std::filesystem::path& path, const ShortcutLink& link) = 0;
};

// Desktop entry files on disk.
ShortcutStore& desktop_entry_store();

// The key of the entry that holds the notification id.
inline constexpr const char* kShortcutIdKey = "X-Tavimo-Notification-Id";
// The entry's desktop id, named by notifications, and its file name.
inline constexpr const char* kShortcutDesktopId = "tavimo-app";
inline constexpr const char* kShortcutDesktopFile = "tavimo-app.desktop";

// $XDG_DATA_HOME/applications (default ~/.local/share/applications); nullopt without either.
std::optional<std::filesystem::path> applications_dir();

}  // namespace tavimo::platform
