#pragma once
// Buffer pools of the own capture in system memory: the frame pool whose buffers are filled and pushed
// into the appsrc, and the one-buffer pool holding the cursor image. Buffers are always taken without
// waiting: a pool with every buffer in use yields none.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstBufferPool GstBufferPool;

namespace tavimo::capture::dxgi {

// Where the planes of one buffer lie (BGRx/BGRA: one plane; P010: Y, then interleaved CbCr).
struct FrameLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t size = 0;
  std::uint32_t planes = 1;
  std::size_t offset[2] = {0, 0};
  std::size_t stride[2] = {0, 0};
};

inline constexpr std::uint32_t kFramePoolMin = 4;
inline constexpr std::uint32_t kFramePoolMax = 8;

class FramePool {
public:
  // An active pool of `caps` (raw video caps text) with `min` to `max` buffers.
  static std::expected<FramePool, std::string> create(std::string_view caps, std::uint32_t min, std::uint32_t max);
  // The one-buffer pool of width x height BGRA cursor images.
  static std::expected<FramePool, std::string> create_cursor(std::uint32_t width, std::uint32_t height);

  FramePool(FramePool&& other) noexcept;
  FramePool& operator=(FramePool&& other) noexcept;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();  // deactivated, then released

  // A free buffer (the caller owns the reference), or none when all are in use.
  GstBuffer* take();
  const FrameLayout& layout() const { return layout_; }

private:
  FramePool(GstBufferPool* pool, FrameLayout layout) : pool_(pool), layout_(layout) {}
  GstBufferPool* pool_ = nullptr;
  FrameLayout layout_;
};

}  // namespace tavimo::capture::dxgi
