// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/direct_candidates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>

#include "fake_turn_server.hpp"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
using testing::addr;
using testing::Bytes;
using testing::FakeTurnServer;
using testing::Script;

// A peer under preparation and a network that answer from a script; names are IP literals.
struct ScriptedPort final : DirectCandidatePort {
  // Every socket index the gathering code passes in refers to this list, so it has to be set
  // before gather runs.
  std::vector<SocketAddress> sockets;
  // Keyed by server; a server without an entry behaves as one that never answers.
  std::map<SocketAddress, std::expected<SocketAddress, StunError>> stun_answers;
  FakeTurnServer turn_server;
  Script turn_script;
  std::vector<rtc::ice::Candidate> candidates;
  std::optional<TurnClient> kept;
  // Recorded in call order, so tests can check both what was asked and what wasn't.
  std::vector<std::string> asked;  // "stun <server> from <socket>", "turn <server> from <socket>"

  std::vector<SocketAddress> local_addrs() const override { return sockets; }
  // Yields nothing when the host isn't an IP literal or belongs to the other family, so an IPv6
  // server is never resolved for a caller that wants IPv4.
  asio::awaitable<std::optional<SocketAddress>> resolve(const HostPort& where, bool want_ipv4) override {
    auto ip = rtc::IpAddress::parse(where.host);
    if (!ip || ip->is_v4() != want_ipv4) co_return std::nullopt;
    co_return SocketAddress{*ip, where.port};
  }
  asio::awaitable<std::expected<SocketAddress, StunError>> binding(std::size_t socket, SocketAddress server) override {
    // Noted before the answer is looked up, so requests that fail are listed too.
    asked.push_back("stun " + server.to_string() + " from " + sockets[socket].to_string());
    auto it = stun_answers.find(server);
    if (it == stun_answers.end()) co_return std::unexpected(StunError::no_response(server));
    co_return it->second;
  }
  asio::awaitable<std::expected<SocketAddress, AllocationFailure>> allocate(std::size_t socket,
                                                                            TurnAllocation& allocation) override {
    asked.push_back("turn " + allocation.client().server().to_string() + " from " + sockets[socket].to_string());
    // Plays the allocation against turn_script and hands back its result, without any socket or
    // timer of its own.
    co_return testing::drive(allocation, allocation.client().server(), turn_script).result;
  }
  std::expected<void, std::string> add_local_candidate(const rtc::ice::Candidate& candidate) override {
    candidates.push_back(candidate);
    return {};
  }
  // Takes over the client; the optional stays empty as long as no allocation is handed on.
  void keep_turn_client(TurnClient client) override { kept = std::move(client); }

  // Runs the coroutine to its end on a private io_context and returns its lines. Because run
  // blocks, the port, the servers and the local vector captured by reference all outlive the
  // coroutine.
  std::vector<std::string> gather(const std::vector<protocol::IceServer>& servers, DirectRelayMode mode,
                                  bool no_relay_switch) {
    asio::io_context io;
    std::vector<std::string> lines;
    asio::co_spawn(io, gather_direct_candidates(*this, servers, mode, no_relay_switch),
                   [&](std::exception_ptr e, std::vector<std::string> out) {
                     // Rethrown inside the handler, an exception leaves through io.run() and fails
                     // the calling test instead of getting lost.
                     if (e) std::rethrow_exception(e);
                     lines = std::move(out);
                   });
    io.run();
    return lines;
  }
  // Each kind is followed by a space, the last one included, hence expectations such as "srflx
  // relay ".
  std::string kinds() const {
    std::string out;
    for (const auto& c : candidates) out += std::string(rtc::ice::to_string(c.kind)) + " ";
    return out;
  }
};

class DirectCandidatesTest : public ::testing::Test {
protected:
  const SocketAddress stun_server = addr("192.0.2.30:3478");
  const SocketAddress turn_at = addr("192.0.2.10:3478");
  // The first URL has no port, and the requests show 3478 being filled in. The first entry offers
  // STUN in both families, the second TURN with the credentials it needs.
  const std::vector<protocol::IceServer> servers = {
      {{"stun:192.0.2.30", "stun:[2001:db8::30]:3478"}, std::nullopt, std::nullopt},
      {{"turn:192.0.2.10:3478?transport=udp"}, "u", "p"},
  };
  ScriptedPort port;

  void SetUp() override {
    port.sockets = {addr("10.0.0.5:5000")};
    // Differs from the socket's own address, so the answer is worth a server reflexive candidate.
    port.stun_answers[stun_server] = addr("203.0.113.9:7000");
    // Request 0 is refused as unauthorized and the later ones succeed, so the client has to repeat
    // its request with credentials.
    port.turn_script = [this](int n, const Bytes& request) {
      return std::vector<Bytes>{n == 0 ? port.turn_server.unauthorized(request) : port.turn_server.success(request)};
    };
  }
};

TEST_F(DirectCandidatesTest, AnyGathersServerReflexiveAndRelay) {
  auto lines = port.gather(servers, DirectRelayMode::Any, false);
  // Only the relay produces a line; a STUN answer that works adds its candidate silently.
  EXPECT_EQ(lines, (std::vector<std::string>{"candidato de relay 198.51.100.1:50000 (turn 192.0.2.10:3478)"}));
  EXPECT_EQ(port.kinds(), "srflx relay ");
  // The reflexive candidate has to name the local socket it was discovered from.
  EXPECT_EQ(port.candidates[0].related, port.sockets[0]);
  EXPECT_EQ(port.candidates[1].address, port.turn_server.relayed);
  ASSERT_TRUE(port.kept);
  EXPECT_EQ(port.kept->relayed(), port.turn_server.relayed) << "the peer refreshes and releases it from now on";
}

TEST_F(DirectCandidatesTest, NoRelayStopsAfterStun) {
  auto lines = port.gather(servers, DirectRelayMode::NoRelay, true);
  EXPECT_EQ(lines, (std::vector<std::string>{"sem relay (TAVIMO_TEST_P2P_NO_RELAY): só candidatos diretos, meus e do outro lado"}));
  EXPECT_EQ(port.kinds(), "srflx ");
  // The complete list of requests, which shows that the TURN server wasn't contacted at all.
  EXPECT_EQ(port.asked, (std::vector<std::string>{"stun 192.0.2.30:3478 from 10.0.0.5:5000"}));
}

TEST_F(DirectCandidatesTest, RelayOnlySkipsStunAndNamesTheIgnoredSwitch) {
  // The mode wins over the switch: the relay is still gathered, and a line says that the switch
  // was ignored.
  auto lines = port.gather(servers, DirectRelayMode::RelayOnly, true);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "TAVIMO_TEST_P2P_NO_RELAY ignorado: esta conexão direta usa só o relay",
                       "candidato de relay 198.51.100.1:50000 (turn 192.0.2.10:3478)"}));
  EXPECT_EQ(port.kinds(), "relay ");

  // A fresh port with no scripted answers, so nothing from the first run can leak into these
  // checks.
  ScriptedPort nothing;
  nothing.sockets = port.sockets;
  EXPECT_TRUE(nothing.gather({servers[0]}, DirectRelayMode::RelayOnly, false).empty()) << "no TURN server: no line";
  EXPECT_TRUE(nothing.candidates.empty());
}

TEST_F(DirectCandidatesTest, FailuresBecomeLines) {
  const std::string turn = "turn 192.0.2.10:3478 falhou: ";
  // Gives every stale answer a nonce not seen before (n1, n2 and so on), so the client can't stop
  // by noticing a repeat and has to limit its attempts.
  int nonce = 0;
  const struct {
    const char* what;
    Script script;
    std::string line;
  } cases[] = {
      {"a server that keeps asking",
       [&](int n, const Bytes& request) {
         return std::vector<Bytes>{n == 0 ? port.turn_server.unauthorized(request)
                                          : port.turn_server.stale_nonce(request, "n" + std::to_string(++nonce))};
       },
       turn + "turn: 192.0.2.10:3478 keeps asking for credentials"},
      {"a server that always answers 401",
       [&](int, const Bytes& request) { return std::vector<Bytes>{port.turn_server.unauthorized(request)}; },
       turn + "turn: credentials refused"},
      {"a silent server", [](int, const Bytes&) { return std::vector<Bytes>{}; },
       turn + "turn: no response from 192.0.2.10:3478"},
  };
  for (const auto& c : cases) {
    // A new port per case keeps candidates and the kept client from carrying over to the next one.
    ScriptedPort p;
    p.sockets = port.sockets;
    p.turn_script = c.script;
    // No STUN answer either.
    auto lines = p.gather(servers, DirectRelayMode::Any, false);
    // The STUN failure comes first and doesn't prevent the TURN attempt, so each case yields
    // exactly two lines.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "stun 192.0.2.30:3478 falhou: rtc: stun: no response from 192.0.2.30:3478", c.line}))
        << c.what;
    EXPECT_TRUE(p.candidates.empty()) << c.what;
    // A failed allocation must not leave a client behind for the peer to refresh.
    EXPECT_FALSE(p.kept) << c.what;
  }
}

TEST_F(DirectCandidatesTest, EachSocketAsksTheFirstStunServerOfItsFamily) {
  port.sockets = {addr("10.0.0.5:5000"), addr("[2001:db8::5]:5001")};
  // The port differs (6000 against 5001), yet the IP alone decides that no candidate is added.
  port.stun_answers[addr("[2001:db8::30]:3478")] = addr("[2001:db8::5]:6000");  // its own IP: nothing to add
  auto lines = port.gather(servers, DirectRelayMode::NoRelay, false);
  // One request per socket, each to the server of its own family and in the order of the sockets.
  EXPECT_EQ(port.asked, (std::vector<std::string>{"stun 192.0.2.30:3478 from 10.0.0.5:5000",
                                                  "stun [2001:db8::30]:3478 from [2001:db8::5]:5001"}));
  EXPECT_EQ(port.kinds(), "srflx ");
  // The IPv6 answer that added nothing isn't reported as a failure.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DirectCandidatesTest, RelayNeedsAnIpv4Socket) {
  port.sockets = {addr("[2001:db8::5]:5001")};
  auto lines = port.gather({servers[1]}, DirectRelayMode::Any, false);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "turn 192.0.2.10:3478 falhou: turn 192.0.2.10:3478 is not the ip family of any socket"}));
  // The family is checked before any request is made, so the failure line comes without a single
  // call to the server.
  EXPECT_TRUE(port.asked.empty());
  EXPECT_TRUE(port.candidates.empty());
}

}  // namespace
}  // namespace tavimo::client
