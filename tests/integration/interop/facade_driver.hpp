#pragma once
// Drives one facade over a real UDP socket on 127.0.0.1 against a peer process that speaks the line
// protocol of peers/facade_aiortc.py.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ice_process.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::testing {

struct LoopbackSocket {
  int fd = -1;
  rtc::SocketAddress local;
  LoopbackSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local = {rtc::IpAddress::v4(127, 0, 0, 1), ntohs(a.sin_port)};
  }
  ~LoopbackSocket() { close(fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  void send_to(const rtc::SocketAddress& to, std::span<const std::uint8_t> bytes) const {
    if (!to.ip.is_v4()) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, to.ip.bytes.data(), 4);
    a.sin_port = htons(to.port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::pair<rtc::SocketAddress, std::vector<std::uint8_t>>> receive() const {
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    auto n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    rtc::SocketAddress from;
    std::memcpy(from.ip.bytes.data(), &a.sin_addr, 4);
    from.port = ntohs(a.sin_port);
    return std::make_pair(from, std::move(buf));
  }
};

inline core::Instant real_now() { return core::Instant(std::chrono::steady_clock::now()); }

inline void send_sdp(ChildProcess& peer, const std::string& sdp) {
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    auto line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += "sdp " + line + "\n";
    start = end + 1;
  }
  peer.write(out + "sdp-end\n");
}

// The peer's description, or nothing when it does not print one in time.
inline std::optional<std::string> read_sdp(ChildProcess& peer, std::chrono::milliseconds timeout) {
  std::string sdp;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto line = peer.read_line(std::max(left, std::chrono::milliseconds(1)));
    if (!line) return std::nullopt;
    if (*line == "sdp-end") return sdp;
    if (line->starts_with("sdp ")) sdp += line->substr(4) + "\r\n";
  }
}

// One facade on a loopback socket: every output is acted on, every datagram fed, lines of the peer
// handed to `on_line`, events to `on_event`; runs until `done` or the real-time limit.
struct FacadeDriver {
  FacadeDriver(rtc::Rtc& r, LoopbackSocket& s, ChildProcess& p) : rtc(r), sock(s), peer(p) {}
  rtc::Rtc& rtc;
  LoopbackSocket& sock;
  ChildProcess& peer;
  std::function<void(rtc::Event&)> on_event = [](rtc::Event&) {};
  std::function<void(const std::string&)> on_line = [](const std::string&) {};
  // Lets a test drop an outgoing datagram on purpose.
  std::function<bool(const rtc::Transmit&)> drop = [](const rtc::Transmit&) { return false; };
  // Lets a test lose a received datagram on purpose.
  std::function<bool(std::span<const std::uint8_t>)> drop_in = [](std::span<const std::uint8_t>) { return false; };
  // Runs once per round, after the inputs.
  std::function<void()> on_step = [] {};
  std::string error;

  // One round: outputs, then a wait of at most `max_wait` for a datagram or a line.
  void step(std::chrono::milliseconds max_wait = std::chrono::milliseconds(20)) {
    core::Instant timeout = real_now() + max_wait;
    while (true) {
      auto out = rtc.poll_output();
      if (!out) {
        error = out.error().message;
        return;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
        if (t->source != sock.local) error = "datagram from " + t->source.to_string();
        if (!drop(*t)) sock.send_to(t->destination, t->contents);
      } else if (auto* e = std::get_if<rtc::Event>(&*out)) {
        on_event(*e);
      } else {
        timeout = std::min(timeout, std::get<rtc::Timeout>(*out).at);
        break;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - real_now());
    wait = std::clamp(wait, std::chrono::milliseconds(0), max_wait);
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(wait.count()));
    while (auto d = sock.receive()) {
      if (drop_in(d->second)) continue;
      if (rtc.accepts(d->first, sock.local, d->second)) {
        if (auto r = rtc.handle_receive(real_now(), d->first, sock.local, d->second); !r) error = r.error().message;
      }
    }
    peer.pump();
    while (auto line = peer.next_line()) on_line(*line);
    if (real_now() >= timeout) {
      if (auto r = rtc.handle_timeout(real_now()); !r) error = r.error().message;
    }
    on_step();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = real_now() + limit;
    while (real_now() < end && error.empty()) {
      step();
      if (done()) return true;
    }
    return done();
  }
};

}  // namespace tavimo::testing
