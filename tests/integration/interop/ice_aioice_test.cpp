// Our ICE agent against aioice (an independent implementation) on loopback, in both roles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ice_process.hpp"
#include "rtc/ice/agent.hpp"
#include "tests/support/component.hpp"

namespace tavimo::rtc::ice {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::python_has;

// Non-blocking IPv4 socket on loopback that carries the agent's traffic. The agent opens no socket
// in this test: the loop sends what the agent queues through here and hands back what arrives.
struct UdpSocket {
  int fd = -1;
  SocketAddress local;
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one. Only getsockname
    // afterwards knows which, and local has to hold the real port because it becomes our host
    // candidate.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local = {IpAddress::v4(127, 0, 0, 1), ntohs(a.sin_port)};
  }
  ~UdpSocket() { close(fd); }
  void send_to(const SocketAddress& to, std::span<const std::uint8_t> bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Copies four bytes, so only IPv4 destinations work. They go over unchanged, as both sides
    // hold the address in network order, while the port needs htons.
    std::memcpy(&a.sin_addr, to.ip.bytes.data(), 4);
    a.sin_port = htons(to.port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::pair<SocketAddress, std::vector<std::uint8_t>>> receive() const {
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    auto n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    // An empty queue also gives a negative result, since the socket never blocks. That is how the
    // caller's drain loop ends; an empty datagram gives n == 0 and is still returned.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    SocketAddress from;
    std::memcpy(from.ip.bytes.data(), &a.sin_addr, 4);
    from.port = ntohs(a.sin_port);
    return std::make_pair(from, std::move(buf));
  }
};

class IceWithAioice : public ::testing::TestWithParam<bool> {};

// Swaps credentials and candidates with the peer over its pipes, drives the agent by hand until
// both sides connect, then sends "hello" over the chosen route and expects "pong" back.
TEST_P(IceWithAioice, ReachesConnected) {
  TAVIMO_REQUIRE_COMPONENT(python_has("aioice"), "/usr/bin/python3 with aioice (python3-aiortc)");
  const bool we_control = GetParam();
  // ICE wants exactly one controlling side, so the peer is told the opposite of our own role.
  ChildProcess peer({"/usr/bin/python3", std::string(TAVIMO_INTEROP_PEERS_DIR) + "/ice_aioice_peer.py",
                     we_control ? "controlled" : "controlling"});
  ASSERT_TRUE(peer.started());

  UdpSocket sock;
  IceAgentConfig config;
  config.controlling = we_control;
  IceAgent agent(config, core::Instant(std::chrono::steady_clock::now()));
  ASSERT_TRUE(agent.add_local_candidate(*Candidate::host(sock.local, "udp")));

  Credentials remote;
  std::vector<Candidate> candidates;
  // The peer describes itself in "key value" lines up to "done". A failed assertion leaves the
  // test, and the ChildProcess destructor then ends the peer.
  while (true) {
    auto line = peer.read_line(10s);
    ASSERT_TRUE(line) << "aioice did not describe itself";
    if (*line == "done") break;
    // Only the first space splits, so a candidate keeps the spaces inside it: "cand a b c" gives
    // key "cand" and value "a b c".
    auto sp = line->find(' ');
    auto key = line->substr(0, sp), value = line->substr(sp + 1);
    if (key == "ufrag") remote.ufrag = value;
    else if (key == "pwd") remote.pwd = value;
    else if (key == "cand") {
      auto c = Candidate::parse(value);
      ASSERT_TRUE(c) << value << ": " << c.error();
      candidates.push_back(*c);
    }
  }
  auto now = [] { return core::Instant(std::chrono::steady_clock::now()); };
  agent.set_remote_credentials(remote);
  for (const auto& c : candidates) ASSERT_TRUE(agent.add_remote_candidate(c, now()));
  agent.end_of_remote_candidates();
  std::string mine = "ufrag " + agent.local_credentials().ufrag + "\npwd " + agent.local_credentials().pwd + "\n";
  for (const auto& c : agent.local_candidates()) mine += "cand " + c.to_sdp_string() + "\n";
  // Our side goes out in the same line format, closed by the same "done".
  peer.write(mine + "done\n");

  bool peer_connected = false, sent_hello = false, got_pong = false;
  std::string peer_received;
  auto deadline = now() + 30s;
  while (now() < deadline && !(got_pong && peer_connected)) {
    // Timers run before the transmit queue is drained, so what they queue leaves in the same
    // round. Replies to datagrams handled at the end of a round leave at the start of the next,
    // before any waiting.
    agent.handle_timeout(now());
    while (auto t = agent.poll_transmit()) {
      ASSERT_EQ(t->source, sock.local);
      sock.send_to(t->destination, t->bytes);
    }
    // UDP does not resend a lost datagram and this one is sent once, so it waits until both ends
    // report being connected.
    if (agent.state() == IceState::Connected && peer_connected && !sent_hello) {
      auto route = agent.selected_route();
      ASSERT_TRUE(route);
      std::string hello = "hello";
      sock.send_to(route->second, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
      sent_hello = true;
    }
    auto timeout = agent.poll_timeout();
    auto wait = timeout ? std::chrono::duration_cast<std::chrono::milliseconds>(*timeout - now()) : 50ms;
    // Keeps the wait between 1 and 50 ms: a timer 200 ms away gives 50, one overdue by 3 ms gives
    // 1. Without the lower bound a negative value would make poll wait with no time limit.
    wait = std::clamp(wait, 1ms, 50ms);
    // The peer's stdout is watched too, so its "connected" line wakes the loop as a datagram does.
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(wait.count()));
    while (auto d = sock.receive()) {
      // ICE and application data share the socket. What the agent does not accept is application
      // data, and only an exact "pong" counts.
      if (agent.accepts(d->first, sock.local, d->second)) {
        agent.handle_datagram(now(), d->first, sock.local, d->second);
      } else if (std::string(d->second.begin(), d->second.end()) == "pong") {
        got_pong = true;
      }
    }
    peer.pump();
    while (auto line = peer.next_line()) {
      if (*line == "connected") peer_connected = true;
      if (line->starts_with("recv ")) peer_received = line->substr(5);
    }
  }
  EXPECT_EQ(agent.state(), IceState::Connected);
  EXPECT_TRUE(peer_connected);
  // ICE can switch roles to settle a conflict, so this checks that ours stayed as configured.
  EXPECT_EQ(agent.controlling(), we_control);
  EXPECT_EQ(peer_received, "hello");
  EXPECT_TRUE(got_pong);
  peer.write("bye\n");
  peer.close_stdin();
  // Blocks until the peer exits, which is why it is first told "bye" and given end of input.
  EXPECT_EQ(peer.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothRoles, IceWithAioice, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeControl" : "AioiceControls"; });

}  // namespace
}  // namespace tavimo::rtc::ice
