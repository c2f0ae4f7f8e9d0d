#pragma once
// The program's folders on Linux (XDG base and user directories) and the per-user private fallback.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavimo::platform {

// $HOME, else the password database's home; nullopt when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/tavimo-app (default ~/.local/share/tavimo-app); the private fallback without a home.
std::filesystem::path data_dir();
// The log folder, data_dir()/logs; the telemetry and update folders sit beside it.
std::filesystem::path log_dir();
// $XDG_CONFIG_HOME/tavimo-app (default ~/.config/tavimo-app): the window framework's storage folder.
std::filesystem::path config_dir();
// The XDG user folders (user-dirs.dirs), default ~/Downloads and ~/Videos; nullopt without a home.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> videos_dir();
// $XDG_RUNTIME_DIR when set and absolute, else the private fallback.
std::filesystem::path runtime_dir();

// A folder only this user can enter, in place of a shared temporary folder: /tmp/tavimo-app-<uid>,
// created with mode 0700 and refused when it is a symlink, another user's, or open to others.
std::expected<std::filesystem::path, std::string> private_fallback_dir();

}  // namespace tavimo::platform
