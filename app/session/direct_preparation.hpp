#pragma once
// Preparing the Peer of a direct (peer-to-peer) route before its offer or answer is made: local
// addresses, one or two sockets, host, server-reflexive and relay candidates, and the status lines of
// the STUN and TURN steps. Runs as a task of its own on the session thread's event loop. Heavy (Asio):
// include only where the event loop is.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session/direct_switches.hpp"
#include "app/session/local_address.hpp"
#include "app/session/session_error.hpp"
#include "client/direct_preparation.hpp"
#include "client/peer/pacer.hpp"
#include "client/peer/peer.hpp"
#include "core/clock.hpp"
#include "protocol/records.hpp"
#include "rtc/config.hpp"

namespace tavimo::session {

struct PreparedDirectPeer {
  // Its sockets, pacer and every gathered local candidate; the relay's TURN client when one was
  // allocated (the peer refreshes and releases the allocation itself).
  client::Peer peer;
  // The SDP texts ("candidate:...") of the candidates added to the peer's stack, in the order added.
  std::vector<std::string> local_candidates;
  // The relayed address of the peer's TURN allocation.
  std::optional<SocketAddress> relayed;
  // Status lines for the session, in the order they arose; empty when nothing was worth reporting.
  std::vector<std::string> lines;
};

// Fatal: no local address toward the server (SessionError::Io); a socket that cannot be bound or a host
// candidate the stack refuses (SessionError::Leg). STUN and TURN failures only add lines. Without
// `server_addr` the only local address is `fallback_ip`. `ice_servers` must outlive the task. The peer's
// stack runs on `clock`, the one its owner drives it with.
boost::asio::awaitable<std::expected<PreparedDirectPeer, SessionError>> prepare_direct_peer(
    rtc::PeerConfig config, std::optional<client::PacingConfig> pacing, std::optional<SocketAddress> server_addr,
    std::span<const protocol::IceServer> ice_servers, IpAddress fallback_ip,
    DirectSwitches switches = DirectSwitches::from_env(), AddressProbes probes = system_address_probes(),
    const core::Clock& clock = core::system_clock());

}  // namespace tavimo::session
