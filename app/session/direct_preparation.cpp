/*
 * Builds the peer of one direct route and collects the candidates it can offer.
 * prepare_direct_peer creates the peer on the first local address, binds a second socket when the
 * address choice yields one, then runs the STUN and TURN steps through PeerCandidatePort. The port
 * writes into the same candidate list and relayed address as the preparation itself; they live in
 * the coroutine frame until they move into the result. Both sockets must be in place before
 * gathering starts, because the port reaches them by index. The relay mode comes from the switches
 * passed in, not from the process-wide ones.
 */
#include "app/session/direct_preparation.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include <memory>

#include "client/direct_candidates.hpp"
#include "client/peer/turn_relay.hpp"
#include "client/peer/udp_socket.hpp"
#include "client/texts.hpp"
#include "client/udp_exchange.hpp"
#include "core/env.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using client::PeerError;

namespace {

// The gathering steps over the Peer under preparation, its sockets and the system's resolver. Every
// candidate that reaches the stack is noted for the result.
class PeerCandidatePort final : public client::DirectCandidatePort {
public:
  // Holds references only, so the peer, the list and the relayed address must outlive the port and
  // stay where they are while gathering runs.
  PeerCandidatePort(client::Peer& peer, std::vector<std::string>& candidates, std::optional<SocketAddress>& relayed)
      : peer_(peer), candidates_(candidates), relayed_(relayed) {}

  std::vector<SocketAddress> local_addrs() const override { return peer_.local_addrs(); }

  asio::awaitable<std::optional<SocketAddress>> resolve(const client::HostPort& where, bool want_ipv4) override {
    return resolve_server(where.host, where.port, want_ipv4);
  }

  asio::awaitable<std::expected<SocketAddress, client::StunError>> binding(std::size_t socket,
                                                                           SocketAddress server) override {
    // The handle is copied into the coroutine frame, so the exchange does not go back to the
    // peer's socket list after a suspension.
    auto held = peer_.sockets().at(socket);
    co_return co_await client::exchange_binding(*held, server);
  }

  asio::awaitable<std::expected<SocketAddress, client::AllocationFailure>> allocate(
      std::size_t socket, client::TurnAllocation& allocation) override {
    auto held = peer_.sockets().at(socket);
    co_return co_await client::exchange_allocation(*held, allocation);
  }

  // The stack comes first and the text is noted only on success, so the list never names a
  // candidate the stack refused. A refusal goes back as text and does not end the preparation
  // here.
  std::expected<void, std::string> add_local_candidate(const rtc::ice::Candidate& candidate) override {
    if (auto added = peer_.stack().add_local_candidate(candidate); !added)
      return std::unexpected(std::move(added.error().message));
    candidates_.push_back(candidate.to_sdp_string());
    return {};
  }

  void keep_turn_client(client::TurnClient client) override {
    // The relayed address is read before the client is moved into the peer; after the move it
    // could no longer be relied on.
    relayed_ = client.relayed();
    peer_.set_turn(client::turn_relay(std::move(client)));
  }

private:
  client::Peer& peer_;
  std::vector<std::string>& candidates_;
  std::optional<SocketAddress>& relayed_;
};

// Same order as the port's add_local_candidate, but a failure is a PeerError, which
// prepare_direct_peer returns and so ends the preparation.
std::expected<void, PeerError> add_host_candidate(client::Peer& peer, const SocketAddress& local,
                                                  std::vector<std::string>& candidates) {
  auto candidate = rtc::ice::Candidate::host(local, "udp");
  if (!candidate) return std::unexpected(PeerError::rtc(std::move(candidate.error())));
  if (auto added = peer.stack().add_local_candidate(*candidate); !added)
    return std::unexpected(PeerError::rtc(std::move(added.error().message)));
  candidates.push_back(candidate->to_sdp_string());
  return {};
}

// Maps Boost's system category to the standard one by hand, keeping the numeric value; other
// categories go through Boost's own conversion.
std::error_code to_std(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// Port 0 lets the system pick a free port, so the real address is known only after the bind.
SocketAddress any_port(const IpAddress& ip) {
  SocketAddress out;
  out.ip = ip;
  out.port = 0;
  return out;
}

std::unexpected<SessionError> leg_error(PeerError error) {
  return std::unexpected(SessionError::from_leg(std::move(error)));
}

}  // namespace

DirectSwitches DirectSwitches::from_env() {
  DirectSwitches s;
  s.mode = client::direct_relay_mode_from_switches();
  s.no_relay = client::no_relay_switch_on();
  s.relay = client::relay_only_switch_on();
  s.drop = core::env_equals("TAVIMO_TEST_P2P_DROP", "1");
  s.light_layer = core::env_equals("TAVIMO_TEST_DIRECT_LAYER", "light");
  return s;
}

const DirectSwitches& process_direct_switches() {
  // The environment is read at the first call only; later changes to it are not seen.
  // Initialisation of a local static is thread-safe.
  static const DirectSwitches switches = DirectSwitches::from_env();
  return switches;
}

// The caller's relay_only and the process switch are joined with "or": relay_only true with
// switches.relay false still asks for relay only.
client::DirectRelayMode direct_test_switch(const DirectSwitches& switches, bool relay_only) {
  return client::direct_relay_mode(relay_only || switches.relay, switches.no_relay);
}

asio::awaitable<std::expected<PreparedDirectPeer, SessionError>> prepare_direct_peer(
    rtc::PeerConfig config, std::optional<client::PacingConfig> pacing, std::optional<SocketAddress> server_addr,
    std::span<const protocol::IceServer> ice_servers, IpAddress fallback_ip, DirectSwitches switches,
    AddressProbes probes, const core::Clock& clock) {
  auto addresses = direct_local_addresses(server_addr, fallback_ip, probes);
  if (!addresses) co_return std::unexpected(SessionError::from_io(addresses.error()));
  const auto mode = switches.mode;
  const auto first_ip = client::first_local_ip(*addresses);
  if (!first_ip) co_return leg_error(PeerError::unexpected(std::string(client::texts::kNoLocalAddress)));

  auto executor = co_await asio::this_coro::executor;
  // The host candidate is added below with the others, so that every candidate is noted.
  auto created = client::Peer::create(executor, std::move(config), any_port(*first_ip), false, clock);
  if (!created) co_return leg_error(std::move(created.error()));
  client::Peer peer = std::move(*created);
  std::vector<std::string> candidates;
  std::optional<SocketAddress> relayed;

  // When the mode does not announce direct candidates, the first socket still exists, but its host
  // address goes neither to the stack nor into the list.
  if (client::announces_direct_candidates(mode)) {
    if (auto added = add_host_candidate(peer, peer.local_addrs().front(), candidates); !added)
      co_return leg_error(std::move(added.error()));
  }

  // The mode already takes part in choosing the second address, so its host candidate needs no
  // announce test of its own.
  if (auto second_ip = client::second_socket_ip(*addresses, mode)) {
    auto socket = client::bind_udp_socket(executor, any_port(*second_ip));
    if (!socket) co_return leg_error(PeerError::from_io(socket.error()));
    boost::system::error_code ec;
    // Reads back the port the system chose, since the candidate must carry it. The error_code form
    // turns a failure into a leg error instead of an exception.
    auto endpoint = socket->local_endpoint(ec);
    if (ec) co_return leg_error(PeerError::from_io(to_std(ec)));
    const auto local = client::from_endpoint(endpoint);
    if (auto added = add_host_candidate(peer, local, candidates); !added) co_return leg_error(std::move(added.error()));
    peer.set_second_socket(std::make_shared<client::UdpSocket>(std::move(*socket)), local);
  }

  peer.set_pacing(pacing);

  // The peer must not be moved from here until gathering ends, as the port refers to it; the move
  // into the result comes after the last use of the port.
  PeerCandidatePort port(peer, candidates, relayed);
  auto lines = co_await client::gather_direct_candidates(port, ice_servers, mode, switches.no_relay);
  co_return PreparedDirectPeer{std::move(peer), std::move(candidates), relayed, std::move(lines)};
}

}  // namespace tavimo::session
