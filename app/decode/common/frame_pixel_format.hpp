#pragma once
// Pixel formats of decoded frames and of the textures made for them.
#include <cstdint>
#include <string_view>

namespace tavimo::decode {

enum class FramePixelFormat : std::uint8_t {
  Rgba8,   // 8 bits per channel
  Rgba16,  // 16 bits per channel, little-endian
};

constexpr std::uint32_t bytes_per_pixel(FramePixelFormat format) {
  return format == FramePixelFormat::Rgba16 ? 8 : 4;
}

// "Rgba8" or "Rgba16", as logged.
constexpr std::string_view debug_text(FramePixelFormat format) {
  return format == FramePixelFormat::Rgba16 ? "Rgba16" : "Rgba8";
}

}  // namespace tavimo::decode
