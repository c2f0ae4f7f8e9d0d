/*
 * Runs the Binding and Allocate exchanges on a UDP socket by carrying out what a state object asks
 * for. Both loops call poll and then obey it: return the result, send bytes, or wait in
 * receive_until until a deadline. Socket errors go back into the object through fail and datagrams
 * through handle_datagram, so the object alone decides about resending and finishing. The socket,
 * clock and allocation are held by reference and must outlive the coroutine.
 */
#include "client/udp_exchange.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>

namespace tavimo::client {
namespace {

// Errors arrive as the first tuple element instead of being thrown, so the code below checks ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kStunBuffer = 512;
constexpr std::size_t kTurnBuffer = 1500;

asio::awaitable<std::error_code> send(asio::ip::udp::socket& socket, const SocketAddress& to,
                                      std::span<const std::uint8_t> bytes) {
  // asio::buffer does not copy, so the bytes must live until the send completes; the callers keep
  // them in the variant returned by poll.
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(to), kTuple);
  co_return ec;
}

}  // namespace

asio::ip::udp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    // Only the first 4 of the address bytes are used for IPv4. Both sides hold them in network
    // order, so a plain copy is enough.
    std::memcpy(b.data(), address.ip.bytes.data(), 4);
    return {asio::ip::address_v4(b), address.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), address.ip.bytes.data(), 16);
  return {asio::ip::address_v6(b), address.port};
}

SocketAddress from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  const auto ip = endpoint.address();
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(out.ip.bytes.data(), b.data(), 4);
    out.ip.family = rtc::AddressFamily::V4;
  } else {
    auto b = ip.to_v6().to_bytes();
    std::memcpy(out.ip.bytes.data(), b.data(), 16);
    out.ip.family = rtc::AddressFamily::V6;
  }
  // Makes the result comparable with other canonical addresses, however the socket reported the
  // sender.
  return out.canonical();
}

asio::awaitable<std::expected<std::optional<Received>, std::error_code>> receive_until(
    asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, core::Instant until, const core::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto now = clock.now();
  // A deadline already reached returns nothing without reading the socket, even if a datagram is
  // waiting there.
  if (now >= until) co_return std::optional<Received>{};
  asio::steady_timer timer(socket.get_executor());
  // The remaining time is computed on the given clock but waited for in real time: with until at
  // 700 ms and now at 200 ms, the timer runs 500 ms.
  timer.expires_after(until - now);
  asio::ip::udp::endpoint from;
  // Whichever operation finishes first cancels the other; index 0 is the receive and index 1 the
  // timer. Since kTuple turns errors into values, a socket error also ends the wait at once.
  auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return std::optional<Received>{};
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(ec);
  // An empty datagram is a Received of size 0, distinct from the empty optional that means
  // timeout.
  co_return std::optional<Received>{Received{n, from_endpoint(from)}};
}

asio::awaitable<std::expected<SocketAddress, StunError>> exchange_binding(asio::ip::udp::socket& socket,
                                                                           SocketAddress server,
                                                                           const core::Clock& clock) {
  BindingQuery query(server);
  std::array<std::uint8_t, kStunBuffer> buffer{};
  while (true) {
    auto out = query.poll(clock.now());
    if (auto* done = std::get_if<BindingQuery::Done>(&out)) co_return done->result;
    if (auto* s = std::get_if<BindingQuery::Send>(&out)) {
      if (auto ec = co_await send(socket, s->to, s->bytes)) query.fail(ec);
      // Polls again straight away, so a failed send is also answered by the query's next decision.
      continue;
    }
    auto received = co_await receive_until(socket, buffer, std::get<BindingQuery::Wait>(out).until, clock);
    // Two levels are tested: the outer one is a socket error, the inner one whether a datagram
    // came. On a timeout neither branch runs and the next poll sees the later time.
    if (!received)
      query.fail(received.error());
    else if (*received)
      query.handle_datagram((*received)->source, std::span(buffer.data(), (*received)->size));
  }
}

asio::awaitable<std::expected<SocketAddress, AllocationFailure>> exchange_allocation(asio::ip::udp::socket& socket,
                                                                                      TurnAllocation& allocation,
                                                                                      const core::Clock& clock) {
  std::array<std::uint8_t, kTurnBuffer> buffer{};
  while (true) {
    auto out = allocation.poll(clock.now());
    if (auto* done = std::get_if<TurnAllocation::Done>(&out)) co_return done->result;
    if (auto* s = std::get_if<TurnAllocation::Send>(&out)) {
      if (auto ec = co_await send(socket, s->to, s->bytes)) allocation.fail(ec);
      continue;
    }
    // The wait may have taken a while, so the time passed on with a datagram is read afresh
    // afterwards.
    auto received = co_await receive_until(socket, buffer, std::get<TurnAllocation::Wait>(out).until, clock);
    if (!received)
      allocation.fail(received.error());
    else if (*received)
      allocation.handle_datagram((*received)->source, std::span(buffer.data(), (*received)->size), clock.now());
  }
}

}  // namespace tavimo::client
