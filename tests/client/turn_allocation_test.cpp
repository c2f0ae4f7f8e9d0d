/*
 * Plays whole TURN allocations against scripted servers on a manual clock, with no sockets. `run`
 * acts as the event loop: it polls the allocation, passes each request to the script, delivers the
 * answers 10 ms later or lets the window expire, and notes when requests left. The tests compare
 * the result, its error text and the send times, since those times show whether a request was a
 * new round or a repeat within the same one.
 */
#include "client/turn_allocation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/direct_preparation.hpp"
#include "core/clock.hpp"
#include "fake_turn_server.hpp"

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::Bytes;
using testing::FakeTurnServer;

// Runs an allocation against a server script on the manual clock: `answer` gets the number of the
// request (0-based) and its bytes, and returns the datagrams the server sends back after 10 ms.
struct Run {
  std::expected<SocketAddress, AllocationFailure> result;
  std::vector<core::Duration> sends;  // when each request left, from the start
  // Set only when the allocation finishes.
  int rounds = 0;
};
Run run(FakeTurnServer& server, const std::function<std::vector<Bytes>(int, const Bytes&)>& answer) {
  core::ManualClock clock;
  const auto start = clock.now();
  TurnAllocation allocation(server.client());
  // The result starts as a failure, so a run that hits the guard cannot be mistaken for an
  // allocation.
  Run r{std::unexpected(AllocationFailure{}), {}, 0};
  int n = 0;
  std::vector<Bytes> in_flight;
  // Bounds the number of polls, so an allocation that never reaches Done fails the test instead of
  // hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    auto out = allocation.poll(clock.now());
    if (auto* done = std::get_if<TurnAllocation::Done>(&out)) {
      r.result = done->result;
      r.rounds = allocation.rounds_used();
      return r;
    }
    if (auto* send = std::get_if<TurnAllocation::Send>(&out)) {
      EXPECT_EQ(send->to, server.address);
      r.sends.push_back(clock.now() - start);
      // Replaces whatever was in flight: an answer belongs to the latest request, and a silent
      // script leaves the list empty.
      in_flight = answer(n++, send->bytes);
      continue;
    }
    const auto until = std::get<TurnAllocation::Wait>(out).until;
    // An answer arrives only if 10 ms from now still lies inside the window; otherwise the clock
    // jumps straight to the end of the window, so a silent server costs no real time.
    if (!in_flight.empty() && clock.now() + 10ms < until) {
      clock.advance(10ms);
      // exchange empties `in_flight` before delivery, so each datagram arrives once and the next
      // wait runs to its end.
      for (const auto& datagram : std::exchange(in_flight, {}))
        allocation.handle_datagram(server.address, datagram, clock.now());
    } else {
      clock.advance_to(until);
    }
  }
  ADD_FAILURE() << "the allocation never finished";
  return r;
}

TEST(TurnAllocation, UnauthorizedThenAllocated) {
  FakeTurnServer server;
  auto r = run(server, [&](int n, const Bytes& request) {
    return std::vector<Bytes>{n == 0 ? server.unauthorized(request) : server.success(request)};
  });
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  EXPECT_EQ(*r.result, server.relayed);
  EXPECT_EQ(r.rounds, 2);
  // The second request leaves at 10 ms, on arrival of the 401, and does not wait for the first
  // window to end at 500 ms.
  EXPECT_EQ(r.sends, (std::vector<core::Duration>{0ms, 10ms}));
}

TEST(TurnAllocation, RoundsAndTheirFailures) {
  FakeTurnServer server;
  const std::string at = server.address.to_string();
  // Captured by reference and counted up for each 438, so that every stale answer brings a nonce
  // the client has not seen: n1, n2, n3.
  int nonce = 0;
  const struct {
    const char* what;
    std::function<std::vector<Bytes>(int, const Bytes&)> answer;
    std::string failure;
    std::string line;
    std::vector<core::Duration> sends;
  } cases[] = {
      {"silent server: two sends of the first round",
       [](int, const Bytes&) { return std::vector<Bytes>{}; },
       "turn: no response from " + at,
       "turn " + at + " falhou: turn: no response from " + at,
       {0ms, 500ms}},
      {"a new nonce every time: four rounds",
       [&](int n, const Bytes& request) {
         return std::vector<Bytes>{n == 0 ? server.unauthorized(request)
                                          : server.stale_nonce(request, "n" + std::to_string(++nonce))};
       },
       "turn: " + at + " keeps asking for credentials",
       "turn " + at + " falhou: turn: " + at + " keeps asking for credentials",
       {0ms, 10ms, 20ms, 30ms}},
      {"401 to the credentials as well",
       [&](int, const Bytes& request) { return std::vector<Bytes>{server.unauthorized(request)}; },
       "turn: credentials refused",
       "turn " + at + " falhou: turn: credentials refused",
       {0ms, 10ms}},
      {"refused",
       [&](int n, const Bytes& request) {
         return std::vector<Bytes>{n == 0 ? server.unauthorized(request) : server.error(request, 486)};
       },
       "turn: allocate refused with error 486",
       "turn " + at + " falhou: turn: allocate refused with error 486",
       {0ms, 10ms}},
      {"the second round is silent",
       [&](int n, const Bytes& request) {
         // The 401 arrives at 10 ms and starts the second round, whose own 500 ms window puts the
         // repeat at 510 ms, not at 500.
         return n == 0 ? std::vector<Bytes>{server.unauthorized(request)} : std::vector<Bytes>{};
       },
       "turn: no response from " + at,
       "turn " + at + " falhou: turn: no response from " + at,
       {0ms, 10ms, 510ms}},
  };
  for (const auto& c : cases) {
    auto r = run(server, c.answer);
    ASSERT_FALSE(r.result) << c.what;
    EXPECT_EQ(r.result.error().to_string(), c.failure) << c.what;
    // In these rows peer_error_text() gives the same text as to_string(), and the log line puts
    // the server address in front of it.
    EXPECT_EQ(turn_failed_line(server.address, r.result.error().peer_error_text()), c.line) << c.what;
    EXPECT_EQ(r.sends, c.sends) << c.what;
  }
}

TEST(TurnAllocation, StrayDatagramsDoNotEndTheWindow) {
  FakeTurnServer server;
  core::ManualClock clock;
  TurnAllocation allocation(server.client());
  auto out = allocation.poll(clock.now());
  const Bytes request = std::get<TurnAllocation::Send>(out).bytes;
  clock.advance(100ms);
  allocation.handle_datagram(addr("192.0.2.99:3478"), server.unauthorized(request), clock.now());
  // This success answers a request of another client, so its transaction id does not match the one
  // awaited here, although it comes from the right address.
  allocation.handle_datagram(server.address, server.success(server.client().allocate_request()), clock.now());
  allocation.handle_datagram(server.address, Bytes{1, 2, 3}, clock.now());
  out = allocation.poll(clock.now());
  ASSERT_TRUE(std::holds_alternative<TurnAllocation::Wait>(out));
  // The window still ends 500 ms after the first send, which was at time zero; the datagrams at
  // 100 ms did not extend it.
  EXPECT_EQ(std::get<TurnAllocation::Wait>(out).until, core::Instant{} + 500ms);
  EXPECT_EQ(allocation.rounds_used(), 1);

  // A socket error ends the allocation at the next poll, with time left in the window.
  allocation.fail(std::make_error_code(std::errc::connection_refused));
  out = allocation.poll(clock.now());
  const auto& result = std::get<TurnAllocation::Done>(out).result;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().peer_error_text(), "io: " + std::make_error_code(std::errc::connection_refused).message());
}

}  // namespace
}  // namespace tavimo::client
