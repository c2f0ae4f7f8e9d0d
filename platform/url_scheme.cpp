#include "platform/url_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/safe_text.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"

namespace tavimo::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMime = "x-scheme-handler/tavimo";

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes through "<name>.tmp", fsynced, then renamed over the file. A symbolic link is written through
// to the file it names (a dangling one is refused and left as it is); an existing file keeps its mode.
std::expected<void, std::string> write_file_atomic(const fs::path& given, const std::string& text) {
  std::error_code ec;
  fs::path p = given;
  struct stat st;
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    p = fs::canonical(given, ec);
    if (ec) return std::unexpected("symbolic link to a missing file, left unchanged: " + given.string());
  }
  std::optional<mode_t> mode;
  if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(ec.message() + ": " + p.parent_path().string());
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)) + ": " + tmp.string());
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(saved)) + ": " + p.string());
  }
  return {};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=tavimo-app\nExec=" + exec +
         "\nIcon=tavimo-app\nTerminal=false\nNoDisplay=true\nMimeType=" + kMime + ";\n";
}

std::optional<std::string> entry_exec(const std::string& text) {
  for (const auto& l : split_lines(text))
    if (l.rfind("Exec=", 0) == 0) return l.substr(5);
  return std::nullopt;
}

// The default handler named in the [Default Applications] group, if any.
std::optional<std::string> default_handler(const std::string& mimeapps) {
  bool in_group = false;
  for (const auto& l : split_lines(mimeapps)) {
    if (!l.empty() && l[0] == '[') {
      in_group = l == "[Default Applications]";
      continue;
    }
    if (in_group && l.rfind(std::string(kMime) + "=", 0) == 0) return l.substr(std::strlen(kMime) + 1);
  }
  return std::nullopt;
}

// The file with our default line set (or removed, when `handler` is empty), other lines kept as they are.
std::string with_default(const std::string& mimeapps, const std::string& handler) {
  std::vector<std::string> out;
  bool in_group = false, seen_group = false, written = false;
  for (const auto& l : split_lines(mimeapps)) {
    if (!l.empty() && l[0] == '[') {
      if (in_group && !written && !handler.empty()) {
        out.push_back(std::string(kMime) + "=" + handler);
        written = true;
      }
      in_group = l == "[Default Applications]";
      seen_group |= in_group;
      out.push_back(l);
      continue;
    }
    if (in_group && l.rfind(std::string(kMime) + "=", 0) == 0) {
      if (!handler.empty() && !written) {
        out.push_back(std::string(kMime) + "=" + handler);
        written = true;
      }
      continue;
    }
    out.push_back(l);
  }
  if (!handler.empty() && !written) {
    if (!seen_group) out.push_back("[Default Applications]");
    out.push_back(std::string(kMime) + "=" + handler);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

}  // namespace

SchemeFolders default_scheme_folders() {
  // $XDG_DATA_HOME and $XDG_CONFIG_HOME (or their places under the home folder). Without a home both
  // are the private fallback folder, whose parent is the shared temporary folder: stay inside it.
  auto inside = [](const fs::path& ours) {
    auto fallback = private_fallback_dir();
    return fallback && ours == *fallback ? ours : ours.parent_path();
  };
  return {inside(data_dir()) / "applications", inside(config_dir()) / "mimeapps.list"};
}

std::expected<std::string, std::string> desktop_exec_argument(const fs::path& exe) {
  const std::string& path = exe.native();
  if (!core::is_valid_utf8(path)) return std::unexpected("path is not UTF-8: " + core::to_valid_utf8(path));
  // Exec quoting puts a backslash before " ` $ \; the string escaping of the value then doubles every
  // backslash and writes a tab as \t; a literal % is %%. Line breaks are refused with the other control
  // characters: launchers disagree on them even escaped, and no real install path holds one.
  std::string quoted = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': quoted += "\\\\\\\\"; break;
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '%': quoted += "%%"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          return std::unexpected("path holds a control character: " + core::printable_text(path));
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::expected<std::string, std::string> scheme_exec_value(const fs::path& exe) {
  auto argument = desktop_exec_argument(exe);
  if (!argument) return argument;
  return *argument + " %u";
}

bool url_scheme_registered(const fs::path& exe, const SchemeFolders& folders) {
  auto entry = read_file(folders.applications / kSchemeDesktopFile);
  if (!entry) return false;
  auto exec = entry_exec(*entry);
  auto expected = scheme_exec_value(exe);
  if (!exec || !expected || *exec != *expected) return false;
  auto mime = read_file(folders.mimeapps);
  return mime && default_handler(*mime) == std::string(kSchemeDesktopFile);
}

std::expected<void, std::string> register_url_scheme(const fs::path& exe, const SchemeFolders& folders) {
  auto exec = scheme_exec_value(exe);
  if (!exec) return std::unexpected(exec.error());
  if (auto r = write_file_atomic(folders.applications / kSchemeDesktopFile, desktop_entry(*exec)); !r) return r;
  std::string current = read_file(folders.mimeapps).value_or("");
  return write_file_atomic(folders.mimeapps, with_default(current, kSchemeDesktopFile));
}

std::expected<void, std::string> unregister_url_scheme(const SchemeFolders& folders) {
  std::error_code ec;
  fs::path entry = folders.applications / kSchemeDesktopFile;
  if (fs::exists(entry, ec) && !fs::remove(entry, ec)) return std::unexpected(ec.message() + ": " + entry.string());
  auto current = read_file(folders.mimeapps);
  if (current && default_handler(*current) == std::string(kSchemeDesktopFile))
    return write_file_atomic(folders.mimeapps, with_default(*current, ""));
  return {};
}

}  // namespace tavimo::platform
