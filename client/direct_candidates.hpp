#pragma once
// Gathering the server-reflexive and relay candidates of a direct peer under preparation, with the
// status lines it reports. The peer and the network are reached through DirectCandidatePort, so the
// steps can run over the real peer and sockets or over a test's script. Heavy (Asio): include only
// where the event loop is.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/direct_preparation.hpp"
#include "client/stun_binding.hpp"
#include "client/turn_allocation.hpp"
#include "protocol/records.hpp"
#include "rtc/ice/candidate.hpp"

namespace tavimo::client {

class DirectCandidatePort {
public:
  virtual ~DirectCandidatePort() = default;
  // The peer's local socket addresses, the primary first.
  virtual std::vector<SocketAddress> local_addrs() const = 0;
  virtual boost::asio::awaitable<std::optional<SocketAddress>> resolve(const HostPort& where, bool want_ipv4) = 0;
  // The Binding exchange from socket `socket` (an index into local_addrs).
  virtual boost::asio::awaitable<std::expected<SocketAddress, StunError>> binding(std::size_t socket,
                                                                                 SocketAddress server) = 0;
  virtual boost::asio::awaitable<std::expected<SocketAddress, AllocationFailure>> allocate(
      std::size_t socket, TurnAllocation& allocation) = 0;
  // Adds a local candidate to the peer's stack; the stack's refusal text otherwise.
  virtual std::expected<void, std::string> add_local_candidate(const rtc::ice::Candidate& candidate) = 0;
  // The client of the allocated relay, which the peer refreshes and releases from now on.
  virtual void keep_turn_client(TurnClient client) = 0;
};

// STUN for each socket (one server each, unless relay-only), then at most one TURN server (unless
// no-relay). Failures only add lines. `no_relay_switch` is the no-relay switch as read, for the notice
// that relay-only mode ignores it.
boost::asio::awaitable<std::vector<std::string>> gather_direct_candidates(
    DirectCandidatePort& port, std::span<const protocol::IceServer> ice_servers, DirectRelayMode mode,
    bool no_relay_switch);

}  // namespace tavimo::client
