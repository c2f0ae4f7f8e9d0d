#pragma once
// A bounded queue between tasks of the session thread's event loop: senders await room, the room loop
// takes items with try_pop after a wake-up. Single-threaded: every call runs on the loop's thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tavimo::session {

template <class T>
class LoopQueue {
public:
  LoopQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), room_(executor) {
    room_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Waits while the queue is full; false (and the item dropped) once it is closed.
  boost::asio::awaitable<bool> send(T item) {
    while (!closed_ && items_.size() >= capacity_) {
      boost::system::error_code ec;
      co_await room_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    }
    if (closed_) co_return false;
    items_.push_back(std::move(item));
    if (on_item_) on_item_();
    co_return true;
  }
  bool try_push(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (on_item_) on_item_();
    return true;
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    room_.cancel();
    return out;
  }
  // Discards what is queued and refuses further items; waiting senders return false.
  void close() {
    closed_ = true;
    items_.clear();
    room_.cancel();
  }
  bool closed() const { return closed_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Called after every item that goes in (the room loop's wake-up).
  void on_item(std::function<void()> hook) { on_item_ = std::move(hook); }

private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  boost::asio::steady_timer room_;
  std::function<void()> on_item_;
};

template <class T>
using SharedLoopQueue = std::shared_ptr<LoopQueue<T>>;

}  // namespace tavimo::session
