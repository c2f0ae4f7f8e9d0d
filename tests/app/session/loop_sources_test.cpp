// The room loop's sources on an event loop the test runs: socket readers, the direct set-up task and the
// two waits of a reconnect.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "app/session/direct_setup.hpp"
#include "app/session/reconnect_select.hpp"
#include "app/session/socket_readers.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Runs the loop for a while; a loop that ran out of work is restarted first.
void pump(asio::io_context& io, std::chrono::milliseconds d) {
  // Once run_for has returned for lack of work the context counts as stopped, and a further
  // run_for would return at once without running what was posted since.
  io.restart();
  io.run_for(d);
}

// Returns the task's result, or nothing when the limit passes. It runs the loop in short slices
// because other work on the same io, such as an attempt waiting at a closed gate, may never end
// and would keep a plain run() from returning.
template <class T>
std::optional<T> run_until_done(asio::io_context& io, asio::awaitable<T> task, core::Duration limit = 5s) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  // The limit is real time, so it also ends a wait on a ManualClock that nobody advances.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < until) pump(io, 5ms);
  return out;
}

// The queue holds only 4 datagrams, so a few sends are enough to fill it. The socket is shared so
// that its use count shows whether a reader is still alive. `io` is declared first and so
// destroyed last, after the sockets and the queue that use it.
struct ReaderFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<udp::socket> socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket sender{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  DatagramQueue queue = std::make_shared<LoopQueue<Datagram>>(io.get_executor(), 4);

  void send(std::size_t bytes) {
    std::vector<std::uint8_t> payload(bytes, 0x5a);
    sender.send_to(asio::buffer(payload), socket->local_endpoint());
  }
  // Popping makes room for a reader that waits on the full queue. The result can be shorter than n
  // after 5 s, or longer if more was waiting, so callers check its size before they index it.
  std::vector<Datagram> take(std::size_t n) {
    std::vector<Datagram> out;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      io.run_for(2ms);
      while (auto d = queue->try_pop()) out.push_back(std::move(*d));
    }
    return out;
  }
};

// An empty datagram is valid in UDP and must not be read as the end of the stream; 9000 bytes
// checks that a datagram beyond the usual 1500-byte Ethernet frame is not cut.
TEST_F(ReaderFixture, RoomLoopReadersForwardEmptyAndLargeDatagramsWhole) {
  auto readers = spawn_socket_readers(io.get_executor(), {socket}, Leg::watch(9), queue);
  ASSERT_EQ(readers.size(), 1u);
  send(0);
  send(9000);
  auto got = take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].bytes.empty());
  EXPECT_EQ(got[1].bytes.size(), 9000u);
  EXPECT_EQ(got[1].bytes.back(), 0x5a);
  EXPECT_EQ(got[1].leg, Leg::watch(9));
  EXPECT_EQ(got[1].from.port, sender.local_endpoint().port());
}

// What waits on the socket is read in batches (more than one batch here), each datagram whole and in
// order, also when the queue fills between them.
TEST_F(ReaderFixture, RoomLoopReadersTakeWaitingDatagramsInBatches) {
  // Within the socket's receive buffer: about 30 kB.
  for (std::size_t i = 0; i < 2 * kReaderBatch + 5; ++i) send(i % 3 == 0 ? 1200 : i + 1);
  // Started after the sends, so the reader finds everything waiting at its first read.
  auto readers = spawn_socket_readers(io.get_executor(), {socket}, Leg::publish(), queue);
  auto got = take(2 * kReaderBatch + 5);
  ASSERT_EQ(got.size(), 2 * kReaderBatch + 5);
  // The sizes run 1200, 2, 3, 1200, 5, 6 and so on, so a datagram that is swapped, merged or cut
  // shows at its index.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes.size(), i % 3 == 0 ? 1200 : i + 1) << i;
    EXPECT_EQ(got[i].from.port, sender.local_endpoint().port());
  }
}

TEST_F(ReaderFixture, RoomLoopReadersEndWhenTheQueueCloses) {
  auto readers = spawn_socket_readers(io.get_executor(), {socket}, Leg::publish(), queue);
  io.run_for(5ms);
  EXPECT_EQ(socket.use_count(), 2);  // the reader holds one
  queue->close();
  // Wakes a reader that is waiting on the socket, so that it gets as far as the closed queue.
  send(10);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (socket.use_count() > 1 && std::chrono::steady_clock::now() < until) io.run_for(2ms);
  // Only the fixture's pointer is left, so the reader has ended and let go of the socket.
  EXPECT_EQ(socket.use_count(), 1);
}

TEST_F(ReaderFixture, RoomLoopReadersWaitWhileTheQueueIsFull) {
  auto readers = spawn_socket_readers(io.get_executor(), {socket}, Leg::publish(), queue);
  for (int i = 0; i < 6; ++i) send(static_cast<std::size_t>(i + 1));
  io.run_for(50ms);
  // Six were sent and the queue holds 4, so the last two must wait outside it until take() makes
  // room.
  EXPECT_EQ(queue->size(), 4u);
  auto got = take(6);
  ASSERT_EQ(got.size(), 6u);  // nothing dropped, in order
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes.size(), i + 1);
}

// The room loop hands what waits to the stacks in batches of at most kReaderBatch, in order; a batch ends
// early when the queue runs dry, and what stays queued comes first in the next one.
TEST(RoomLoopDatagramBatch, TakesWhatWaitsUpToTheBatchInOrder) {
  asio::io_context io;
  LoopQueue<Datagram> queue(io.get_executor(), 1024);
  // A datagram's size is its serial number, starting at 0 with an empty one. ASSERT_TRUE leaves
  // only this lambda, not the test.
  auto fill = [&](std::size_t n, std::size_t first) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(queue.try_push({Leg::publish(), std::vector<std::uint8_t>(first + i), {}}));
  };
  std::vector<std::size_t> routed;
  auto take = [&] {
    routed.clear();
    return take_datagram_batch(queue, kReaderBatch, [&](Datagram d) { routed.push_back(d.bytes.size()); });
  };
  // The first step leaves 8 behind, the second adds nothing and takes just those 8, and the third
  // finds an empty queue and must return 0 instead of waiting.
  const struct {
    std::size_t queued;  // added before the batch
    std::size_t taken, left;
  } steps[] = {{kReaderBatch + 8, kReaderBatch, 8}, {0, 8, 0}, {0, 0, 0}, {kReaderBatch, kReaderBatch, 0}, {1, 1, 0}};
  // Both counters run on across the steps. After the first, next_size is kReaderBatch + 8 and
  // expect_first is kReaderBatch, so the second batch must begin with the oldest datagram left
  // over.
  std::size_t next_size = 0, expect_first = 0;
  for (const auto& step : steps) {
    fill(step.queued, next_size);
    next_size += step.queued;
    ASSERT_EQ(take(), step.taken);
    EXPECT_EQ(queue.size(), step.left);
    for (std::size_t i = 0; i < routed.size(); ++i) EXPECT_EQ(routed[i], expect_first + i);
    expect_first += routed.size();
  }
}

TEST(RoomLoopDirectSetup, AFailedPreparationStillYieldsOneRecord) {
  asio::io_context io;
  auto prepared = std::make_shared<LoopQueue<PreparedItem>>(io.get_executor(), kPreparedQueue);
  DirectSetup setup;
  setup.server_addr = *SocketAddress::parse("127.0.0.1:8443");
  setup.ice_servers = {protocol::IceServer{{"stun:127.0.0.1:9"}, std::nullopt, std::nullopt}};
  setup.fallback_ip = *IpAddress::parse("127.0.0.1");
  setup.epoch = 12;
  setup.viewer = SessionId{7};
  setup.switches = {};
  // No local address toward the server: the preparation fails.
  setup.probes = {[] { return std::optional<IpAddress>{}; }, [] { return std::optional<IpAddress>{}; },
                  [](const SocketAddress&) -> std::expected<IpAddress, std::error_code> {
                    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
                  }};
  spawn_direct_setup(io.get_executor(), std::move(setup), prepared);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (prepared->empty() && std::chrono::steady_clock::now() < until) io.run_for(2ms);
  // Gives a wrongly sent second record time to arrive before the count is checked.
  io.run_for(10ms);
  ASSERT_EQ(prepared->size(), 1u);
  auto item = std::move(*prepared->try_pop());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PreparedConnection>>(item));
  auto& record = std::get<std::unique_ptr<PreparedConnection>>(item);
  EXPECT_FALSE(record->outcome.has_value());
  // The network_unreachable from the scripted probe arrives as an Io error, and the record still
  // carries the epoch, viewer and ICE servers of its request.
  EXPECT_EQ(record->outcome.error().kind, SessionError::Kind::Io);
  EXPECT_EQ(record->epoch, 12u);
  EXPECT_EQ(record->viewer, SessionId{7});
  ASSERT_EQ(record->ice_servers.size(), 1u);
}

// Time on the ManualClock moves only when a test advances it, so delays are tested without waiting
// for them. The timer is built from `io` and `clock` and has to be declared after both.
struct ReconnectFixture : ::testing::Test {
  asio::io_context io;
  core::ManualClock clock;
  LoopTimer timer{io.get_executor(), clock};
  core::Sender<SessionCommand> tx;
  core::Receiver<SessionCommand> rx;
  ReconnectFixture() { std::tie(tx, rx) = core::make_channel<SessionCommand>(kCommandQueue); }
  // The command goes into the channel before the wake-up, so that the select it wakes finds it
  // there.
  void send(SessionCommand c) {
    ASSERT_TRUE(tx.try_send(std::move(c)));
    timer.waker()();
  }
};

TEST_F(ReconnectFixture, RoomLoopReconnectWaitEndsWithACommandOrTheDelay) {
  auto at = clock.now() + 1s;
  asio::post(io, [&] { send(command::StopTransmission{}); });
  auto got = run_until_done(io, reconnect_wait_select(timer, rx, at));
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<NextCommand>(*got));
  EXPECT_TRUE(std::holds_alternative<command::StopTransmission>(*std::get<NextCommand>(*got)));

  bool over = false;
  // Spawned directly, not through run_until_done, because the clock has to be advanced while the
  // wait is pending.
  asio::co_spawn(io, reconnect_wait_select(timer, rx, at), [&](std::exception_ptr, std::variant<NextCommand, DelayOver> v) {
    over = std::holds_alternative<DelayOver>(v);
  });
  pump(io, 20ms);
  EXPECT_FALSE(over);
  // The clock now stands exactly at `at`, so reaching the deadline must be enough to end the wait.
  clock.advance(1s);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!over && std::chrono::steady_clock::now() < until) pump(io, 2ms);
  EXPECT_TRUE(over);

  tx.reset();  // every sender gone
  // The hour never passes on the manual clock, so only the closed channel can end this wait. It
  // shows as a NextCommand without a value, not as DelayOver.
  got = run_until_done(io, reconnect_wait_select(timer, rx, clock.now() + 1h));
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<NextCommand>(*got));
  EXPECT_FALSE(std::get<NextCommand>(*got).has_value());
}

// An attempt that succeeds when its gate opens, or fails at once when abandoned.
struct AttemptGate {
  asio::steady_timer timer;
  bool open = false;
  // The flag is set before the cancel, because the resumed attempt reads it to tell an opened gate
  // from an abandoned attempt.
  void open_now() {
    open = true;
    timer.cancel();
  }
};
// The timer never expires in these tests, so the wait ends only by cancellation. redirect_error
// turns that into an error code instead of an exception, and gate.open then decides the result.
// Both references must outlive the coroutine.
asio::awaitable<JoinResult> gated_attempt(AttemptGate& gate, bool& abandoned) {
  boost::system::error_code ec;
  co_await gate.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!gate.open) {
    abandoned = true;
    co_return std::unexpected(SessionError::with_text(SessionError::Kind::Timeout, "conectar ao servidor"));
  }
  co_return JoinResult{};
}

TEST_F(ReconnectFixture, RoomLoopReconnectAttemptRunsOnAfterACommand) {
  AttemptGate gate{asio::steady_timer(io, std::chrono::steady_clock::time_point::max())};
  bool abandoned = false;
  RunningAttempt attempt(io.get_executor(), gated_attempt(gate, abandoned), timer.waker());
  asio::post(io, [&] { send(command::SetMixer{}); });
  auto first = run_until_done(io, reconnect_attempt_select(timer, attempt, rx));
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<NextCommand>(*first));
  // The command ended the select but not the attempt, which is still waiting at its gate.
  EXPECT_FALSE(attempt.done());
  // The same attempt is awaited again and delivers its result.
  asio::post(io, [&] { gate.open_now(); });
  auto second = run_until_done(io, reconnect_attempt_select(timer, attempt, rx));
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<JoinResult>(*second));
  EXPECT_TRUE(std::get<JoinResult>(*second).has_value());
  EXPECT_FALSE(abandoned);
}

TEST_F(ReconnectFixture, RoomLoopReconnectAbandonedAttemptEndsAtOnce) {
  AttemptGate gate{asio::steady_timer(io, std::chrono::steady_clock::time_point::max())};
  bool abandoned = false;
  RunningAttempt attempt(io.get_executor(), gated_attempt(gate, abandoned), timer.waker());
  // Lets the attempt start and reach its wait, so that abandon() interrupts a running one.
  pump(io, 5ms);
  attempt.abandon();
  // The wrapper returns a bool because run_until_done needs a value. The coroutine reaches its
  // captures through the lambda object, a temporary that lives until this whole statement ends.
  auto done = run_until_done(io, [&]() -> asio::awaitable<bool> {
    co_await attempt.finish(timer);
    co_return true;
  }());
  ASSERT_TRUE(done);
  // The gate was never opened, so the attempt went through its own failure path, and take() yields
  // that error.
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(attempt.take().has_value());
}

}  // namespace
}  // namespace tavimo::session
