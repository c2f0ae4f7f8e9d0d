/*
 * Converts premultiplied cursor pixels to straight alpha, as BGRA, or as RGBA by a second pass
 * over the same bytes.
 */
#include "platform/cursor_image.hpp"

#include <algorithm>
#include <utility>

namespace tavimo::platform {

std::vector<std::uint8_t> unpremultiply_cursor_argb(std::span<const unsigned long> argb, std::uint32_t width,
                                                    std::uint32_t height) {
  const std::size_t count = std::size_t{width} * height;
  std::vector<std::uint8_t> out(count * 4, 0);
  // A short image leaves the tail zero; surplus input is ignored.
  const std::size_t n = std::min(count, argb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint32_t>(argb[i] & 0xFFFFFFFFu);
    const std::uint32_t a = p >> 24;
    // Also keeps the division below from dividing by zero.
    if (a == 0) continue;
    // Rounds to nearest: 64 at alpha 128 gives (64 x 255 + 64) / 128 = 128. A colour above its
    // alpha would exceed 255 and is clamped.
    auto straight = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    out[i * 4 + 0] = straight(p & 0xFF);
    out[i * 4 + 1] = straight((p >> 8) & 0xFF);
    out[i * 4 + 2] = straight((p >> 16) & 0xFF);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

std::vector<std::uint8_t> cursor_argb_to_rgba(std::span<const unsigned long> argb, std::uint32_t width,
                                              std::uint32_t height) {
  std::vector<std::uint8_t> out = unpremultiply_cursor_argb(argb, width, height);
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

}  // namespace tavimo::platform
