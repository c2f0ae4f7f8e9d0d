#pragma once
// Keys in ascending order over a circular buffer, each with a slot number. Frames mostly come and go
// in key order, so adding at either end and removing at either end are O(1); a lookup is a binary
// search over contiguous entries; the rare insertion or removal inside shifts the nearer side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavimo::decode::detail {

class KeyRing {
public:
  struct Entry {
    std::uint64_t key = 0;
    std::uint32_t slot = 0;
  };

  // Room for `capacity` entries before the first growth (rounded up to a power of two).
  explicit KeyRing(std::size_t capacity = 16) {
    std::size_t n = 16;
    while (n < capacity) n *= 2;
    buf_.resize(n);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th smallest entry.
  const Entry& operator[](std::size_t i) const { return buf_[(head_ + i) & mask()]; }
  const Entry& front() const { return (*this)[0]; }
  const Entry& back() const { return (*this)[size_ - 1]; }

  // Index of the first key not below `key`; size() when there is none. The ends are looked at
  // first: that is where frames are usually found.
  std::size_t lower_bound(std::uint64_t key) const {
    if (size_ == 0 || key <= front().key) return 0;
    if (back().key < key) return size_;
    // front < key <= back: the answer is in (0, size).
    std::size_t lo = 0, n = size_;
    while (n > 1) {
      std::size_t half = n / 2;
      lo = (*this)[lo + half].key < key ? lo + half : lo;
      n -= half;
    }
    return lo + 1;
  }

  // Looks at the oldest entry, then at the newest ones one by one: frames are mostly taken out at the
  // old end and stamped at the new one.
  std::optional<std::size_t> find(std::uint64_t key) const {
    if (size_ == 0 || key < front().key) return std::nullopt;
    if (key == front().key) return 0;
    const std::size_t near = std::min<std::size_t>(size_, kNearBack);
    for (std::size_t n = 1; n <= near; ++n) {
      const std::uint64_t k = (*this)[size_ - n].key;
      if (k == key) return size_ - n;
      if (k < key) return std::nullopt;
    }
    if (near == size_) return std::nullopt;
    std::size_t i = lower_bound(key);
    if (i == size_ || (*this)[i].key != key) return std::nullopt;
    return i;
  }

  // Adds the key with its slot and gives its index and true; a key already held keeps its slot and
  // gives its index and false.
  std::pair<std::size_t, bool> insert(std::uint64_t key, std::uint32_t slot) {
    if (size_ == buf_.size()) grow();
    if (size_ == 0 || back().key < key) {
      at(size_) = {key, slot};
      return {size_++, true};
    }
    if (key < front().key) {
      head_ = (head_ - 1) & mask();
      ++size_;
      at(0) = {key, slot};
      return {0, true};
    }
    std::size_t i = lower_bound(key);
    if ((*this)[i].key == key) return {i, false};
    if (i < size_ / 2) {
      head_ = (head_ - 1) & mask();
      ++size_;
      for (std::size_t j = 0; j < i; ++j) at(j) = at(j + 1);
    } else {
      ++size_;
      for (std::size_t j = size_ - 1; j > i; --j) at(j) = at(j - 1);
    }
    at(i) = {key, slot};
    return {i, true};
  }

  void erase(std::size_t i) {
    if (i < size_ / 2) {
      for (std::size_t j = i; j > 0; --j) at(j) = at(j - 1);
      head_ = (head_ + 1) & mask();
    } else {
      for (std::size_t j = i; j + 1 < size_; ++j) at(j) = at(j + 1);
    }
    --size_;
  }

private:
  static constexpr std::size_t kNearBack = 32;

  std::size_t mask() const { return buf_.size() - 1; }
  Entry& at(std::size_t i) { return buf_[(head_ + i) & mask()]; }

  void grow() {
    std::vector<Entry> bigger(buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    buf_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<Entry> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavimo::decode::detail
