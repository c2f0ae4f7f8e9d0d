#pragma once
// The set-up task of one direct route of the own transmission: prepares the peer on the session thread's
// event loop and hands the outcome, with the route's identity, to the room loop's prepared-connection queue.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "app/session/direct_preparation.hpp"
#include "app/session/loop_queue.hpp"
#include "app/session/prepared_queue.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::session {

using protocol::SessionId;


struct DirectSetup {
  rtc::PeerConfig config;
  std::optional<client::PacingConfig> pacing;
  std::optional<SocketAddress> server_addr;
  std::vector<protocol::IceServer> ice_servers;
  IpAddress fallback_ip;
  std::uint64_t epoch = 0;
  SessionId viewer;
  // A watch leg's set-up: the watched stream and the publisher's offer, handed back with the peer.
  std::optional<std::uint64_t> watch_stream;
  std::string offer;
  DirectSwitches switches = process_direct_switches();
  AddressProbes probes = system_address_probes();
  const core::Clock* clock = &core::system_clock();  // the session's: it drives the peer
};

// Runs the preparation once and sends exactly one record, waiting while the queue is full; a closed queue
// drops it.
boost::asio::awaitable<void> direct_setup_task(DirectSetup setup, PreparedQueue prepared);

// Starts the task on the event loop; it is not tracked and ends by itself.
void spawn_direct_setup(const boost::asio::any_io_executor& executor, DirectSetup setup, PreparedQueue prepared);

}  // namespace tavimo::session
