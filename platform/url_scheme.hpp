#pragma once
// The tavimo:// handler registration on Linux: a desktop entry for x-scheme-handler/tavimo under
// $XDG_DATA_HOME/applications, made the default in $XDG_CONFIG_HOME/mimeapps.list.
#include <expected>
#include <filesystem>
#include <string>

namespace tavimo::platform {

struct SchemeFolders {
  std::filesystem::path applications;  // where the desktop entry goes
  std::filesystem::path mimeapps;      // the mimeapps.list file
};
SchemeFolders default_scheme_folders();

inline constexpr const char* kSchemeDesktopFile = "tavimo-app-url.desktop";

// The executable as one quoted, escaped argument of a desktop entry's Exec value; a path that is not UTF-8
// or holds a control character other than tab (line breaks included) is refused.
std::expected<std::string, std::string> desktop_exec_argument(const std::filesystem::path& exe);
// The Exec value of the URL handler: the argument above, then %u.
std::expected<std::string, std::string> scheme_exec_value(const std::filesystem::path& exe);

// True exactly when the entry runs this executable and is the default handler; never fails.
bool url_scheme_registered(const std::filesystem::path& exe, const SchemeFolders& folders);
std::expected<void, std::string> register_url_scheme(const std::filesystem::path& exe, const SchemeFolders& folders);
// Removing what is not there succeeds.
std::expected<void, std::string> unregister_url_scheme(const SchemeFolders& folders);

}  // namespace tavimo::platform
