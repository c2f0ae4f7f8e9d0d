#pragma once
// Turns at the signalling websocket's writer: one message is written at a time, the others wait in the
// order they came. On the session thread only (the room loop and a transmission start may both send).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace tavimo::session {

class WriteTurns {
public:
  // Held while writing; gives the turn to the next waiter when it goes.
  class Turn {
  public:
    explicit Turn(WriteTurns* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->pass();
    }

  private:
    WriteTurns* owner_;
  };

  // The turn; none when the waiting task was cancelled first.
  boost::asio::awaitable<std::optional<Turn>> take() {
    if (!busy_) {
      busy_ = true;
      co_return Turn(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiting_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (waiter->granted) co_return Turn(this);
    std::erase(waiting_, waiter);
    co_return std::nullopt;
  }

  bool busy() const { return busy_; }

private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  void pass() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace tavimo::session
