#pragma once
// The one timer of the session thread's event loop: a wait ends when a deadline passes on the injected
// clock or when a wake-up arrives. Wake-ups come from any thread (the window's commands, GStreamer's
// streaming threads) and from the loop itself; one that arrives while no wait runs ends the next wait at
// once, so none is lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "client/peer/output_drive.hpp"
#include "core/clock.hpp"

namespace tavimo::session {

namespace detail {
struct WakeState {
  std::mutex mutex;
  bool alive = false;  // a loop timer runs
  boost::asio::any_io_executor executor;
  std::atomic<bool> woken{false};
  boost::asio::steady_timer* timer = nullptr;  // the wait's own timer; touched on the loop's thread only
};
}  // namespace detail


// Copyable and callable from any thread; does nothing once the loop's timer is gone.
class LoopWaker {
public:
  LoopWaker() = default;
  explicit LoopWaker(std::shared_ptr<detail::WakeState> state) : state_(std::move(state)) {}
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

private:
  std::shared_ptr<detail::WakeState> state_;
};

class LoopTimer {
public:
  // A clock other than the system clock (a manual clock in tests) is looked at again every
  // `manual_step` of real time while a wait runs, so that moving it by hand ends the wait.
  LoopTimer(const boost::asio::any_io_executor& executor, const core::Clock& clock,
            std::shared_ptr<detail::WakeState> wake = make_wake_state(),
            core::Duration manual_step = std::chrono::milliseconds(1));
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  LoopWaker waker() const { return LoopWaker(state_); }
  // Wake-ups made before the timer exists (the loop's queues are created first) reach it once it runs.
  static std::shared_ptr<detail::WakeState> make_wake_state() { return std::make_shared<detail::WakeState>(); }
  const core::Clock& clock() const { return clock_; }

  // Ends when `deadline` (none: no deadline) has passed on the clock, or at a wake-up. True when woken.
  boost::asio::awaitable<bool> wait(std::optional<core::Instant> deadline);
  // Takes a pending wake-up without waiting; true when there was one.
  bool take_wake() { return state_->woken.exchange(false); }

private:
  void arm(boost::asio::steady_timer::time_point at);

  const core::Clock& clock_;
  core::Duration manual_step_;
  bool system_;
  // The deadline stays armed across waits; a wait itself is on `wait_`, which never expires and ends when
  // the deadline fires or a wake-up cancels it.
  boost::asio::steady_timer deadline_;
  std::optional<core::Instant> armed_;
  boost::asio::steady_timer wait_;
  std::shared_ptr<detail::WakeState> state_;
};

}  // namespace tavimo::session
