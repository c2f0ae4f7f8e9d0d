#pragma once
// Drives the Binding and Allocate exchanges on a UDP socket of the session's event loop (Boost.Asio
// coroutines). Heavy: include only where the event loop is.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "client/stun_binding.hpp"
#include "client/turn_allocation.hpp"
#include "core/clock.hpp"

namespace tavimo::client {

namespace asio = boost::asio;

asio::ip::udp::endpoint to_endpoint(const SocketAddress& address);
// In canonical form.
SocketAddress from_endpoint(const asio::ip::udp::endpoint& endpoint);

struct Received {
  std::size_t size = 0;
  SocketAddress source;
};
// The next datagram into `buffer` (cut to its size), nothing when `until` passes first, or the socket's error.
asio::awaitable<std::expected<std::optional<Received>, std::error_code>> receive_until(
    asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, core::Instant until,
    const core::Clock& clock = core::system_clock());

// Up to 3 sends of one Binding request, 700 ms each; answers are read into 512 bytes.
asio::awaitable<std::expected<SocketAddress, StunError>> exchange_binding(
    asio::ip::udp::socket& socket, SocketAddress server, const core::Clock& clock = core::system_clock());

// The rounds of `allocation` until it finishes; answers are read into 1500 bytes.
asio::awaitable<std::expected<SocketAddress, AllocationFailure>> exchange_allocation(
    asio::ip::udp::socket& socket, TurnAllocation& allocation, const core::Clock& clock = core::system_clock());

}  // namespace tavimo::client
