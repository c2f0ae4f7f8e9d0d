/*
 * Runs the session loop's waits on two Asio timers: `deadline_` fires at a time, and both it and a
 * LoopWaker end a wait by cancelling `wait_`. The waker's atomic flag carries the news and the
 * cancel only gets the coroutine running again, so a cancel that finds no wait pending loses
 * nothing. Each pass of wait() therefore looks at the flag and the clock afresh.
 */
#include "app/session/loop_timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tavimo::session {

namespace asio = boost::asio;

void LoopWaker::operator()() const {
  if (!state_) return;
  if (state_->woken.exchange(true)) return;  // a wake-up is already on its way
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return;
  // Posted because `wait_` is touched on the loop's thread only; the LoopTimer may be gone by the
  // time this runs, so the pointer is checked again.
  asio::post(state_->executor, [state = state_] {
    if (state->timer) state->timer->cancel();
  });
}

LoopTimer::LoopTimer(const asio::any_io_executor& executor, const core::Clock& clock,
                     std::shared_ptr<detail::WakeState> wake, core::Duration manual_step)
    : clock_(clock),
      manual_step_(manual_step),
      system_(&clock == &core::system_clock()),
      deadline_(executor),
      wait_(executor),
      state_(std::move(wake)) {
  wait_.expires_at(asio::steady_timer::time_point::max());
  std::lock_guard lock(state_->mutex);
  state_->executor = executor;
  state_->timer = &wait_;
  state_->alive = true;
}

LoopTimer::~LoopTimer() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  state_->timer = nullptr;
}

void LoopTimer::arm(asio::steady_timer::time_point at) {
  deadline_.expires_at(at);  // ends the wait armed before, as aborted
  deadline_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (!ec && state->timer) state->timer->cancel();
  });
}

asio::awaitable<bool> LoopTimer::wait(std::optional<core::Instant> deadline) {
  for (;;) {
    // Checked before the clock, so a wake-up that coincides with an expired deadline returns true.
    if (take_wake()) co_return true;
    auto now = clock_.now();
    if (deadline && now >= *deadline) co_return false;
    if (deadline && system_ && client::rearm_needed(armed_, *deadline, now)) {
      armed_ = *deadline;
      arm(*deadline);
    } else if (deadline && !system_) {
      // Another clock is looked at again after a real-time step (or sooner, when its deadline is near).
      arm(asio::steady_timer::clock_type::now() + std::min(*deadline - now, manual_step_));
    }
    boost::system::error_code ec;
    co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wake-up, a fired deadline and a cancelled task all abort the wait alike; only the
    // cancellation state tells the last one apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace tavimo::session
