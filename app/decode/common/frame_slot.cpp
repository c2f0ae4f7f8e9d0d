#include "app/decode/common/frame_slot.hpp"

#include <utility>

namespace tavimo::decode {

std::uint64_t FrameSlot::store(DecodedFrame frame, core::Instant now) {
  std::optional<DecodedFrame> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(frame_, std::move(frame));
    last_frame_time_ = now;
  }
  // `previous` (and perhaps the last share of its pixels) is released outside the lock.
  return decoded_frames_.fetch_add(1, std::memory_order_release) + 1;
}

std::optional<DecodedFrame> FrameSlot::latest() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

std::optional<core::Instant> FrameSlot::last_frame_time() const {
  std::lock_guard lock(mutex_);
  return last_frame_time_;
}

}  // namespace tavimo::decode
