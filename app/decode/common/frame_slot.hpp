#pragma once
// The newest decoded frame of one stream, handed from the decoder's streaming thread to the UI.
// Only the frame handle is swapped or cloned under the lock; pixels are never copied here.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/decode/common/decoded_frame.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {

class FrameSlot {
public:
  FrameSlot() = default;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  // Replaces the frame, records `now` as the last-frame instant, then counts the frame (release
  // ordering: a reader that sees the new count finds this frame or a newer one). Returns the count.
  std::uint64_t store(DecodedFrame frame, core::Instant now);

  // A shared copy of the newest frame; none before the first.
  std::optional<DecodedFrame> latest() const;

  // Frames stored so far (acquire ordering).
  std::uint64_t decoded_frames() const { return decoded_frames_.load(std::memory_order_acquire); }

  // When the last frame was stored; none before the first.
  std::optional<core::Instant> last_frame_time() const;

private:
  mutable std::mutex mutex_;
  std::optional<DecodedFrame> frame_;
  std::optional<core::Instant> last_frame_time_;
  std::atomic<std::uint64_t> decoded_frames_{0};
};

}  // namespace tavimo::decode
