/*
 * Supplies the value types for layout and colour: Rect derives size and centre from its two
 * corners on demand, and Color32 converts between separate channels and packed integers. Nothing
 * is clamped or reordered, so a Rect can have max below min, which is_positive() tells apart.
 */
#pragma once
// Points, rectangles and colours of the UI, in points (pixels ÷ pixels per point).
#include <algorithm>
#include <cstdint>

namespace tavimo::ui {

struct Vec2 {
  float x = 0;
  float y = 0;
  friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
  friend bool operator==(Vec2, Vec2) = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;

  static Rect from_size(Vec2 min, Vec2 size) { return {min, min + size}; }
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 size() const { return {width(), height()}; }
  Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  // Edges included.
  bool contains(Vec2 p) const { return p.x >= min.x && p.y >= min.y && p.x <= max.x && p.y <= max.y; }
  bool is_positive() const { return max.x > min.x && max.y > min.y; }
  // Moves each edge by the margin, so the size changes by twice as much: 10 wide shrunk by 6 gives
  // a width of -2, with the centre kept.
  Rect shrink(float margin) const { return {{min.x + margin, min.y + margin}, {max.x - margin, max.y - margin}}; }
  Rect expand(float margin) const { return shrink(-margin); }
  Rect translate(Vec2 d) const { return {min + d, max + d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Straight (not premultiplied) 8-bit sRGB colour.
struct Color32 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  static constexpr Color32 rgb(std::uint32_t code) {
    // Takes 0xRRGGBB: 0x336699 gives 0x33, 0x66, 0x99. The casts keep the low 8 bits, so bits
    // above the lowest 24 are ignored.
    return {static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 255};
  }
  constexpr Color32 with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
  // ImGui's packed form (IM_COL32: R in the low byte).
  constexpr std::uint32_t packed() const {
    // Channels are widened before the shift, so an alpha of 255 does not overflow a signed int.
    return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) | (std::uint32_t{a} << 24);
  }
  // Inverse of packed(): 0xFF0000FF is opaque red.
  static constexpr Color32 from_packed(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
  }
  friend constexpr bool operator==(Color32, Color32) = default;
};

}  // namespace tavimo::ui
