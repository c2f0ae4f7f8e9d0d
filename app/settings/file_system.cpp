/*
 * Locates the settings folder and carries out the file steps that replace a settings file as a
 * whole. write_atomically drives them in a fixed order: make the folder, write and flush a
 * temporary file, move it over the target. A failure at any step comes back as a readable text and
 * ends the sequence.
 */
#include "app/settings/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace tavimo::settings {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& file, int error) {
  return fmt::format("{} {}: {}", what, file.filename().string(), std::strerror(error));
}

// Owns one open descriptor and closes it on every return path. It cannot be copied, since two
// owners would close the same number twice; the negative result of a failed open is held but not
// closed.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error a late write-back may surface.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor does not close a number that may by
    // then belong to another file.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

}  // namespace

std::optional<std::filesystem::path> storage_folder() {
  if (auto config = core::env_value("XDG_CONFIG_HOME"); config && !config->empty()) {
    std::filesystem::path base(*config);
    if (base.is_absolute()) return base / "tavimo-app";
  }
  if (auto home = core::env_value("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "tavimo-app";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> FileSystem::read_text(const std::filesystem::path& file) const {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure("open", file, errno));
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read", file, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a multi-byte character may straddle two reads of the
  // buffer.
  if (!core::is_valid_utf8(text)) return std::unexpected(fmt::format("read {}: not UTF-8", file.filename().string()));
  return text;
}

std::expected<void, std::string> FileSystem::create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code decides, not the returned bool, which is also false when the folder already
  // exists.
  if (ec) return std::unexpected(fmt::format("create folder {}: {}", folder.string(), ec.message()));
  return {};
}

std::expected<void, std::string> FileSystem::write_synced(const std::filesystem::path& file, std::string_view text) {
  // A fresh private file: never through a link planted at the name, never someone else's open file.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure("unlink", file, errno));
  Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(failure("open", file, errno));
  std::size_t done = 0;
  // A write may take only part of the text: if 4096 of 10000 bytes go out, the next round starts
  // at 4096 with 5904 left. An empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write", file, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before replace renames the file; otherwise a crash could leave
  // the final name pointing at incomplete text.
  if (::fsync(fd.get()) != 0) return std::unexpected(failure("fsync", file, errno));
  if (int e = fd.close(); e != 0) return std::unexpected(failure("close", file, e));
  return {};
}

std::expected<void, std::string> FileSystem::replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure("rename", from, errno));
  // The new text is in place; flushing the folder entry is best effort from here on.
  std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, std::string> FileSystem::remove(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure("unlink", file, errno));
  return {};
}

FileSystem& real_file_system() {
  static FileSystem fs;
  return fs;
}

std::expected<void, std::string> write_atomically(FileSystem& fs, const std::filesystem::path& folder,
                                                  std::string_view name, std::string_view text) {
  if (auto r = fs.create_folders(folder); !r) return r;
  std::filesystem::path target = folder / std::string(name);
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems.
  std::filesystem::path temporary = folder / (std::string(name) + ".tmp");
  if (auto r = fs.write_synced(temporary, text); !r) return r;
  return fs.replace(temporary, target);
}

}  // namespace tavimo::settings
