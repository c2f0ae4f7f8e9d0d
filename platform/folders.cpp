/*
 * Resolves folders from absolute XDG variables first, then from the home folder, and for the app's
 * own folders at last from a private per-user one. Nothing is cached, so each call reads the
 * environment again. Only the private fallback creates a folder; the other steps just compute
 * paths.
 */
#include "platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavimo::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path home_or_fallback(const fs::path& relative) {
  if (auto home = home_dir()) return *home / relative / "tavimo-app";
  auto fb = private_fallback_dir();
  // The return type carries no error, so a refused fallback becomes a path under /nonexistent
  // rather than one in the shared temporary folder.
  return fb ? *fb : fs::path("/nonexistent/tavimo-app");
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs: lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> user_dir(const char* key, const char* default_name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // The size test rejects a line that ends at the opening quote, which would otherwise pass as
    // its own closing quote and make the length below wrap around.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME", 0) == 0) {
      // Leading slashes go because joining an absolute path would replace the home folder:
      // "$HOME/Downloads" leaves "Downloads".
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? *home : *home / rest;
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return *home / default_name;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, hence the separate test of `result`.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && result->pw_dir[0] == '/')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

fs::path data_dir() {
  if (auto x = absolute_env("XDG_DATA_HOME")) return *x / "tavimo-app";
  return home_or_fallback(".local/share");
}

fs::path log_dir() { return data_dir() / "logs"; }

fs::path config_dir() {
  if (auto x = absolute_env("XDG_CONFIG_HOME")) return *x / "tavimo-app";
  return home_or_fallback(".config");
}

std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<fs::path> videos_dir() { return user_dir("XDG_VIDEOS_DIR", "Videos"); }

fs::path runtime_dir() {
  if (auto x = absolute_env("XDG_RUNTIME_DIR")) return *x;
  auto fb = private_fallback_dir();
  return fb ? *fb : fs::path("/nonexistent/tavimo-app");
}

std::expected<fs::path, std::string> private_fallback_dir() {
  uid_t uid = getuid();
  fs::path dir = fs::temp_directory_path() / ("tavimo-app-" + std::to_string(uid));
  // A folder left by an earlier run is fine, but it has to pass the checks below like a new one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st;
  // lstat looks at the entry itself, so a symlink to a folder fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("not a folder: " + dir.string());
  if (st.st_uid != uid) return std::unexpected("owned by another user: " + dir.string());
  // Refuses any group or other bit: 0700 passes, 0750 does not.
  if ((st.st_mode & 077) != 0) return std::unexpected("open to other users: " + dir.string());
  return dir;
}

}  // namespace tavimo::platform
