/*
 * Runs a Peer inside a test as two coroutines that share one Driven: read_socket puts datagrams
 * into the peer, drive takes its outputs and records the events. The wake timer ties them
 * together: drive sleeps on it until the peer's next deadline, and cancelling it makes drive poll
 * again at once. A test that calls the peer directly has to cancel wake afterwards, or the new
 * output waits for the old deadline. Both coroutines hold the Driven by reference, so it has to
 * outlive them.
 */
#pragma once
// Drives Peers on one io_context the way the session does: a reader per socket feeding handle_datagram,
// and poll_output until a timeout, which is armed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"

namespace tavimo::client::test {

struct Driven {
  Driven(boost::asio::io_context& io, Peer p) : peer(std::move(p)), wake(io) {}
  Peer peer;
  boost::asio::steady_timer wake;
  std::vector<rtc::Event> events;
  bool stopping = false;

  template <class T>
  std::vector<T> all() const {
    // Copies, in the order the events were recorded; later events do not show up in a list already
    // returned.
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  // Ends the reader and the drive at their next wake-up.
  void stop() {
    // The flag is what ends drive: a cancelled wait without it only leads to another poll.
    stopping = true;
    for (const auto& socket : peer.sockets()) socket->cancel();
    wake.cancel();
  }
};

inline boost::asio::awaitable<void> read_socket(Driven& d, std::size_t index = 0) {
  namespace asio = boost::asio;
  auto socket = d.peer.sockets()[index];
  std::array<std::uint8_t, 2048> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    // as_tuple returns the error as a value, so a cancel ends the loop without an exception.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec || d.stopping) co_return;
    auto taken = d.peer.handle_datagram(to_socket_address(from), std::span(buf.data(), n));
    EXPECT_TRUE(taken) << taken.error().to_string();
    // The datagram may have produced output or moved the deadline, so drive must not sleep on.
    d.wake.cancel();
  }
}

inline boost::asio::awaitable<void> drive(Driven& d) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  while (!d.stopping) {
    auto out = co_await d.peer.poll_output(5s);
    if (d.stopping) co_return;
    if (!out) {
      ADD_FAILURE() << out.error().to_string();
      co_return;
    }
    if (out->kind == PeerOutput::Kind::Closed) co_return;
    // Events are taken one after another without sleeping; the loop waits only once the peer
    // reports a timeout.
    if (out->kind == PeerOutput::Kind::Event) {
      d.events.push_back(*out->event);
      continue;
    }
    d.wake.expires_at(out->at);
    co_await d.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait ends by expiry or by a cancel. The peer is told of the timeout only if the deadline
    // has passed; after an early wake-up the loop just polls.
    auto now = std::chrono::steady_clock::now();
    if (now >= out->at) {
      auto done = d.peer.handle_timeout(now);
      EXPECT_TRUE(done) << done.error().to_string();
    }
  }
}

// Polls `done` every 2 ms for up to 10 s.
inline boost::asio::awaitable<bool> wait_for(boost::asio::io_context& io, const std::function<bool()>& done) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  asio::steady_timer t(io);
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) co_return true;
    t.expires_after(2ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // One last check, for a condition that came true during the final wait.
  co_return done();
}

// Channel ids are matched against the peer's channel table as it is at the time of the call.
inline std::vector<std::string> received(const Driven& d, ChannelKind kind) {
  std::vector<std::string> out;
  for (const auto& m : d.all<rtc::events::ChannelData>())
    if (d.peer.state().channels.kind(m.id) == kind) out.emplace_back(m.data.begin(), m.data.end());
  return out;
}

// A view, not a copy: the text has to outlive its use.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Connected, with both control channels open.
inline bool connected_with_channels(const Driven& d) {
  const auto& s = d.peer.state();
  return s.connected && s.channels.open_id(0) && s.channels.open_id(1);
}

}  // namespace tavimo::client::test
