#pragma once
// Cursor images as the X server hands them out (XFixes), turned into plain BGRA pixels, and the system
// cursor as a cursor reader sees it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavimo::platform {

// XFixes gives premultiplied ARGB, one pixel in the low 32 bits of each `unsigned long` (64-bit on amd64).
// Returns width x height straight-alpha BGRA pixels, rows of exactly width x 4 bytes; a fully transparent
// pixel is all zero. Pixels beyond `argb` (a short image) stay zero.
std::vector<std::uint8_t> unpremultiply_cursor_argb(std::span<const unsigned long> argb, std::uint32_t width,
                                                    std::uint32_t height);

// The same pixels as straight-alpha RGBA (B and R of the conversion above exchanged).
std::vector<std::uint8_t> cursor_argb_to_rgba(std::span<const unsigned long> argb, std::uint32_t width,
                                              std::uint32_t height);

// The system cursor at one moment: root position, whether it is shown, and a handle that changes with its
// image (the XFixes cursor serial on X11).
struct CursorState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool shown = false;
  std::uint64_t handle = 0;
};

struct CursorPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, width x height x 4
};

class CursorSource {
public:
  virtual ~CursorSource() = default;
  // None when the cursor cannot be read now.
  virtual std::optional<CursorState> query() = 0;
  // The image of `handle` as last queried; none when it cannot be read.
  virtual std::optional<CursorPicture> picture(std::uint64_t handle) = 0;
};

}  // namespace tavimo::platform
