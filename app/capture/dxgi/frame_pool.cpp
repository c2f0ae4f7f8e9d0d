/*
 * Wraps a GStreamer video buffer pool that is configured and activated before anyone can hold it.
 * create turns caps text into a pool plus a FrameLayout of its plane offsets and strides, and
 * create_cursor is the fixed one-buffer case built on it. A FramePool owns its pool reference
 * alone: moving hands it over, and the destructor deactivates and releases it. take hands out
 * buffers without ever blocking.
 */
#include "app/capture/dxgi/frame_pool.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <utility>

#include "app/capture/texts.hpp"

namespace tavimo::capture::dxgi {

std::expected<FramePool, std::string> FramePool::create(std::string_view caps_text, std::uint32_t min,
                                                        std::uint32_t max) {
  // Copied into a std::string because a string_view need not end in a null byte, which the C
  // parser relies on.
  GstCaps* caps = gst_caps_from_string(std::string(caps_text).c_str());
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (!caps || !gst_video_info_from_caps(&info, caps)) {
    if (caps) gst_caps_unref(caps);
    return std::unexpected(fmt::format(texts::kPoolCaps, caps_text));
  }
  // GStreamer asserts on a maximum below the minimum instead of refusing it.
  if (max != 0 && max < min) {
    gst_caps_unref(caps);
    return std::unexpected(fmt::format(texts::kPoolConfigRefused, texts::kPoolConfigRefusedWhy));
  }
  GstBufferPool* pool = gst_video_buffer_pool_new();
  if (!pool) {
    gst_caps_unref(caps);
    return std::unexpected(std::string(texts::kPoolNotCreated));
  }
  // The configuration is a copy owned here until set_config takes it over, successful or not. It
  // holds its own reference to the caps, so ours can be dropped before then. Configuring must
  // precede activation, since an active pool refuses changes.
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), min, max);
  // Makes the pool attach video metadata to its buffers; dump_cursor_frame reads size, stride and
  // offset from it.
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  gst_caps_unref(caps);
  if (!gst_buffer_pool_set_config(pool, config)) {
    gst_object_unref(pool);
    return std::unexpected(fmt::format(texts::kPoolConfigRefused, texts::kPoolConfigRefusedWhy));
  }
  if (!gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return std::unexpected(fmt::format(texts::kPoolActivationRefused, texts::kPoolActivationRefusedWhy));
  }
  FrameLayout layout;
  layout.width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
  layout.height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
  layout.size = GST_VIDEO_INFO_SIZE(&info);
  // Capped at two, the length of the layout's offset and stride arrays.
  layout.planes = GST_VIDEO_INFO_N_PLANES(&info) >= 2 ? 2 : 1;
  for (std::uint32_t p = 0; p < layout.planes; ++p) {
    layout.offset[p] = GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    layout.stride[p] = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, p));
  }
  return FramePool(pool, layout);
}

std::expected<FramePool, std::string> FramePool::create_cursor(std::uint32_t width, std::uint32_t height) {
  const std::string caps = fmt::format("video/x-raw,format=BGRA,width={},height={}", width, height);
  GstCaps* parsed = gst_caps_from_string(caps.c_str());
  GstVideoInfo info;
  const bool ok = parsed && gst_video_info_from_caps(&info, parsed);
  if (parsed) gst_caps_unref(parsed);
  // The caps are parsed once here only so that bad dimensions give the cursor's own message
  // instead of the general one from create.
  if (!ok) return std::unexpected(fmt::format(texts::kCursorCaps, caps));
  // With minimum and maximum both 1, a second take yields null until the first buffer has been
  // returned.
  return create(caps, 1, 1);
}

FramePool::FramePool(FramePool&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), layout_(other.layout_) {}

FramePool& FramePool::operator=(FramePool&& other) noexcept {
  if (this != &other) {
    // The old pool moves into `gone`, whose destructor releases it at the end of this block.
    // Without the self-check, assigning an object to itself would release the pool it still needs.
    FramePool gone(std::move(*this));
    pool_ = std::exchange(other.pool_, nullptr);
    layout_ = other.layout_;
  }
  return *this;
}

FramePool::~FramePool() {
  // A moved-from object has no pool and nothing to release.
  if (!pool_) return;
  gst_buffer_pool_set_active(pool_, FALSE);
  gst_object_unref(pool_);
}

GstBuffer* FramePool::take() {
  if (!pool_) return nullptr;
  GstBuffer* buffer = nullptr;
  GstBufferPoolAcquireParams params{};
  // Without this flag, acquiring from a pool at its maximum would block until a buffer came back.
  // Here the caller gets null at once, the same answer as for a moved-from pool or any other
  // failure.
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  if (gst_buffer_pool_acquire_buffer(pool_, &buffer, &params) != GST_FLOW_OK) return nullptr;
  return buffer;
}

}  // namespace tavimo::capture::dxgi
