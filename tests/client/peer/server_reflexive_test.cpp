// The server-reflexive query of an existing Peer against a scripted STUN server on loopback.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>

#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "client/peer/server_reflexive.hpp"
#include "client/udp_exchange.hpp"
#include "rtc/stun/message.hpp"
#include "tests/client/peer/peer_support.hpp"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
namespace stun = rtc::stun;
using test::addr;

// Answers one Binding request with `mapped`, or with the requester's own address when none is given.
asio::awaitable<void> answer_one_binding(asio::ip::udp::socket& server, std::optional<rtc::SocketAddress> mapped) {
  std::array<std::uint8_t, 512> buf{};
  asio::ip::udp::endpoint from;
  // as_tuple delivers a receive error in `ec` instead of throwing it, so the coroutine can end
  // quietly.
  auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto request = stun::parse(std::span<const std::uint8_t>(buf.data(), n));
  if (!request || request->type != stun::message_type(stun::method::kBinding, stun::Class::Request)) {
    ADD_FAILURE() << "not a Binding request";
    co_return;
  }
  stun::MessageBuilder answer(stun::message_type(stun::method::kBinding, stun::Class::Success),
                              request->transaction_id);
  // Without a given mapping the answer echoes the source address of the datagram, which on
  // loopback is the peer's own socket address.
  answer.add_address(stun::attr::kXorMappedAddress, mapped.value_or(to_socket_address(from)));
  auto bytes = answer.finish(std::span<const std::uint8_t>{}, true);
  co_await server.async_send_to(asio::buffer(bytes), from, asio::as_tuple(asio::use_awaitable));
}

// Each search resumes one character after the last hit, so overlapping occurrences count too.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerReflexive, MappedAddressBecomesACandidateUnlessItIsTheSocketsOwn) {
  struct Case {
    const char* what;
    std::optional<rtc::SocketAddress> mapped;  // nothing: the socket's own address
    std::optional<std::string> port_instead;   // the socket's own IP with another port
    bool candidate;
  };
  const Case cases[] = {
      {"behind a translation", addr("203.0.113.7:40000"), std::nullopt, true},
      {"no translation", std::nullopt, std::nullopt, false},
      {"same IP, other port", std::nullopt, "9", false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto peer = Peer::create(io.get_executor(), peer_config(true), addr("127.0.0.1:0"), true);
    ASSERT_TRUE(peer) << peer.error().to_string();
    asio::ip::udp::socket server(io, to_endpoint(addr("127.0.0.1:0")));
    const auto server_addr = from_endpoint(server.local_endpoint());
    // Both sockets bind port 0 and the system picks the ports, so the real addresses have to be
    // read back before they can be used or compared.
    const auto local = peer->local_addrs()[0];

    std::optional<rtc::SocketAddress> mapped = c.mapped;
    if (c.port_instead) mapped = addr("127.0.0.1:" + *c.port_instead);
    // The server shares the io_context with the query: it makes no progress until run_to_end
    // drives `io`, and then both take turns on this thread.
    asio::co_spawn(io, answer_one_binding(server, mapped), asio::detached);
    auto result = test::run_to_end(io, query_server_reflexive(*peer, server_addr));
    ASSERT_TRUE(result) << c.what << ": " << result.error().to_string();
    EXPECT_EQ(*result, mapped.value_or(local)) << c.what;

    auto offer = peer->create_offer(rtc::Direction::SendOnly, false, {});
    ASSERT_TRUE(offer);
    // Each local candidate stands once in every media section, like the host candidate.
    ASSERT_GT(count(*offer, " typ host"), 0u);
    // Comparing with the number of host lines keeps the check independent of how many media
    // sections the offer has.
    EXPECT_EQ(count(*offer, " typ srflx"), c.candidate ? count(*offer, " typ host") : 0u) << c.what;
    if (c.candidate) {
      // raddr and rport must name the local socket that the mapping belongs to, and its port
      // differs from run to run.
      EXPECT_NE(offer->find("203.0.113.7 40000 typ srflx raddr 127.0.0.1 rport " + std::to_string(local.port)),
                std::string::npos)
          << *offer;
    }
  }
}

// The peer is created with an IPv6 address and the server address is IPv4. No server is scripted
// here, so the error has to come from the family check and not from an answer.
TEST(ServerReflexive, AServerOfAnotherFamilyFailsAtOnce) {
  asio::io_context io;
  auto peer = Peer::create(io.get_executor(), peer_config(true), addr("[::1]:0"), true);
  // A host without IPv6 loopback cannot bind ::1, which says nothing about the query, so the test
  // is skipped there.
  if (!peer) GTEST_SKIP() << "no IPv6 loopback: " << peer.error().to_string();
  auto result = test::run_to_end(io, query_server_reflexive(*peer, addr("203.0.113.5:3478")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PeerError::unexpected("stun 203.0.113.5:3478 is not the ip family of any socket"));
}

}  // namespace
}  // namespace tavimo::client
