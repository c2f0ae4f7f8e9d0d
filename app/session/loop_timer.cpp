#include "app/session/loop_timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavimo::session {

namespace asio = boost::asio;

void LoopWaker::operator()() const {
  if (!state_) return;
  if (state_->woken.exchange(true)) return;  // a wake-up is already on its way
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return;
  asio::post(state_->executor, [state = state_] {
    if (state->timer) state->timer->cancel();
  });
}

LoopTimer::LoopTimer(const asio::any_io_executor& executor, const core::Clock& clock,
                     std::shared_ptr<detail::WakeState> wake, core::Duration manual_step)
    : clock_(clock),
      manual_step_(manual_step),
      system_(&clock == &core::system_clock()),
      timer_(executor),
      state_(std::move(wake)) {
  std::lock_guard lock(state_->mutex);
  state_->executor = executor;
  state_->timer = &timer_;
  state_->alive = true;
}

LoopTimer::~LoopTimer() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  state_->timer = nullptr;
}

asio::awaitable<bool> LoopTimer::wait(std::optional<core::Instant> deadline) {
  for (;;) {
    if (take_wake()) co_return true;
    auto now = clock_.now();
    if (deadline && now >= *deadline) co_return false;
    auto step = deadline ? *deadline - now : core::Duration::max();
    if (deadline && !system_ && step > manual_step_) step = manual_step_;
    if (step == core::Duration::max()) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer_.expires_after(step);
    }
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace tavimo::session
