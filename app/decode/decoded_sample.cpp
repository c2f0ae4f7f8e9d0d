/*
 * Pulls one decoded sample from the appsink, wraps its picture as a GPU frame or a packed CPU
 * copy, and puts it into the frame slot shared with the consumers. The GPU source is asked first
 * and the CPU mapping is the fallback. After the store come the latency stamps and then the
 * repaint request. Each return after a successful pull must release the sample.
 */
#include "app/decode/decoded_sample.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstring>
#include <limits>
#include <vector>

#include "app/decode/texts.hpp"
#include "core/log.hpp"

namespace tavimo::decode {

std::optional<std::uint64_t> plane_bytes_needed(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t bytes_per_pixel, std::int64_t stride) {
  if (width == 0 || height == 0 || stride < 0) return std::nullopt;
  const std::uint64_t row = std::uint64_t{bytes_per_pixel} * width;
  if (static_cast<std::uint64_t>(stride) < row) return std::nullopt;
  // The last row needs its pixels but not its padding: width 3, height 2, 4 bytes per pixel and
  // stride 16 need 16 * 1 + 12 = 28 bytes.
  std::uint64_t rows_before_last = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stride), std::uint64_t{height - 1}, &rows_before_last))
    return std::nullopt;
  std::uint64_t need = 0;
  if (__builtin_add_overflow(rows_before_last, row, &need)) return std::nullopt;
  return need;
}

std::optional<CpuPixels> cpu_frame_pixels(GstBuffer* buffer, const GstVideoInfo* info) {
  if (!buffer || !info || !info->finfo) return std::nullopt;
  const std::uint32_t width = GST_VIDEO_INFO_WIDTH(info) > 0 ? GST_VIDEO_INFO_WIDTH(info) : 0;
  const std::uint32_t height = GST_VIDEO_INFO_HEIGHT(info) > 0 ? GST_VIDEO_INFO_HEIGHT(info) : 0;
  if (width == 0 || height == 0) return std::nullopt;
  GstVideoFrame frame;
  // NO_REF maps without taking a reference, so the caller must keep the buffer alive until the
  // unmap; on_decoded_sample does so by holding the sample.
  if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(info), buffer,
                           static_cast<GstMapFlags>(int{GST_MAP_READ} | int{GST_VIDEO_FRAME_MAP_FLAG_NO_REF})))
    return std::nullopt;
  std::optional<CpuPixels> out;
  const std::uint32_t bpp = GST_VIDEO_INFO_FORMAT(info) == GST_VIDEO_FORMAT_RGBA64_LE ? 8 : 4;
  // The -1 for a frame without planes makes plane_bytes_needed refuse it.
  const std::int64_t stride = GST_VIDEO_FRAME_N_PLANES(&frame) >= 1 ? GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) : -1;
  const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* map_begin = frame.map[0].data;
  const std::uint64_t map_size = frame.map[0].size;
  auto need = plane_bytes_needed(width, height, bpp, stride);
  // The offset into the map is compared with the map size before it is subtracted, because the
  // unsigned subtraction would otherwise wrap to a huge value.
  if (need && data && data >= map_begin && static_cast<std::uint64_t>(data - map_begin) <= map_size &&
      map_size - static_cast<std::uint64_t>(data - map_begin) >= *need) {
    const std::size_t row = std::size_t{bpp} * width;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(row * height);
    // Without padding the whole plane goes in one copy; otherwise each row is copied and its
    // padding dropped.
    if (static_cast<std::size_t>(stride) == row) {
      std::memcpy(bytes->data(), data, row * height);
    } else {
      for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(bytes->data() + std::size_t{y} * row, data + static_cast<std::size_t>(stride) * y, row);
    }
    out = CpuPixels(std::move(bytes));
  }
  // Reached whether or not the copy was made; the result owns its bytes and does not depend on the
  // mapping.
  gst_video_frame_unmap(&frame);
  return out;
}

SampleFlow on_decoded_sample(SampleCallbackState& state, GstAppSink* appsink) {
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return SampleFlow::Eos;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) {
    gst_sample_unref(sample);
    return SampleFlow::Error;
  }
  DecodedFrame frame;
  frame.width = static_cast<std::uint32_t>(std::max(0, GST_VIDEO_INFO_WIDTH(&info)));
  frame.height = static_cast<std::uint32_t>(std::max(0, GST_VIDEO_INFO_HEIGHT(&info)));
  // An invalid timestamp leaves pts unset, and such a frame gets no latency stamps below.
  if (GST_BUFFER_PTS_IS_VALID(buffer)) frame.pts = GST_BUFFER_PTS(buffer);
  frame.format = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_RGBA64_LE ? FramePixelFormat::Rgba16
                                                                             : FramePixelFormat::Rgba8;
  std::optional<GpuFrame> gpu;
  if (state.gpu) gpu = state.gpu(buffer, frame.width, frame.height, frame.format);
  if (gpu) {
    frame.pixels = std::move(*gpu);
  } else {
    auto cpu = cpu_frame_pixels(buffer, &info);
    if (!cpu) {
      gst_sample_unref(sample);
      return SampleFlow::Error;
    }
    frame.pixels = std::move(*cpu);
  }
  // These values are taken out now because the frame is moved into the slot before they are used.
  const bool on_gpu = frame.on_gpu();
  const auto pts = frame.pts;
  std::optional<std::uint32_t> painted;
  // Must also run before the move. The row size passed is 4 * width because cpu_frame_pixels has
  // removed any padding.
  if (painted_clock_enabled() && frame.format == FramePixelFormat::Rgba8) {
    if (const auto* bytes = frame.cpu())
      painted = read_painted_clock(bytes->data(), frame.width, frame.height, std::size_t{4} * frame.width, 4);
  }
  if (state.frame_slot->decoded_frames() == 0)
    core::log::info(texts::kFirstFrame, {{"width", frame.width},
                                         {"height", frame.height},
                                         {"format", debug_text(frame.format)},
                                         {"on_gpu", on_gpu}});
  // One reading serves both the slot and the trace, so the two agree on when the frame arrived.
  const core::Instant now = state.clock->now();
  state.frame_slot->store(std::move(frame), now);
  if (pts && state.trace) {
    state.trace->stamp_slot(*pts, now, on_gpu);
    if (painted) state.trace->stamp_painted(*pts, *painted, state.clock->wall_now());
  }
  // Comes after the store so that a repaint it triggers can find the new picture.
  if (state.repaint) state.repaint();
  gst_sample_unref(sample);
  return SampleFlow::Ok;
}

}  // namespace tavimo::decode
