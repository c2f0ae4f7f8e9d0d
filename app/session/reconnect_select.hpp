#pragma once
// The two waits of a reconnect: a command or the end of the back-off delay, and a command or the result
// of a join attempt that keeps running when the command comes first.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "app/session/loop_timer.hpp"
#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "core/queue.hpp"

namespace tavimo::session {

using JoinResult = std::expected<void, SessionError>;

// A command, or none when every sender is gone.
using NextCommand = std::optional<SessionCommand>;
struct DelayOver {};

boost::asio::awaitable<std::variant<NextCommand, DelayOver>> reconnect_wait_select(
    LoopTimer& timer, core::Receiver<SessionCommand>& commands, core::Instant at);

// One join attempt running as a task of its own on the event loop. Dropping it while it runs would leave
// the task behind: abandon() and finish() end it.
class RunningAttempt {
public:
  RunningAttempt(const boost::asio::any_io_executor& executor, boost::asio::awaitable<JoinResult> attempt,
                 LoopWaker waker);
  RunningAttempt(const RunningAttempt&) = delete;
  RunningAttempt& operator=(const RunningAttempt&) = delete;

  bool done() const { return shared_->result.has_value(); }
  // The result once done (taken once).
  JoinResult take() { return std::move(*shared_->result); }
  // Asks the attempt to give up at once: its pending network step ends as if its limit had passed.
  void abandon() { shared_->stop.emit(boost::asio::cancellation_type::terminal); }
  // Waits until the attempt has ended.
  boost::asio::awaitable<void> finish(LoopTimer& timer);

private:
  struct Shared {
    std::optional<JoinResult> result;
    boost::asio::cancellation_signal stop;
  };
  std::shared_ptr<Shared> shared_;
};

boost::asio::awaitable<std::variant<NextCommand, JoinResult>> reconnect_attempt_select(
    LoopTimer& timer, RunningAttempt& attempt, core::Receiver<SessionCommand>& commands);

}  // namespace tavimo::session
