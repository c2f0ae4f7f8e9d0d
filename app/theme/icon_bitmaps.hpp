#pragma once
// The icon bitmaps, generated at build time from the descriptions in app/theme/icons/ (icongen): square
// RGBA8 pictures, straight alpha, rows from the top.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavimo::theme {

// One table a painter.
enum class IconSet : std::uint8_t { Sidebar, Stats, Preview, Transmit, Mixer };

struct IconBitmap {
  std::string_view name;
  std::uint32_t size;           // pixels a side
  const unsigned char* pixels;  // size × size × 4 bytes
  std::uint32_t color;          // stored colour, 0xRRGGBB
  std::uint32_t second_color;   // a second colour drawn into it, else the stored one

  std::span<const std::uint8_t> bytes() const { return {pixels, std::size_t{size} * size * 4}; }
};

std::span<const IconBitmap> icon_bitmaps(IconSet set);
// The icon named exactly `name` (bytes and length), or null.
const IconBitmap* find_icon(IconSet set, std::string_view name);

}  // namespace tavimo::theme
