#pragma once
// Cursor images as the X server hands them out (XFixes), turned into plain BGRA pixels.
#include <cstdint>
#include <span>
#include <vector>

namespace tavimo::platform {

// XFixes gives premultiplied ARGB, one pixel in the low 32 bits of each `unsigned long` (64-bit on amd64).
// Returns width x height straight-alpha BGRA pixels, rows of exactly width x 4 bytes; a fully transparent
// pixel is all zero. Pixels beyond `argb` (a short image) stay zero.
std::vector<std::uint8_t> unpremultiply_cursor_argb(std::span<const unsigned long> argb, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace tavimo::platform
