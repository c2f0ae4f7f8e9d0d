/*
 * Fetches an update artifact into a private folder and starts an installer. The download streams
 * into a ".part" file while hashing and counting the same bytes, and takes its final name only
 * after size and SHA-256 match, so that name never holds a half-written download. The receive
 * callback and the code after it share the descriptor, the byte count and the first failure, which
 * decides the result. Launching is a separate step that builds a time-stamped log path and spawns
 * the installer with it.
 */
#include "app/update/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/utc_stamp.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/spawn.hpp"

namespace tavimo::update {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Creates the folder 0700 when missing; refuses a symlink, another user's folder or one open to others.
std::expected<void, UpdateError> prepare_folder(const fs::path& dir) {
  std::error_code ec;
  // The error is ignored because a missing parent makes the mkdir below fail and report it.
  fs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted here and judged by the checks that follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(UpdateError::io(errno_text(errno)));
  struct stat st;
  // lstat looks at the entry itself, so a symlink shows up as one instead of as its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(UpdateError::io(errno_text(errno)));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return std::unexpected(UpdateError::io("not a folder: " + dir.string()));
  if (st.st_uid != ::getuid()) return std::unexpected(UpdateError::io("folder of another user: " + dir.string()));
  // A folder with bits for group or others is narrowed, and refused only if that fails: 0755 & 077
  // is 055, so it becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(UpdateError::io(errno_text(errno)));
  return {};
}

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so byte 0xAF becomes "af" and a digest of 32 bytes gives 64 characters.
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 0xF]);
  }
  return out;
}

bool same_digest(const std::string& ours, std::string_view theirs) {
  theirs = core::trim_white_space(theirs);
  if (theirs.size() != ours.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    char c = theirs[i];
    // Only the expected digest is folded to lower case, since hex() writes nothing else; "AB"
    // therefore matches "ab".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ours[i]) return false;
  }
  return true;
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::expected<fs::path, UpdateError> download_artifact(const HttpClient& client, const Artifact& artifact,
                                                       const fs::path& updates_dir, const Progress& progress,
                                                       std::chrono::seconds limit) {
  if (auto r = prepare_folder(updates_dir); !r) return std::unexpected(r.error());
  fs::path final_path = updates_dir / kInstallerName;
  fs::path part = final_path;
  part += ".part";
  // A leftover (or planted) ".part" goes now, also when this download fails before its first byte.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(UpdateError::io(errno_text(errno)));

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(UpdateError::io("sha256 indisponível"));

  // -1 means no file was created yet, which both the callback and the cleanup rely on.
  int fd = -1;
  std::uint64_t count = 0;
  std::optional<UpdateError> failure;
  auto open_part = [&]() -> bool {
    // Created afresh: one planted since the removal above is neither followed nor reused.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = UpdateError::io(errno_text(errno));
      return false;
    }
    return true;
  };

  auto got = client.get(artifact.url, limit, [&](std::span<const char> piece) {
    // The file is created with the first piece, so a request that fails before any body leaves
    // none behind.
    if (fd < 0 && !open_part()) return false;
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    std::size_t off = 0;
    // write may take fewer bytes than offered, so the loop goes on from the offset; an interrupted
    // call is retried with the offset unchanged.
    while (off < piece.size()) {
      ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = UpdateError::io(n < 0 ? errno_text(errno) : std::string("write accepted no bytes"));
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    count += piece.size();
    // Checked per piece, so an oversized body stops early: with a size of 100, two pieces of 60
    // fail at 120, before progress could report more than the total.
    if (count > artifact.size) {
      failure = UpdateError::size_mismatch(count, artifact.size);
      return false;
    }
    if (progress) progress(count, artifact.size);
    return true;
  });
  // A reason set in the callback is kept, as it says more than the client's error for the aborted
  // transfer.
  if (!got && !failure) failure = UpdateError::http(got.error());
  // An empty body still makes a file, so a 0-byte artifact verifies like any other.
  if (!failure && fd < 0) open_part();
  // The data is flushed before the rename, so after a crash the final name does not point at
  // contents that were never stored.
  if (!failure && ::fsync(fd) != 0) failure = UpdateError::io(errno_text(errno));
  // Excess was caught while receiving; this catches a body that ended short.
  if (!failure && count != artifact.size) failure = UpdateError::size_mismatch(count, artifact.size);
  if (!failure) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    if (!same_digest(hex(digest, len), artifact.sha256)) failure = UpdateError::digest_mismatch();
  }
  // Executable only once verified.
  if (!failure && ::fchmod(fd, 0700) != 0) failure = UpdateError::io(errno_text(errno));
  if (fd >= 0) ::close(fd);
  if (failure) {
    // Removed only if this call created it; when the exclusive open failed, the entry at that path
    // belongs to someone else.
    if (fd >= 0) ::unlink(part.c_str());
    return std::unexpected(*failure);
  }
  // Both names are in one folder, so the rename replaces an earlier installer in a single step.
  if (::rename(part.c_str(), final_path.c_str()) != 0) return std::unexpected(UpdateError::io(errno_text(errno)));
  // Flushing the folder makes the rename itself durable. It is best effort: a failure here does
  // not undo a finished download.
  int dfd = ::open(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return final_path;
}

std::vector<std::string> installer_arguments(const fs::path& log_path) {
  // The log path is joined to its switch, so the two form one argument.
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL", "/RELAUNCH=1", "/LOG=" + log_path.string()};
}

std::expected<void, std::string> launch_installer(const fs::path& installer) {
  fs::path logs = platform::log_dir();
  std::error_code ec;
  // A log folder that cannot be created does not stop the launch.
  fs::create_directories(logs, ec);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  core::system_clock().wall_now().time_since_epoch())
                  .count();
  fs::path log_path = logs / ("update-" + core::format_utc_stamp(secs) + ".log");
  core::log::info("iniciando o instalador da atualização", {{"installer", installer.string()}, {"log", log_path.string()}});

  auto started = platform::spawn_in_session(installer, installer_arguments(log_path));
  // Only a failed spawn is reported; the installer's own outcome is not known here.
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace tavimo::update
