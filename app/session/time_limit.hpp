#pragma once
// Time limits of the session's network steps, measured on the injected clock. A limit that passes aborts
// the operation (closes its socket, cancels its resolver) and waits for it to give up; so does a
// cancellation of the calling task.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"

namespace tavimo::session {

namespace detail {
// How long one wait of the real timer lasts: exactly the rest for the system clock; a millisecond for
// any other clock (a manual clock in tests), which is then looked at again.
inline core::Duration wait_step(const core::Clock& clock, core::Duration rest) {
  if (&clock != &core::system_clock() && rest > std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return rest;
}
}  // namespace detail

// Returns once `at` has passed on the clock.
inline boost::asio::awaitable<void> sleep_until(const core::Clock& clock, core::Instant at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto now = clock.now();
    if (now >= at) co_return;
    timer.expires_after(detail::wait_step(clock, at - now));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

// The operation's result, or none when `limit` passed first; `abort` then makes the operation end.
template <class T>
boost::asio::awaitable<std::optional<T>> within(const core::Clock& clock, core::Duration limit,
                                                boost::asio::awaitable<T> operation, std::function<void()> abort) {
  auto executor = co_await boost::asio::this_coro::executor;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex) : wake(ex) {}
    std::optional<T> result;
    bool done = false;
    boost::asio::steady_timer wake;
  };
  auto shared = std::make_shared<Shared>(executor);
  boost::asio::co_spawn(executor, std::move(operation), [shared](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    shared->result.emplace(std::move(value));
    shared->done = true;
    shared->wake.cancel();
  });
  auto at = clock.now() + limit;
  bool aborted = false;
  while (!shared->done) {
    auto now = clock.now();
    if (now >= at && !aborted) {
      aborted = true;
      if (abort) abort();
      continue;
    }
    shared->wake.expires_after(aborted ? std::chrono::milliseconds(1) : detail::wait_step(clock, at - now));
    boost::system::error_code ec;
    co_await shared->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The caller was cancelled (an abandoned attempt): end the operation as if its limit had passed.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (!aborted && !shared->done && state.cancelled() != boost::asio::cancellation_type::none) at = clock.now();
  }
  if (aborted) co_return std::nullopt;
  co_return std::move(shared->result);
}

}  // namespace tavimo::session
