// Preparing a direct peer over real sockets against a scripted STUN/TURN server on loopback.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "app/session/direct_preparation.hpp"
#include "client/peer/peer_config.hpp"
#include "client/udp_exchange.hpp"
#include "rtc/ice/candidate.hpp"
#include "tests/client/fake_turn_server.hpp"
#include "tests/support/addresses.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;
namespace stun = rtc::stun;
using client::DirectRelayMode;
using Result = std::expected<PreparedDirectPeer, SessionError>;

using tavimo::test::addr;
using tavimo::test::ip;

// Answers Binding requests with a fixed mapped address and Allocate requests like a TURN server with the
// long-term credentials u / p in realm r, or as told otherwise.
enum class Allocates : std::uint8_t {
  // An unsigned Allocate still gets a 401 first, and the signed repeat succeeds, so one grant
  // takes two requests.
  Grant,
  // Signed requests are turned down too.
  Always401,
  StaleNonce,  // 401 first, then 438 with a fresh nonce to every signed request
};
// Plays the STUN and TURN server on one UDP socket and counts the requests, so that a test can
// check how many rounds the preparation spent. The serve coroutine works on this object's members,
// so the object has to outlive the io.run call that drives it. Everything runs on the thread of
// that call, and the counters need no lock.
struct ScriptedServer {
  // Port 0 lets the system pick a free port. The address is then read back from the socket, which
  // works because socket is declared, and therefore built, before address.
  explicit ScriptedServer(asio::io_context& io)
      : socket(io, client::to_endpoint(addr("127.0.0.1:0"))), address(client::from_endpoint(socket.local_endpoint())) {
    turn.address = address;
  }
  std::string at() const { return address.to_string(); }

  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 1500> buf{};
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      // Closing the socket ends the pending receive with an error. This is the way out of the
      // loop, and without it io.run would not return.
      if (ec) co_return;
      const client::testing::Bytes request(buf.begin(), buf.begin() + n);
      auto m = stun::parse(request);
      // Datagrams that do not parse, and STUN messages that are not requests, get no answer.
      if (!m || m->cls() != stun::Class::Request) continue;
      client::testing::Bytes answer;
      if (m->method() == stun::method::kBinding) {
        ++bindings;
        stun::MessageBuilder b(stun::message_type(stun::method::kBinding, stun::Class::Success), m->transaction_id);
        b.add_address(stun::attr::kXorMappedAddress, mapped);
        answer = b.finish(std::span<const std::uint8_t>{}, true);
      } else if (m->method() == stun::method::kAllocate) {
        // The count includes the unsigned first request and the refused ones, not just successful
        // allocations.
        ++allocates;
        // The signature is tested before the stale-nonce case, so a StaleNonce server also opens
        // with a 401 and sends 438 only once the client signs.
        if (allocate_answers == Allocates::Always401 || !turn.signed_by_client(request))
          answer = turn.unauthorized(request);
        else if (allocate_answers == Allocates::StaleNonce)
          answer = turn.stale_nonce(request, "nonce-" + std::to_string(allocates));
        else
          answer = turn.success(request, 600);
      } else {
        continue;  // the release of a dropped peer
      }
      // A failed send comes back as a value that is ignored; the loop then goes on to the next
      // receive.
      co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::udp::socket socket;
  SocketAddress address;  // stays known after the socket closes
  client::testing::FakeTurnServer turn;
  // Differs from the loopback address of the socket, so the reflexive candidate cannot be mistaken
  // for the host one.
  SocketAddress mapped = addr("203.0.113.7:40000");
  Allocates allocate_answers = Allocates::Grant;
  int bindings = 0;
  int allocates = 0;
};

// Runs the preparation to its end; the server (when given) serves until then.
Result prepare(asio::io_context& io, ScriptedServer* server, std::vector<protocol::IceServer> ice_servers,
               DirectSwitches switches, std::optional<SocketAddress> server_addr = std::nullopt,
               IpAddress fallback = ip("127.0.0.1"), AddressProbes probes = {}) {
  // Stays empty until the coroutine finishes, which lets the check after io.run tell a missing
  // result from a failed preparation.
  std::optional<Result> out;
  if (server) asio::co_spawn(io, server->serve(), asio::detached);
  // The coroutine reaches its captures through this closure, so the closure is a named variable
  // that lives until io.run has returned. Calling a temporary lambda here would leave the captures
  // dangling after the first suspension.
  auto task = [&]() -> asio::awaitable<void> {
    out.emplace(co_await prepare_direct_peer(client::peer_config(true), client::PacingConfig{8'000'000, std::nullopt},
                                             server_addr, ice_servers, fallback, switches, probes));
    // Lets serve finish. The result is already stored, so nothing still needs the server's
    // answers.
    if (server) server->socket.close();
  };
  // Passes an exception on out of io.run, so that it fails the test instead of getting lost with
  // the coroutine.
  asio::co_spawn(io, task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  // Without a result the check above has already failed the test; the default error only gives the
  // caller something to return.
  return out ? std::move(*out) : Result(std::unexpected(SessionError{}));
}

// Keeps the order of local_candidates, so callers compare the order as well as the kinds. A text
// that does not parse fails the test and is skipped.
std::vector<rtc::ice::CandidateKind> kinds(const PreparedDirectPeer& prepared) {
  std::vector<rtc::ice::CandidateKind> out;
  for (const auto& text : prepared.local_candidates) {
    auto candidate = rtc::ice::Candidate::parse(text);
    EXPECT_TRUE(candidate) << text;
    if (candidate) out.push_back(candidate->kind);
  }
  return out;
}

// Probes that must not run.
AddressProbes no_probes() {
  // Each probe records a failure but still returns a valid "nothing found", so the preparation can
  // run on to its end.
  return {[] {
            ADD_FAILURE() << "IPv4 probe ran";
            return std::optional<IpAddress>{};
          },
          [] {
            ADD_FAILURE() << "IPv6 probe ran";
            return std::optional<IpAddress>{};
          },
          [](const SocketAddress&) -> std::expected<IpAddress, std::error_code> {
            ADD_FAILURE() << "the look-up toward the server ran";
            return std::unexpected(std::make_error_code(std::errc::network_unreachable));
          }};
}

TEST(DirectPreparation, CandidatesAndLinesPerRelayMode) {
  using K = rtc::ice::CandidateKind;
  struct Case {
    const char* what;
    DirectSwitches switches;
    Allocates allocate_answers;
    // A function and not a fixed list, because the expected lines contain the server's port, which
    // is known only at run time.
    std::vector<std::string> (*lines)(const std::string& at);
    std::vector<K> kinds;
    // Allocate counts include the first 401. A grant takes 2, and so does a refused login:
    // unsigned, then signed. A server with ever new nonces takes 4, the unsigned request and three
    // signed ones, before the client gives up. Bindings is 0 for RelayOnly, which does not ask for
    // a reflexive address.
    int bindings, allocates;
    bool relay;
  };
  const Case cases[] = {
      {"any", {DirectRelayMode::Any, false}, Allocates::Grant,
       [](const std::string& at) {
         return std::vector<std::string>{"candidato de relay 198.51.100.1:50000 (turn " + at + ")"};
       },
       {K::Host, K::ServerReflexive, K::Relayed}, 1, 2, true},
      {"no relay", {DirectRelayMode::NoRelay, true}, Allocates::Grant,
       [](const std::string&) {
         return std::vector<std::string>{
             "sem relay (TAVIMO_TEST_P2P_NO_RELAY): só candidatos diretos, meus e do outro lado"};
       },
       {K::Host, K::ServerReflexive}, 1, 0, false},
      {"relay only, the no-relay switch also on", {DirectRelayMode::RelayOnly, true}, Allocates::Grant,
       [](const std::string& at) {
         return std::vector<std::string>{"TAVIMO_TEST_P2P_NO_RELAY ignorado: esta conexão direta usa só o relay",
                                         "candidato de relay 198.51.100.1:50000 (turn " + at + ")"};
       },
       {K::Relayed}, 0, 2, true},
      // The second 401 of one allocation means the credentials are wrong; no more rounds are spent.
      {"a server that answers every Allocate with 401", {DirectRelayMode::Any, false}, Allocates::Always401,
       [](const std::string& at) {
         return std::vector<std::string>{"turn " + at + " falhou: turn: credentials refused"};
       },
       {K::Host, K::ServerReflexive}, 1, 2, false},
      {"a server that keeps asking for credentials", {DirectRelayMode::Any, false}, Allocates::StaleNonce,
       [](const std::string& at) {
         return std::vector<std::string>{"turn " + at + " falhou: turn: " + at + " keeps asking for credentials"};
       },
       {K::Host, K::ServerReflexive}, 1, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new context, as one whose run has ended would need a restart. It is
    // declared before the server, so the server's socket is destroyed first.
    asio::io_context io;
    ScriptedServer server(io);
    server.allocate_answers = c.allocate_answers;
    // Both turn URLs lead to the same server over UDP, the second through its last transport
    // parameter. The expected counts and the single result line show that the server is asked for
    // just one allocation.
    const std::vector<protocol::IceServer> ice_servers = {
        {{"stun:" + server.at()}, std::nullopt, std::nullopt},
        {{"turn:" + server.at(), "turn:" + server.at() + "?transport=tcp&transport=udp"}, "u", "p"},
    };
    // No server address is passed, so the socket goes to the fallback address and none of the
    // probes may run.
    auto prepared = prepare(io, &server, ice_servers, c.switches, std::nullopt, ip("127.0.0.1"), no_probes());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->lines, c.lines(server.at()));
    EXPECT_EQ(kinds(*prepared), c.kinds);
    EXPECT_EQ(server.bindings, c.bindings);
    EXPECT_EQ(server.allocates, c.allocates);
    EXPECT_EQ(prepared->relayed.has_value(), c.relay);
    // The TURN state in the peer and the relayed address must come and go together.
    EXPECT_EQ(prepared->peer.state().turn != nullptr, c.relay);
    if (c.relay) {
      EXPECT_EQ(prepared->relayed, server.turn.relayed);
    }
    EXPECT_TRUE(prepared->peer.state().pacer.has_value());

    // One socket on the fallback address, and every noted candidate in the peer's offer.
    const auto locals = prepared->peer.local_addrs();
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals[0].ip, ip("127.0.0.1"));
    EXPECT_NE(locals[0].port, 0);
    auto offer = prepared->peer.create_offer(rtc::Direction::SendOnly, false, {});
    ASSERT_TRUE(offer) << offer.error().to_string();
    // Candidate texts are stored without the "a=" that their line in the offer starts with.
    for (const auto& text : prepared->local_candidates) EXPECT_NE(offer->find("a=" + text), std::string::npos) << text;
  }
}

TEST(DirectPreparation, FatalErrors) {
  struct Case {
    const char* what;
    std::optional<SocketAddress> server_addr;
    IpAddress fallback;
    // What the look-up toward the server answers; the other two probes find nothing in both cases.
    std::expected<IpAddress, std::error_code> toward;
    std::string shown;
  };
  // In the first row the look-up itself fails, which is reported as a connection error. In the
  // second there is no server address, so the fallback is used, and binding to an address this
  // machine does not have fails as a media error.
  const Case cases[] = {
      {"no way toward the server", addr("192.0.2.80:443"), ip("127.0.0.1"),
       std::unexpected(std::make_error_code(std::errc::network_unreachable)), "conexão: Network is unreachable"},
      {"an address of another machine", std::nullopt, ip("198.51.100.1"), ip("127.0.0.1"),
       "mídia: io: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    AddressProbes probes{[] { return std::optional<IpAddress>{}; }, [] { return std::optional<IpAddress>{}; },
                         [&](const SocketAddress&) { return c.toward; }};
    // With no server and no ICE servers, io.run returns as soon as the preparation itself ends.
    auto prepared = prepare(io, nullptr, {}, {DirectRelayMode::Any, false}, c.server_addr, c.fallback, probes);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), c.shown);
  }
}

TEST(DirectPreparation, WithoutUsableProbesTheAddressTowardTheServerIsUsed) {
  asio::io_context io;
  std::optional<SocketAddress> asked;
  AddressProbes probes{[] { return std::optional<IpAddress>{ip("127.0.0.1")}; },  // filtered out
                       [] { return std::optional<IpAddress>{}; },
                       [&](const SocketAddress& remote) -> std::expected<IpAddress, std::error_code> {
                         asked = remote;
                         return ip("127.0.0.1");
                       }};
  auto prepared = prepare(io, nullptr, {}, {DirectRelayMode::Any, false}, addr("127.0.0.1:8443"), ip("::1"), probes);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(asked, addr("127.0.0.1:8443"));
  ASSERT_EQ(prepared->peer.local_addrs().size(), 1u);
  EXPECT_EQ(prepared->peer.local_addrs()[0].ip, ip("127.0.0.1"));
  // No ICE servers were given, so there is neither a reflexive nor a relayed candidate.
  EXPECT_EQ(kinds(*prepared), std::vector<rtc::ice::CandidateKind>{rtc::ice::CandidateKind::Host});
  EXPECT_TRUE(prepared->lines.empty());
}

TEST(DirectPreparation, RelayOnlyWithoutATurnServerLeavesThePeerWithoutCandidates) {
  asio::io_context io;
  const std::vector<protocol::IceServer> stun_only = {{{"stun:127.0.0.1:9"}, "u", "p"}};
  // The only server is a STUN one, which RelayOnly has no use for. The preparation still succeeds:
  // the peer has its socket, but no candidates and no line about a failure.
  auto prepared = prepare(io, nullptr, stun_only, {DirectRelayMode::RelayOnly, false}, std::nullopt, ip("127.0.0.1"),
                          no_probes());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_TRUE(prepared->local_candidates.empty());
  EXPECT_TRUE(prepared->lines.empty());
  EXPECT_FALSE(prepared->relayed);
  EXPECT_EQ(prepared->peer.local_addrs().size(), 1u);
}

TEST(SessionError, DisplayTexts) {
  using K = SessionError::Kind;
  // Most kinds put a fixed prefix before their text, ClosedBy puts it in brackets and Replaced
  // shows it alone. An rtc error keeps its own "rtc:" after the media prefix, while an unexpected
  // one shows just its message.
  const std::pair<SessionError, std::string> cases[] = {
      {SessionError::from_io(std::make_error_code(std::errc::connection_refused)), "conexão: Connection refused"},
      {SessionError::from_leg(client::PeerError::rtc("bad candidate")), "mídia: rtc: bad candidate"},
      {SessionError::from_leg(client::PeerError::unexpected("no local address")), "mídia: no local address"},
      {SessionError::with_text(K::Url, "x"), "endereço inválido: x"},
      {SessionError::with_text(K::Room, "x"), "sala inválida: x"},
      {SessionError::with_text(K::Ws, "x"), "websocket: x"},
      {SessionError::with_text(K::Json, "x"), "json: x"},
      {SessionError::with_text(K::Gst, "x"), "gstreamer: x"},
      {SessionError::with_text(K::Timeout, "join"), "tempo esgotado: join"},
      {SessionError::with_text(K::Server, "x"), "servidor: x"},
      {SessionError::with_text(K::WsClosed, ""), "websocket fechado pelo servidor"},
      {SessionError::with_text(K::ClosedBy, "1000"), "websocket fechado pelo servidor (1000)"},
      {SessionError::with_text(K::Kicked, "spam"), "você foi removido da sala pela moderação: spam"},
      {SessionError::with_text(K::Replaced, "outra janela entrou"), "outra janela entrou"},
      {SessionError::with_text(K::RoomShut, ""), "a sala foi fechada"},
      {SessionError::with_text(K::RoomClosed, ""), "esta sala foi fechada ou o link expirou"},
  };
  for (const auto& [error, shown] : cases) EXPECT_EQ(error.to_string(), shown) << kind_name(error.kind);
  // The debug text gives the name of the kind, with the inner error in brackets for Leg, and does
  // not use the Portuguese wording.
  EXPECT_EQ(SessionError::from_leg(client::PeerError::rtc("x")).debug_text(), "Leg(rtc: x)");
  EXPECT_EQ(SessionError::with_text(K::RoomShut, "").debug_text(), "RoomShut");
}

}  // namespace
}  // namespace tavimo::session
