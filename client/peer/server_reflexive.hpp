#pragma once
// The server-reflexive address of an existing Peer, learnt with a STUN Binding exchange on the Peer's own
// socket and announced as a local candidate. Heavy (Asio): include only where the event loop is.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "client/peer/peer.hpp"
#include "client/peer/peer_error.hpp"
#include "core/clock.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::client {

// The mapped address `server` reports for the Peer's socket of the server's family (the second socket
// when it has that family). A mapped address with the socket's own IP adds nothing; any other becomes a
// server-reflexive candidate of the Peer's stack. STUN failures and a refused candidate are
// PeerError::Rtc; no socket of the server's family is PeerError::Unexpected. A failed query leaves the
// Peer as it was. Every datagram the query reads that is not its answer is discarded.
boost::asio::awaitable<std::expected<rtc::SocketAddress, PeerError>> query_server_reflexive(
    Peer& peer, rtc::SocketAddress server, const core::Clock& clock = core::system_clock());

}  // namespace tavimo::client
