// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 also sees the default-made result of co_spawn's completion as maybe uninitialized (a false positive).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/session/reconnect_select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <random>

#include "app/session/room_loop.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

namespace {

// Waits for one of two things during a reconnect and hands back whichever came first. Both selects
// poll their two sources without blocking, with a random starting branch, then sleep on the
// LoopTimer and poll again while neither is ready. The join attempt runs as its own task, stores
// its result in state shared with RunningAttempt and calls the waker, so a command that wins
// leaves the attempt running for a later select or for finish().
std::uint32_t random_start() {
  thread_local std::minstd_rand random(std::random_device{}());
  return static_cast<std::uint32_t>(random() % 2);
}

// A command taken now, when there is one (or the queue's end).
std::optional<NextCommand> try_command(core::Receiver<SessionCommand>& commands) {
  auto r = commands.try_recv();
  if (r) return NextCommand(std::move(*r));
  // A value holding an empty command means the queue is closed; the plain nullopt below means
  // nothing is queued yet, so the caller goes on waiting.
  if (r.error() == core::RecvError::Closed) return NextCommand(std::nullopt);
  return std::nullopt;
}

asio::awaitable<JoinResult> guarded(asio::awaitable<JoinResult> attempt) {
  // Once abandoned, the attempt's own waits still run to their end instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(attempt);
}

}  // namespace

asio::awaitable<std::variant<NextCommand, DelayOver>> reconnect_wait_select(LoopTimer& timer,
                                                                            core::Receiver<SessionCommand>& commands,
                                                                            core::Instant at) {
  for (;;) {
    std::optional<NextCommand> command;
    bool over = false;
    auto won = poll_branches(2, 0, random_start(), [&](int i) {
      if (i == 0) return (command = try_command(commands)).has_value();
      // An instant already past ends the delay on the first poll, unless a command wins it.
      return over = timer.clock().now() >= at;
    });
    if (won && *won == 0) co_return std::move(*command);
    if (won) co_return DelayOver{};
    // Returning from the wait decides nothing by itself: a wake and the deadline both lead to
    // another poll.
    co_await timer.wait(at);
  }
}

RunningAttempt::RunningAttempt(const asio::any_io_executor& executor, asio::awaitable<JoinResult> attempt,
                               LoopWaker waker)
    : shared_(std::make_shared<Shared>()) {
  // The handler holds its own reference to the shared state, so the result slot and the
  // cancellation signal last until the task ends.
  asio::co_spawn(executor, guarded(std::move(attempt)),
                 asio::bind_cancellation_slot(shared_->stop.slot(),
                                              [shared = shared_, waker](std::exception_ptr e, JoinResult result) {
                                                if (e) std::rethrow_exception(e);
                                                // Stored before the wake, so whoever wakes finds
                                                // done() true.
                                                shared->result.emplace(std::move(result));
                                                waker();
                                              }));
}

// The wait has no deadline, so the waker given to the constructor must be one that wakes this
// timer.
asio::awaitable<void> RunningAttempt::finish(LoopTimer& timer) {
  while (!done()) co_await timer.wait(std::nullopt);
}

asio::awaitable<std::variant<NextCommand, JoinResult>> reconnect_attempt_select(
    LoopTimer& timer, RunningAttempt& attempt, core::Receiver<SessionCommand>& commands) {
  for (;;) {
    std::optional<NextCommand> command;
    auto won = poll_branches(2, 0, random_start(), [&](int i) {
      if (i == 0) return attempt.done();
      return (command = try_command(commands)).has_value();
    });
    // The result is moved out while done() stays true, so an attempt must not be selected on again
    // after this.
    if (won && *won == 0) co_return attempt.take();
    if (won) co_return std::move(*command);
    co_await timer.wait(std::nullopt);
  }
}

}  // namespace tavimo::session
