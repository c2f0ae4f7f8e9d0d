#pragma once
// One decoded picture on its way from the decoder to the UI. Copies share the pixels.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/decode/common/frame_pixel_format.hpp"
#include "app/decode/common/gpu_frame.hpp"

namespace tavimo::decode {

// Tightly packed rows, top to bottom: width x height x bytes_per_pixel(format) bytes.
using CpuPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

using FramePixels = std::variant<CpuPixels, GpuFrame>;

struct DecodedFrame {
  std::optional<std::uint64_t> pts;  // nanoseconds; absent when the buffer had none
  FramePixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixelFormat format = FramePixelFormat::Rgba8;

  bool on_gpu() const { return std::holds_alternative<GpuFrame>(pixels); }
  const GpuFrame* gpu() const { return std::get_if<GpuFrame>(&pixels); }
  // The CPU bytes, or null for a GPU frame (or a frame without pixels).
  const std::vector<std::uint8_t>* cpu() const {
    auto p = std::get_if<CpuPixels>(&pixels);
    return p ? p->get() : nullptr;
  }
};

}  // namespace tavimo::decode
