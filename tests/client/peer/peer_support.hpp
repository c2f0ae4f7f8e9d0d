/*
 * Lets a test call a peer's coroutines like plain functions and put a relay behind the peer whose
 * answers are fields. A test sets the fields of ScriptedRelay, calls the peer, and then looks at
 * what came out or was sent.
 */
#pragma once
// Helpers of the Peer tests: running a coroutine to its end on an io_context, and a scripted relay.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "client/peer/peer.hpp"
#include "tests/support/addresses.hpp"

namespace tavimo::client::test {

// Runs everything on the io_context, not just this task, so it returns only when no other work is
// left there.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  // An io_context that ran out of work stays stopped; without this a second call would return at
  // once with no result.
  io.restart();
  io.run();
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
using tavimo::test::addr;

// A relay that answers from fields the test sets.
struct ScriptedRelay final : PeerRelay {
  rtc::SocketAddress server_addr;
  std::optional<rtc::SocketAddress> relayed_addr;
  // Given for every datagram until the test sets another; the bytes that came in are ignored.
  RelayInput next_input;
  std::vector<std::vector<std::uint8_t>> requests;  // returned by the next tick
  // Handed out once; later calls return nothing but are still counted.
  std::optional<std::vector<std::uint8_t>> release;
  // Points to a counter of the test, which can be read after the relay is destroyed.
  int* releases = nullptr;

  rtc::SocketAddress server() const override { return server_addr; }
  std::optional<rtc::SocketAddress> relayed() const override { return relayed_addr; }
  RelayInput handle_datagram(std::span<const std::uint8_t>, core::Instant) override { return next_input; }
  std::vector<std::uint8_t> wrap(const rtc::SocketAddress&, std::span<const std::uint8_t> p, core::Instant) override {
    return {p.begin(), p.end()};
  }
  std::vector<std::vector<std::uint8_t>> tick(core::Instant) override { return std::exchange(requests, {}); }
  std::optional<core::Instant> next_deadline() const override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> release_request() override {
    if (releases) ++*releases;
    return std::exchange(release, std::nullopt);
  }
};

}  // namespace tavimo::client::test
