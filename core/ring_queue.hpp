#pragma once
// A first-in first-out queue in one growing ring of slots: once it has grown to the depth it is used
// at, pushing and popping allocate nothing (a deque allocates a block every few large elements).
// T must be default-constructible; a popped slot is reset to T{} so it holds on to nothing.
#include <cstddef>
#include <utility>
#include <vector>

namespace tavimo::core {

template <class T>
class RingQueue {
public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[count_ - 1]; }
  const T& back() const { return (*this)[count_ - 1]; }
  // The i-th element from the front.
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    ++count_;
    back() = std::move(value);
  }

  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }

  // The front element, moved out and popped.
  T take_front() {
    T value = std::move(slots_[head_]);
    pop_front();
    return value;
  }

  void clear() {
    while (count_ != 0) pop_front();
    head_ = 0;
  }

private:
  void grow() {
    const std::size_t size = slots_.empty() ? 8 : 2 * slots_.size();  // a power of two, for the masks
    std::vector<T> slots;
    slots.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) slots.push_back(std::move((*this)[i]));
    slots.resize(size);
    slots_ = std::move(slots);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0, count_ = 0;
};

}  // namespace tavimo::core
