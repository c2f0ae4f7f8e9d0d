/*
 * Lets one copy per user run by means of a Unix domain socket, and builds invitation links.
 * Whoever manages to bind the socket becomes the primary copy and starts a thread that takes one
 * line per connection and puts it in the inbox. A later start finds the address in use, connects
 * instead, sends its link or "show", and reads the reply to learn whether it was refused. Both
 * ends check that the other process has the same user and apply the same line limit.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;

namespace {

// Counts the bytes before the line feed: 8192 bytes plus the line feed pass, while an 8193rd other
// byte is refused. The number also appears in the kLinkTooLong text, so the two must change
// together.
constexpr std::size_t kMaxLine = 8192;
// Limits the whole line and not each read.
constexpr int kLineTimeoutMs = 2000;

// Must be called right after the failing call, before another one can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

using Fd = platform::UniqueFd;

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Equality is refused too, since the terminating zero needs a place: with the 108 bytes of
  // Linux, a path of 107 bytes fits and one of 108 does not.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Kept apart because only an overlong line gets a refusal as its answer; after any other failure
// the connection is just closed.
enum class LineStop { TooLong, Failed };

// Reads one line (up to the first line feed, or the end) within the length and time limits.
std::expected<std::string, LineStop> read_line(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
  char buf[512];
  while (true) {
    // Recomputed on every turn against a fixed deadline, so a sender that trickles single bytes
    // cannot extend the wait. After 1500 ms, the next poll waits at most 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(LineStop::Failed);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(LineStop::Failed);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LineStop::Failed);
    // The peer closed its side: what has arrived counts as the line, even if it is empty.
    if (n == 0) return line;
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      // The line feed stays in the result, so callers trim it. Bytes behind it in the same buffer
      // are dropped.
      if (buf[i] == '\n') return line;
      if (line.size() > kMaxLine) return std::unexpected(LineStop::TooLong);
    }
  }
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process; the remaining text is then given up
// silently.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Asks the kernel for the peer's user id, so nothing the peer sends can influence it. If the query
// fails, the peer counts as a different user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void serve_one(int fd, LinkInbox& inbox) {
  if (!same_user(fd)) {
    core::log::warn("single instance: connection from another user refused");
    return;
  }
  auto line = read_line(fd);
  if (!line && line.error() == LineStop::TooLong) {
    // The sender must not think its link arrived.
    write_all(fd, std::string(kLinkRefusedReply) + kLinkTooLong + "\n");
    return;
  }
  if (!line) return;
  // Repaired before trimming and delivery, so the inbox receives valid UTF-8 whatever bytes came
  // in.
  if (!core::is_valid_utf8(*line)) *line = core::to_valid_utf8(*line);
  std::string_view text = core::trim_white_space(*line);
  // Delivery comes before the "ok", so that reply means the text is already in the inbox. A blank
  // line is answered the same way but delivers nothing.
  if (!text.empty()) inbox.deliver(std::string(text));
  write_all(fd, "ok\n");
}

// Takes ownership of the listening descriptor and closes it on return. The 200 ms poll bounds how
// long an idle loop takes to notice a stop request. Connections are served one after another, so a
// slow sender can hold up the next one for the length of the line timeout.
void link_listener_loop(int listener, const std::shared_ptr<LinkInbox>& inbox, std::stop_token stop) {
  Fd owned(listener);
  while (!stop.stop_requested()) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Fd c(conn);
    serve_one(conn, *inbox);
  }
}

// On failure the result is the errno value, copied before the Fd destructor closes the socket and
// could change it. On success release() hands the descriptor to the caller, who must close it.
std::expected<int, int> try_listen(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  Fd s(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  ::chmod(addr.sun_path, 0600);
  if (::listen(fd, 8) != 0) return std::unexpected(errno);
  return s.release();
}

std::expected<int, int> try_connect(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  Fd s(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  return s.release();
}

}  // namespace

std::string single_instance_name(const std::optional<std::string>& xdg_runtime_dir) {
  if (!xdg_runtime_dir || xdg_runtime_dir->empty() || !core::is_valid_utf8(*xdg_runtime_dir)) return "tavimo-app.sock";
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes must be unsigned: a signed char above 127 would be sign-extended and alter the high
  // bits of the hash. The multiplication is meant to wrap at 64 bits.
  for (unsigned char c : *xdg_runtime_dir) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("tavimo-app.sock.{:016x}", h);
}

std::string single_instance_name() {
  // Computed on the first call, so later changes to the environment variable do not move the
  // socket name within this process.
  static const std::string name = single_instance_name(core::env_value("XDG_RUNTIME_DIR"));
  return name;
}

fs::path single_instance_path() { return platform::runtime_dir() / single_instance_name(); }

std::expected<SingleInstance, std::string> acquire_single_instance(const std::optional<std::string>& link,
                                                                   std::shared_ptr<LinkInbox> inbox,
                                                                   const fs::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  auto listener = try_listen(*addr);
  // Only an address in use suggests a running copy; any other error goes straight to the "listen"
  // message below.
  if (!listener && listener.error() == EADDRINUSE) {
    auto conn = try_connect(*addr);
    if (!conn && conn.error() == ECONNREFUSED) {
      // A socket file left by a copy that ended without removing it: nobody listens, take it over.
      struct stat st;
      // lstat does not follow symbolic links, so a link at this path does not pass as a socket.
      if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) {
        ::unlink(socket_path.c_str());
        listener = try_listen(*addr);
      }
    } else if (conn) {
      Fd c(*conn);
      if (!same_user(c.fd)) return std::unexpected("the running copy belongs to another user");
      std::string line = (link ? *link : std::string("show")) + "\n";
      // The extra 1 is the line feed. Checking here gives the same reason the listener would send,
      // without sending anything.
      if (line.size() > kMaxLine + 1) return NotDelivered{kLinkTooLong};
      ssize_t n = ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(line.size())) return std::unexpected("write: " + errno_text());
      // Only a refusal counts: no reply, or any other one, is a hand-off as before.
      auto reply = read_line(c.fd);
      if (reply && reply->starts_with(kLinkRefusedReply)) {
        // The reply comes from another process, so it is repaired, trimmed and made printable
        // before it serves as a reason.
        std::string reason = core::printable_text(core::trim_white_space(
            core::to_valid_utf8(std::string_view(*reply).substr(std::strlen(kLinkRefusedReply)))));
        return NotDelivered{reason};
      }
      return HandedOver{};
    }
  }
  // Also reached when the address is in use but connecting failed, or when the leftover socket
  // could not be replaced.
  if (!listener) return std::unexpected(std::string("listen: ") + std::strerror(listener.error()));
  try {
    // The descriptor is passed as a plain number; link_listener_loop becomes its owner once the
    // thread runs. The captured shared pointer keeps the inbox alive as long as the thread needs
    // it.
    core::WorkerThread thread("deeplink", [fd = *listener, inbox](std::stop_token stop) {
      link_listener_loop(fd, inbox, stop);
    });
    return Primary{std::move(thread)};
  } catch (const std::system_error& e) {
    ::close(*listener);
    return std::unexpected(std::string("thread: ") + e.what());
  }
}

std::expected<SingleInstance, std::string> acquire_single_instance(const std::optional<std::string>& link,
                                                                   std::shared_ptr<LinkInbox> inbox) {
  return acquire_single_instance(link, std::move(inbox), single_instance_path());
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index: byte 0xC3 becomes "%C3". Text in
  // UTF-8 is encoded byte by byte, which turns "é" into "%C3%A9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string build_invite_link(std::string_view server, std::string_view room, const std::optional<std::string>& token) {
  std::string_view scheme, rest = server;
  bool has_scheme = false;
  if (auto p = server.find("://"); p != std::string_view::npos) {
    scheme = server.substr(0, p);
    rest = server.substr(p + 3);
    has_scheme = true;
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string prefixed(rest);
  if (has_scheme && (scheme == "ws" || scheme == "http")) prefixed = "ws://" + prefixed;
  std::string link = "tavimo://join?server=" + percent_encode(prefixed) + "&room=" + percent_encode(room);
  // An empty token is treated like none, so the link never carries a bare "&token=".
  if (token && !token->empty()) link += "&token=" + percent_encode(*token);
  return link;
}

}  // namespace tavimo::app
