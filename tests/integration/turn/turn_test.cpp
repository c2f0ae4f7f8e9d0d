// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The STUN binding and TURN clients against coturn, started here on loopback with long-term credentials.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/session/direct_preparation.hpp"
#include "app/session/local_address.hpp"
#include "client/direct_candidates.hpp"
#include "client/peer/peer_config.hpp"
#include "client/turn_allocation.hpp"
#include "client/turn_client.hpp"
#include "client/udp_exchange.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/support/component.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine to its end on the test thread and returns its value or rethrows its
// exception. The completion handler writes to locals of this call by reference, which holds
// because io.run() comes back only when the context has no work left. It must not be called from
// inside a coroutine on the same context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    // On an exception the value is left out and `out` stays empty, so the rethrow below has to
    // come before `*out` is read.
    if (!e) out = std::move(value);
  });
  // A context whose run() has ended stays stopped. Without the restart the second call in a test
  // would return at once with no result.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

udp::socket loopback_socket(asio::io_context& io) {
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return socket;
}

class TurnServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(::tavimo::testing::have_program("turnserver"), "turnserver (coturn)");
    // The server starts only after the check for its program, and readiness is proved by a real
    // binding exchange. Each probe opens a new socket, so a late answer to one probe cannot be
    // read by the next.
    server_ = std::make_unique<::tavimo::testing::Coturn>();
    ASSERT_TRUE(server_->wait_ready([&] {
      auto socket = loopback_socket(io);
      return static_cast<bool>(run(io, exchange_binding(socket, server())));
    })) << "coturn did not answer on " << server_->address_text();
  }

  SocketAddress server() const { return *SocketAddress::parse(server_->address_text()); }

  // Allocates through the rounds; the client is handed back with its relayed address.
  std::expected<TurnClient, AllocationFailure> allocate(udp::socket& socket, std::string password = "p") {
    // The user name is fixed; only the password varies, which lets a test provoke a refusal
    // without another server setup.
    TurnAllocation allocation(TurnClient("u", std::move(password), server()));
    auto result = run(io, exchange_allocation(socket, allocation));
    if (!result) return std::unexpected(result.error());
    // The allocation is local to this call, so the client is moved out of it before it goes away.
    return std::move(allocation).take_client();
  }

  // Feeds what the server sends to `client` until a relayed payload comes or `wait` passes.
  std::optional<TurnInput> pump(udp::socket& socket, TurnClient& client, core::Duration wait = 2s) {
    // The deadline is set once. Consumed or foreign datagrams do not extend it, so the whole call
    // stays within about `wait`.
    const auto until = core::system_clock().now() + wait;
    std::array<std::uint8_t, 1500> buffer{};
    while (true) {
      auto received = run(io, receive_until(socket, buffer, until));
      // A receive error and a passed deadline both end as nullopt; callers cannot tell them apart.
      if (!received || !*received) return std::nullopt;
      if (!client.is_from_server((*received)->source)) continue;
      auto in = client.handle_datagram(std::span(buffer.data(), (*received)->size), core::system_clock().now());
      // Answers to the client's own requests come back as Consumed: the client has taken them in,
      // and the loop reads on. Only other input is returned, so nullopt can also mean that
      // everything received was handled.
      if (in.kind != TurnInput::Kind::Consumed) return in;
    }
  }

  // Reads the server's answers until the channel to `peer` is bound (the bind is resent as it would be).
  bool until_bound(udp::socket& socket, TurnClient& client, const SocketAddress& peer) {
    // At most 30 rounds of 100 ms, so about 3 s. A payload that pump returns here is dropped, so
    // payloads under test must be sent after the channel is bound.
    for (int i = 0; i < 30 && !client.channel_bound(peer); ++i) {
      pump(socket, client, 100ms);
      for (const auto& request : client.tick(core::system_clock().now())) send(socket, request);
    }
    return client.channel_bound(peer);
  }

  void send(udp::socket& socket, const Bytes& bytes) {
    // A fatal assertion in a helper leaves only the helper: an empty request is recorded as a
    // failure and not sent, but the calling test goes on.
    ASSERT_FALSE(bytes.empty());
    socket.send_to(asio::buffer(bytes), to_endpoint(server()));
  }

  // The tests' sockets use this context. They are locals of the test body, so they are closed
  // before the fixture destroys it.
  asio::io_context io;
  std::unique_ptr<::tavimo::testing::Coturn> server_;
};

TEST_F(TurnServerTest, BindingQueryReturnsTheMappedAddress) {
  auto socket = loopback_socket(io);
  auto mapped = run(io, exchange_binding(socket, server()));
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  // There is no address translation on loopback, so the server must see exactly the socket's own
  // address and port.
  EXPECT_EQ(*mapped, from_endpoint(socket.local_endpoint()));
}

TEST_F(TurnServerTest, TwoAllocationsExchangeChannelData) {
  auto socket_a = loopback_socket(io);
  auto socket_b = loopback_socket(io);
  auto a = allocate(socket_a);
  auto b = allocate(socket_b);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  const SocketAddress relay_a = *a->relayed();
  const SocketAddress relay_b = *b->relayed();
  EXPECT_NE(relay_a, relay_b);
  EXPECT_EQ(relay_a.ip, server().ip);

  // The first datagram to a peer becomes the ChannelBind, which also grants the peer's permission.
  const auto now = [] { return core::system_clock().now(); };
  // Both sides have to do this: each relay lets data in only from peers its own client has
  // permitted, so one bind alone would not carry traffic.
  send(socket_a, a->wrap(relay_b, Bytes{0}, now()));
  send(socket_b, b->wrap(relay_a, Bytes{0}, now()));
  ASSERT_TRUE(until_bound(socket_a, *a, relay_b));
  ASSERT_TRUE(until_bound(socket_b, *b, relay_a));

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  auto frame = a->wrap(relay_b, hello, now());
  // Channel data has a four-byte header, two for the channel number and two for the length: 4 + 5
  // = 9 bytes here, with no padding over UDP.
  ASSERT_EQ(frame.size(), 4 + hello.size());
  // Channel numbers start at 0x4000, so the high byte comes first as 0x40.
  EXPECT_EQ(frame[0], 0x40);
  send(socket_a, frame);
  auto at_b = pump(socket_b, *b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->kind, TurnInput::Kind::Relayed);
  // The sender appears under its relayed address, not its socket's, because the data reaches b's
  // relay from a's relay.
  EXPECT_EQ(at_b->peer, relay_a);
  EXPECT_EQ(at_b->payload, hello);

  // 1201 is 4 × 300 + 1. Comparing the whole payload shows that the length is not rounded up to
  // 1204 and no padding reaches the reader.
  const Bytes odd(1201, 0x5A);  // not a multiple of four
  send(socket_b, b->wrap(relay_a, odd, now()));
  auto at_a = pump(socket_a, *a);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->peer, relay_b);
  EXPECT_EQ(at_a->payload, odd);
}

TEST_F(TurnServerTest, RefreshAndReleaseAreGranted) {
  auto socket = loopback_socket(io);
  auto client = allocate(socket);
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->refresh_at());

  // A Refresh answered by the server's signed success schedules the next one (default lifetime 600 s).
  send(socket, client->channel_bind_request(std::nullopt, core::system_clock().now()));
  // An empty result is the expected one: the answer is consumed inside the client, and pump then
  // waits out its full second.
  EXPECT_FALSE(pump(socket, *client, 1s));
  // Nothing pending shows that the answer was matched to its request, which the empty pump result
  // alone would not prove.
  EXPECT_EQ(client->pending_count(), 0u);
  ASSERT_TRUE(client->refresh_at());
  EXPECT_GT(*client->refresh_at() - core::system_clock().now(), 290s);

  // The release is a Refresh with LIFETIME 0, which the server grants.
  ASSERT_TRUE(send_release_now(socket, *client));
  EXPECT_FALSE(send_release_now(socket, *client)) << "once";
  // The answer is read straight from the socket, past the client, so that its message type and
  // lifetime can be checked.
  std::array<std::uint8_t, 1500> buffer{};
  auto received = run(io, receive_until(socket, buffer, core::system_clock().now() + 2s));
  ASSERT_TRUE(received && *received);
  auto answer = rtc::stun::parse(std::span(buffer.data(), (*received)->size));
  ASSERT_TRUE(answer);
  // 0x0104 is the Refresh method, 0x004, with the success response bit 0x0100.
  EXPECT_EQ(answer->type, 0x0104);
  EXPECT_EQ(answer->u32(rtc::stun::attr::kLifetime).value_or(0), 0u);
  // After the release the client must no longer offer an address that the server has given up.
  EXPECT_FALSE(client->relayed());
}

TEST_F(TurnServerTest, WrongPasswordIsRefused) {
  auto socket = loopback_socket(io);
  auto client = allocate(socket, "not-p");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(), "turn: credentials refused");
}

// The gathering steps over real sockets, names resolved by the system.
struct SocketPort final : DirectCandidatePort {
  // A reference to the test's vector, which must outlive the port. The socket numbers in the calls
  // below index it, in the same order as local_addrs() lists the addresses.
  std::vector<udp::socket>& sockets;
  std::vector<rtc::ice::Candidate> candidates;
  std::optional<TurnClient> kept;

  explicit SocketPort(std::vector<udp::socket>& s) : sockets(s) {}
  std::vector<SocketAddress> local_addrs() const override {
    std::vector<SocketAddress> out;
    for (const auto& s : sockets) out.push_back(from_endpoint(s.local_endpoint()));
    return out;
  }
  asio::awaitable<std::optional<SocketAddress>> resolve(const HostPort& where, bool want_ipv4) override {
    return session::resolve_server(where.host, where.port, want_ipv4);
  }
  asio::awaitable<std::expected<SocketAddress, StunError>> binding(std::size_t socket, SocketAddress server) override {
    return exchange_binding(sockets[socket], server);
  }
  asio::awaitable<std::expected<SocketAddress, AllocationFailure>> allocate(std::size_t socket,
                                                                            TurnAllocation& allocation) override {
    return exchange_allocation(sockets[socket], allocation);
  }
  // Accepts and records every candidate, so the test sees exactly what gathering offered,
  // duplicates included.
  std::expected<void, std::string> add_local_candidate(const rtc::ice::Candidate& candidate) override {
    candidates.push_back(candidate);
    return {};
  }
  // Holds one client; a later one replaces it.
  void keep_turn_client(TurnClient client) override { kept = std::move(client); }
};

TEST_F(TurnServerTest, GatheringFindsTheRelayAndNoReflexiveAddressOnLoopback) {
  std::vector<udp::socket> sockets;
  sockets.push_back(loopback_socket(io));
  SocketPort port(sockets);
  const std::string at = server().to_string();
  const std::vector<protocol::IceServer> servers = {
      {{"stun:" + at, "turn:" + at + "?transport=udp"}, "u", "p"},
  };
  auto lines = run(io, gather_direct_candidates(port, servers, DirectRelayMode::Any, false));
  ASSERT_TRUE(port.kept);
  ASSERT_TRUE(port.kept->relayed());
  // The server picks the relay port, so the expected line is built from the kept client's address.
  // Comparing the whole list also rules out an extra line for the STUN step.
  EXPECT_EQ(lines, (std::vector<std::string>{relay_candidate_line(*port.kept->relayed(), server())}));
  ASSERT_EQ(port.candidates.size(), 1u) << "the server sees the socket's own address: no server-reflexive one";
  EXPECT_EQ(port.candidates[0].kind, rtc::ice::CandidateKind::Relayed);

  // Wrong credentials: a line, no candidate.
  std::vector<udp::socket> other;
  other.push_back(loopback_socket(io));
  SocketPort refused(other);
  const std::vector<protocol::IceServer> bad = {{{"turn:" + at + "?transport=udp"}, "u", "wrong"}};
  EXPECT_EQ(run(io, gather_direct_candidates(refused, bad, DirectRelayMode::RelayOnly, false)),
            (std::vector<std::string>{"turn " + at + " falhou: turn: credentials refused"}));
  EXPECT_TRUE(refused.candidates.empty());
}

// A direct peer prepared against the server in relay-only mode.
std::expected<session::PreparedDirectPeer, session::SessionError> prepare_relay_only(
    asio::io_context& io, const std::vector<protocol::IceServer>& servers) {
  std::optional<std::expected<session::PreparedDirectPeer, session::SessionError>> out;
  // The coroutine reads its captures through this lambda object, so the lambda must stay alive
  // until io.run() returns; a temporary called in place would not.
  auto task = [&]() -> asio::awaitable<void> {
    out.emplace(co_await session::prepare_direct_peer(peer_config(true), std::nullopt, std::nullopt, servers,
                                                      *rtc::IpAddress::parse("127.0.0.1"),
                                                      {DirectRelayMode::RelayOnly, false}));
  };
  // An exception rethrown in the handler comes out of io.run() and so reaches the test.
  asio::co_spawn(io, task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(out.value());
}

TEST_F(TurnServerTest, RelayOnlyPeersConnectThroughTheRelayAndCarryMediaAndData) {
  const std::string at = server().to_string();
  const std::vector<protocol::IceServer> servers = {{{"stun:" + at, "turn:" + at + "?transport=udp"}, "u", "p"}};
  auto a_prepared = prepare_relay_only(io, servers);
  auto b_prepared = prepare_relay_only(io, servers);
  ASSERT_TRUE(a_prepared) << a_prepared.error().to_string();
  ASSERT_TRUE(b_prepared) << b_prepared.error().to_string();
  for (auto* p : {&*a_prepared, &*b_prepared}) {
    ASSERT_TRUE(p->relayed);
    EXPECT_EQ(p->lines, std::vector<std::string>{relay_candidate_line(*p->relayed, server())});
    // Exactly one candidate, of relay type: a host or reflexive one here would let the peers
    // connect without the relay.
    ASSERT_EQ(p->local_candidates.size(), 1u);
    EXPECT_NE(p->local_candidates[0].find(" typ relay "), std::string::npos);
  }

  // Both peers move onto the same context, so their coroutines and the script take turns on one
  // thread and need no locks.
  test::Driven a(io, std::move(a_prepared->peer)), b(io, std::move(b_prepared->peer));
  auto offer = a.peer.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer) << offer.error().to_string();
  // Checked in the offer and again in the answer, since a host candidate in either could open a
  // direct path.
  EXPECT_EQ(offer->find(" typ host"), std::string::npos);
  auto answer = b.peer.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(a.peer.accept_answer(*answer));
  EXPECT_EQ(answer->find(" typ host"), std::string::npos);

  for (test::Driven* d : {&a, &b}) {
    asio::co_spawn(io, test::read_socket(*d), asio::detached);
    asio::co_spawn(io, test::drive(*d), asio::detached);
  }
  auto wake_both = [&] {
    a.wake.cancel();
    b.wake.cancel();
  };

  constexpr int kPackets = 10;
  auto script = [&]() -> asio::awaitable<void> {
    bool up = co_await test::wait_for(
        io, [&] { return test::connected_with_channels(a) && test::connected_with_channels(b); });
    EXPECT_TRUE(up) << "no connection through the relay";
    // Leaving early still runs the completion handler, which stops both sides, so a failed
    // connection does not use up the 30 s limit.
    if (!up) co_return;

    EXPECT_EQ(a.peer.send_data(kControlChannel, test::bytes_of("from a")), true);
    EXPECT_EQ(b.peer.send_data(kControlChannel, test::bytes_of("from b")), true);
    for (int i = 0; i < kPackets; ++i) {
      MediaPacket p;
      p.payload = std::make_shared<const std::vector<std::uint8_t>>(
          std::vector<std::uint8_t>{0x65, 0x88, static_cast<std::uint8_t>(i), 0x10, 0x20});
      // Numbers run from 500 to 509 and times from 0 to 27000; 3000 ticks are one frame at 30 fps
      // on the 90 kHz video clock.
      p.seq_no = 500 + i;
      p.time = 3000 * i;
      p.payload_type = 127;
      p.marker = true;
      EXPECT_TRUE(a.peer.write_media_plain(true, p));
    }
    wake_both();
    // Counts only packets with b's video mid, so media of another section cannot make up the
    // number.
    auto video = [&] {
      std::size_t n = 0;
      for (const auto& r : b.all<rtc::MediaRtpPacket>()) n += r.mid == b.peer.state().video_mid;
      return n;
    };
    EXPECT_TRUE(co_await test::wait_for(io, [&] {
      return video() >= kPackets && test::received(a, ChannelKind::Control).size() == 1 &&
             test::received(b, ChannelKind::Control).size() == 1;
    }));
    // The wait ends at ten or more; this exact check also catches packets delivered twice by then.
    EXPECT_EQ(video(), std::size_t(kPackets));
    EXPECT_EQ(test::received(b, ChannelKind::Control), std::vector<std::string>{"from a"});
    EXPECT_EQ(test::received(a, ChannelKind::Control), std::vector<std::string>{"from b"});

    // Both ways through the own relay, from the other side's relay.
    EXPECT_EQ(a.peer.relay_usage(), 3);
    EXPECT_EQ(b.peer.relay_usage(), 3);
    EXPECT_TRUE(a.peer.is_relayed());
    EXPECT_TRUE(b.peer.is_relayed());
  };
  // Runs when the script ends, whether or not its checks passed. Stopping both sides lets their
  // coroutines finish, and the loop can then run out of work.
  asio::co_spawn(io, script(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    a.stop();
    b.stop();
  });
  io.restart();
  // The cap keeps a hang from blocking the test run. The context counts as stopped only if its
  // work ran out in time, which is what the last check reads.
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "the loop did not finish";
}

}  // namespace
}  // namespace tavimo::client
