/*
 * Serves one client at a time from a single thread: it reads an 8-byte header and a JSON body,
 * records what matters and writes a reply. Tests observe it through counters and through copies
 * taken under a mutex, and steer it with atomic flags. The thread starts only if binding,
 * listening and creating the pipe all worked, so check ok() before relying on it.
 */
#pragma once
// A stand-in for the Discord client's IPC socket: answers the handshake and every SET_ACTIVITY, and
// records what it was sent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/discord_ipc.hpp"

namespace tavimo::test {

class FakeDiscord {
public:
  explicit FakeDiscord(const std::filesystem::path& socket_path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 4) == 0;
    ok_ = ok_ && ::pipe(wake_) == 0;
    // Default member initialisers have run before the constructor body, so the thread may use
    // members declared after thread_.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeDiscord() {
    if (thread_.joinable()) {
      // The byte is never read back, so the pipe stays readable: it ends the client loop first and
      // then the accept loop.
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
      // Joined before the descriptors are closed, so the thread never polls a closed one.
      thread_.join();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  bool ok() const { return ok_; }

  // SET_ACTIVITY requests in arrival order, over every connection.
  std::vector<nlohmann::json> activities() const {
    std::lock_guard lock(mutex_);
    return activities_;
  }
  int connections() const { return connections_.load(); }
  int closed_connections() const { return closed_.load(); }
  std::string client_id() const {
    std::lock_guard lock(mutex_);
    return client_id_;
  }
  // Only the reply changes, from a null evt to ERROR; the request is still recorded.
  void set_refuse(bool refuse) { refuse_ = refuse; }
  // Closes the current connection from this side.
  void drop_client() { drop_ = true; }

  // Waits (in real time, bounded) until `pred` holds.
  template <class Pred>
  bool wait_for(Pred pred) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  // Shutdown is checked before data, and data before a drop. The 5 ms timeout is needed because
  // drop_ is a plain flag that cannot wake poll. A drop never applies to the listening socket, so
  // the next client can still connect.
  bool wait_readable(int fd) {
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(p, 2, 5);
      if (p[1].revents) return false;
      if (r > 0 && p[0].revents) return true;
      if (drop_ && fd != listen_fd_) return false;
    }
  }
  // A stream socket may deliver a frame in pieces, so this loops until len bytes are in. It
  // returns false on shutdown, a drop, end of stream or a read error.
  bool read_exact(int fd, char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      if (!wait_readable(fd)) return false;
      ssize_t n = ::read(fd, buf + got, len - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  void reply(int fd, const nlohmann::json& j) {
    // Sent with MSG_NOSIGNAL, so a client that has already left causes a failed send instead of a
    // SIGPIPE that would end the test process.
    std::string frame = platform::encode_ipc_frame(1, j.dump());
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  void serve() {
    while (wait_readable(listen_fd_)) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      // A drop requested for an earlier connection must not close this one.
      drop_ = false;
      while (true) {
        char header[8];
        if (!read_exact(fd, header, 8)) break;
        std::uint32_t op, len;
        std::memcpy(&op, header, 4);
        std::memcpy(&len, header + 4, 4);
        std::string body(len, '\0');
        if (!read_exact(fd, body.data(), len)) break;
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (op == 0) {
          {
            std::lock_guard lock(mutex_);
            client_id_ = j.value("client_id", "");
          }
          reply(fd, {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}});
        } else if (op == 1) {
          {
            std::lock_guard lock(mutex_);
            // Stored before the reply goes out, so a client that has its answer can count on the
            // request being in activities().
            activities_.push_back(j);
          }
          nlohmann::json answer = {{"cmd", "SET_ACTIVITY"}, {"nonce", j.value("nonce", "")}, {"data", nullptr}};
          answer["evt"] = refuse_ ? nlohmann::json("ERROR") : nlohmann::json(nullptr);
          reply(fd, answer);
        } else {
          break;
        }
      }
      ::close(fd);
      ++closed_;
    }
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> activities_;
  std::string client_id_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> drop_{false};
};

}  // namespace tavimo::test
