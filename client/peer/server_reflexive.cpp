#include "client/peer/server_reflexive.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/direct_preparation.hpp"
#include "client/stun_binding.hpp"
#include "client/udp_exchange.hpp"

namespace tavimo::client {

boost::asio::awaitable<std::expected<rtc::SocketAddress, PeerError>> query_server_reflexive(
    Peer& peer, rtc::SocketAddress server, const core::Clock& clock) {
  server = server.canonical();
  const auto local_addrs = peer.local_addrs();
  const auto index = socket_for(server, local_addrs);
  if (!index) co_return std::unexpected(PeerError::unexpected(not_the_ip_family_text("stun", server)));
  // Held for the whole exchange, so the socket outlives it whatever the Peer's owner does meanwhile.
  const UdpSocketHandle socket = peer.sockets()[*index];

  auto mapped = co_await exchange_binding(*socket, server, clock);
  if (!mapped) co_return std::unexpected(PeerError::rtc(mapped.error().to_string()));
  auto candidate = server_reflexive_candidate(*mapped, local_addrs[*index]);
  if (!candidate) co_return std::unexpected(PeerError::rtc(candidate.error()));
  if (*candidate) {
    if (auto added = peer.stack().add_local_candidate(**candidate); !added)
      co_return std::unexpected(PeerError::rtc(added.error().message));
  }
  co_return *mapped;
}

}  // namespace tavimo::client
