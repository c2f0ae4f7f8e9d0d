#pragma once
// The bounded multi-producer queue and the latest-value cell shared by every thread of the program.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.hpp"

namespace tavimo::core {

enum class SendFailure { Full, Closed };
enum class RecvError { Empty, Timeout, Closed };

// A refused send hands the item back with the reason.
template <class T>
struct Rejected {
  SendFailure reason;
  T item;
};

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never blocks: a full or closed queue gives the item back.
  std::expected<void, Rejected<T>> try_send(T item) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    if (items_.size() >= capacity_) return std::unexpected(Rejected<T>{SendFailure::Full, std::move(item)});
    items_.push_back(std::move(item));
    lock.unlock();
    readable_.notify_one();
    return {};
  }

  // Waits for room; a queue closed before or during the wait gives the item back.
  std::expected<void, T> send(T item) {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return std::unexpected(std::move(item));
    items_.push_back(std::move(item));
    lock.unlock();
    readable_.notify_one();
    return {};
  }

  // Items queued before a close are still delivered; Closed comes once the queue is empty.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    return pop_locked(lock, RecvError::Empty);
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock lock(mutex_);
    readable_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lock, RecvError::Closed);
  }

  // Waits until `deadline` on the steady clock.
  std::expected<T, RecvError> recv_until(Instant deadline) {
    std::unique_lock lock(mutex_);
    readable_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lock, RecvError::Timeout);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(std::chrono::steady_clock::now() + std::chrono::duration_cast<Duration>(d));
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

private:
  std::expected<T, RecvError> pop_locked(std::unique_lock<std::mutex>& lock, RecvError when_empty) {
    if (items_.empty()) return std::unexpected(closed_ ? RecvError::Closed : when_empty);
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    writable_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Channel ends over one BoundedQueue: the queue closes when the last Sender or the Receiver goes away.
template <class T>
class Receiver;

template <class T>
class Sender {
public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { retain(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  std::expected<void, Rejected<T>> try_send(T item) {
    if (!state_) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    return state_->queue.try_send(std::move(item));
  }
  std::expected<void, T> send(T item) {
    if (!state_) return std::unexpected(std::move(item));
    return state_->queue.send(std::move(item));
  }
  bool is_closed() const { return !state_ || state_->queue.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(state_); }
  void reset() {
    release();
    state_.reset();
  }

private:
  struct State {
    explicit State(std::size_t cap) : queue(cap) {}
    BoundedQueue<T> queue;
    std::atomic<std::size_t> senders{1};
  };
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void retain() {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->queue.close();
  }
  std::shared_ptr<State> state_;

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  friend class Receiver<T>;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  std::expected<T, RecvError> try_recv() { return state_ ? state_->queue.try_recv() : std::unexpected(RecvError::Closed); }
  std::expected<T, RecvError> recv() { return state_ ? state_->queue.recv() : std::unexpected(RecvError::Closed); }
  std::expected<T, RecvError> recv_until(Instant deadline) {
    return state_ ? state_->queue.recv_until(deadline) : std::unexpected(RecvError::Closed);
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> d) {
    return state_ ? state_->queue.recv_for(d) : std::unexpected(RecvError::Closed);
  }
  void close() {
    if (state_) state_->queue.close();
  }
  std::size_t size() const { return state_ ? state_->queue.size() : 0; }

private:
  using State = typename Sender<T>::State;
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<typename Sender<T>::State>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// One shared value with a version counter: a single writer stores, readers take snapshots or wait for
// a newer version. Every store counts as new, even when the value is unchanged.
template <class T>
class LatestCell {
public:
  LatestCell() = default;
  explicit LatestCell(T initial) : value_(std::move(initial)) {}

  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  // Changes the value in place under the lock.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      std::forward<F>(f)(value_);
      ++version_;
    }
    changed_.notify_all();
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Runs `f` on the value under the lock (for readers that need a part of a large value).
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // True once the version is above `seen` (or the cell is closed); false when `deadline` passes first.
  bool wait_newer(std::uint64_t seen, Instant deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return version_ > seen || closed_; });
  }

  // Marks the cell closed (its writer is gone) and wakes every waiting reader; the value stays readable.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_{};
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace tavimo::core
