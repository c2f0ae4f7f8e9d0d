/*
 * Edits the text of a desktop entry and keeps it in files. An entry is loaded whole into a
 * ShortcutLink, whose setters go through set_key: the text is split into lines, one line is
 * replaced or added, and the lines are joined again. Nothing reaches the disk until save is
 * called, and save needs the folder to exist, so for a new entry create_folders comes first.
 */
#include "platform/shortcut.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/folders.hpp"
#include "platform/url_scheme.hpp"

namespace tavimo::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "[Desktop Entry]";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Ends the last line with a newline too, so text without a final newline gains one after set_key.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Sets `key` in the [Desktop Entry] group, replacing its line or adding one at the group's end.
void set_key(std::string& text, const std::string& key, const std::string& value) {
  auto lines = split_lines(text);
  std::size_t group = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == kGroup) {
      group = i;
      break;
    }
  // Without the header the entry gets one on top, so empty text becomes the header followed by the
  // new key.
  if (group == lines.size()) {
    lines.insert(lines.begin(), kGroup);
    group = 0;
  }
  std::size_t end = group + 1;
  while (end < lines.size() && !(lines[end].size() > 0 && lines[end][0] == '[')) {
    // The "=" is part of the match, so setting Name leaves a translated Name[pt]= line alone.
    if (lines[end].rfind(key + "=", 0) == 0) {
      lines[end] = key + "=" + value;
      text = join_lines(lines);
      return;
    }
    ++end;
  }
  // Here end is the next group's header or the end of the text; added after that header, the key
  // would belong to the other group.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key + "=" + value);
  text = join_lines(lines);
}

class DesktopEntryStore final : public ShortcutStore {
public:
  bool exists(const fs::path& path) override {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }

  std::expected<ShortcutLink, std::string> load(const fs::path& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::unexpected("read error");
    return ShortcutLink{s.str()};
  }

  std::expected<void, std::string> create_folders(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  // Through "<name>.tmp", then renamed over the entry.
  std::expected<void, std::string> save(const fs::path& path, const ShortcutLink& link) override {
    fs::path tmp = path;
    tmp += ".tmp";
    // A leftover .tmp file is overwritten, while a symbolic link under that name makes the open
    // fail.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    bool ok = ::write(fd, link.text.data(), link.text.size()) == static_cast<ssize_t>(link.text.size());
    int saved = errno;
    ::close(fd);
    // The rename stays within one folder, so readers find either the old entry or the whole new
    // one.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      if (ok) saved = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(std::string(std::strerror(saved)));
    }
    return {};
  }
};

}  // namespace

// The key counts only inside the [Desktop Entry] group, and its first line wins; an empty value
// gives an empty string, not nullopt.
std::optional<std::string> ShortcutLink::app_id() const {
  bool in_group = false;
  std::string prefix = std::string(kShortcutIdKey) + "=";
  for (const auto& l : split_lines(text)) {
    if (!l.empty() && l[0] == '[') {
      in_group = l == kGroup;
      continue;
    }
    if (in_group && l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  }
  return std::nullopt;
}

void ShortcutLink::set_app_id(const std::string& id) { set_key(text, kShortcutIdKey, id); }

std::expected<void, std::string> ShortcutLink::set_target(const fs::path& exe) {
  // Checked before the first set_key, so a refusal leaves no half-changed entry.
  auto exec = desktop_exec_argument(exe);
  if (!exec) return std::unexpected(exec.error());
  set_key(text, "Type", "Application");
  set_key(text, "Name", "tavimo-app");
  set_key(text, "Exec", *exec);
  set_key(text, "Terminal", "false");
  return {};
}

ShortcutStore& desktop_entry_store() {
  static DesktopEntryStore store;
  return store;
}

std::optional<fs::path> applications_dir() {
  // An unset, empty or relative XDG_DATA_HOME falls through to the home folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return fs::path(x) / "applications";
  if (auto home = home_dir()) return *home / ".local/share/applications";
  return std::nullopt;
}

}  // namespace tavimo::platform
