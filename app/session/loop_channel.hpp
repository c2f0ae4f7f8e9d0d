#pragma once
// A queue from other threads into the session thread: senders wake the session's event loop after each
// item and when the last of them goes away (the queue closes), so the loop never blocks on the queue.
#include <cstddef>
#include <expected>
#include <utility>

#include "app/session/loop_timer.hpp"
#include "core/queue.hpp"

namespace tavimo::session {

template <class T>
class LoopSender {
public:
  LoopSender() = default;
  LoopSender(core::Sender<T> sender, LoopWaker wake) : sender_(std::move(sender)), wake_(std::move(wake)) {}
  LoopSender(const LoopSender&) = default;
  LoopSender(LoopSender&&) noexcept = default;
  LoopSender& operator=(const LoopSender& other) {
    if (this != &other) {
      release();
      sender_ = other.sender_;
      wake_ = other.wake_;
    }
    return *this;
  }
  LoopSender& operator=(LoopSender&& other) noexcept {
    if (this != &other) {
      release();
      sender_ = std::move(other.sender_);
      wake_ = std::move(other.wake_);
    }
    return *this;
  }
  ~LoopSender() { release(); }

  // Never waits: a full or closed queue hands the item back.
  std::expected<void, core::Rejected<T>> try_send(T item) {
    auto r = sender_.try_send(std::move(item));
    if (r) wake_();
    return r;
  }
  // Waits while the queue is full (for the headless drivers' thread, never the session's).
  std::expected<void, T> send(T item) {
    auto r = sender_.send(std::move(item));
    if (r) wake_();
    return r;
  }
  bool is_closed() const { return sender_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(sender_); }
  void reset() { release(); }

private:
  void release() {
    if (!sender_) return;
    sender_.reset();  // closes the queue when this was the last sender
    wake_();
    wake_ = {};
  }
  core::Sender<T> sender_;
  LoopWaker wake_;
};

}  // namespace tavimo::session
