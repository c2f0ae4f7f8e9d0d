/*
 * Turns the desktop's pointer shape into a 32-bit image with alpha and blends it into captured
 * frames. prepare_cursor_overlay clips the pointer to the frame, makes sure a mapped cursor buffer
 * of the right size exists and fills it. Plain colour shapes are copied once per shape version,
 * while monochrome and masked ones are rebuilt on each call by cursor_shape_texture, because their
 * pixels can depend on the screen behind them. compose_cursor then blends the result into an 8-bit
 * frame through the rectangle from cursor_blit. The CursorCompositor carries the buffer, its pool,
 * the scratch memory and the log-once flags from call to call.
 */
#include "app/capture/dxgi/cursor_composite.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "app/capture/hdr_convert/half_float.hpp"
#include "app/capture/texts.hpp"
#include "core/log.hpp"

namespace tavimo::capture::dxgi {

// Owns one buffer reference together with its mapping. The destructor unmaps before dropping the
// reference, and needs the same GstMapInfo that gst_buffer_map filled in.
struct CursorBufferMap {
  GstBuffer* buffer = nullptr;
  GstMapInfo map{};
  ~CursorBufferMap() {
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
};

namespace {

std::size_t cursor_bytes_per_pixel(platform::DuplicationFormat f) {
  return f == platform::DuplicationFormat::Fp16 ? 8 : 4;
}

// Byte by byte, so the pointer needs no alignment and the first byte (blue in BGRA) lands in the
// low bits on any host.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Converts a linear value to an 8-bit sRGB code, with scale as the level that becomes full white.
// At scale 1, linear 0.5 gives about 0.735 and so code 188; anything at or above scale gives 255.
// The lower bound on the divisor keeps a zero scale from dividing by zero.
std::uint8_t srgb_code(float linear, float scale) {
  float v = linear / std::max(scale, 0.001f);
  if (!(v > 0.0f)) v = 0.0f;  // NaN too
  v = std::min(v, 1.0f);
  const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0f, 1.0f) * 255.0f));
}

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Rebuilds the cursor buffer when its size changed; false after logging why not.
bool ensure_cursor_buffer(CursorCompositor& c, std::uint32_t width, std::uint32_t height) {
  if (c.cursor_buffer && c.cursor_width == width && c.cursor_height == height) return true;
  auto fail = [&](const std::string& why) {
    core::log::warn(texts::kCursorNotComposed, {{"err", why}});
    return false;
  };
  auto pool = FramePool::create_cursor(width, height);
  if (!pool) return fail(pool.error());
  GstBuffer* buffer = pool->take();
  if (!buffer) return fail(std::string(texts::kCursorPoolEmpty));
  GstMapInfo map{};
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
    // No CursorBufferMap owns the buffer yet, so this path must drop the reference itself.
    gst_buffer_unref(buffer);
    return fail(std::string(texts::kCursorPoolEmpty));
  }
  auto mapped = std::make_unique<CursorBufferMap>();
  mapped->buffer = buffer;
  mapped->map = map;
  c.cursor_buffer.reset();  // back into the old pool before that is deactivated
  c.cursor_pool = std::move(*pool);
  c.cursor_buffer = std::move(mapped);
  c.cursor_width = width;
  c.cursor_height = height;
  // The new buffer holds no shape yet; clearing the version makes the next colour shape with a
  // non-zero version be copied again.
  c.uploaded_version = 0;
  return true;
}

}  // namespace

CursorCompositor::CursorCompositor(std::uint32_t fw, std::uint32_t fh, platform::DuplicationFormat f, float scale)
    : frame_width(fw), frame_height(fh), format(f), sdr_white_scale(scale) {}

CursorCompositor::~CursorCompositor() {
  // The buffer goes back before its pool is released, the same order as when the size changes.
  cursor_buffer.reset();
  cursor_pool.reset();
}

// Reads red, green and blue half floats at byte offsets 0, 2 and 4 and packs them with blue
// lowest, matching what load_u32 gives for a BGRA pixel. The fourth channel is ignored and the top
// byte stays 0.
std::uint32_t fp16_background(const std::uint8_t* pixel, float scale) {
  const std::uint8_t r = srgb_code(half_to_float(load_u16(pixel)), scale);
  const std::uint8_t g = srgb_code(half_to_float(load_u16(pixel + 2)), scale);
  const std::uint8_t b = srgb_code(half_to_float(load_u16(pixel + 4)), scale);
  return std::uint32_t{b} | std::uint32_t{g} << 8 | std::uint32_t{r} << 16;
}

// Returns nothing when there is no shape, the kind is unknown, the pointer is wholly off the frame
// or the image cannot be built. The returned pixels point into the compositor's mapped buffer, so
// they last only until that buffer is replaced or destroyed, and the next call may overwrite them.
std::optional<CursorOverlay> prepare_cursor_overlay(CursorCompositor& c, const FrameView& frame,
                                                    const PointerState& pointer) {
  if (!pointer.shape) return std::nullopt;
  const platform::PointerShapeInfo& info = pointer.shape->info;
  std::uint32_t height = 0;
  switch (info.type) {
    // A monochrome shape stacks two masks of equal size, so 64 reported rows make a cursor 32 rows
    // high.
    case platform::kPointerMonochrome: height = info.height / 2; break;
    case platform::kPointerColor:
    case platform::kPointerMaskedColor: height = info.height; break;
    default:
      // Logs again only when the kind differs from the last unsupported one, not on each frame.
      if (!c.unsupported_logged || c.last_unsupported_kind != info.type) {
        core::log::info(texts::kCursorUnknownKind, {{"kind", info.type}});
        c.unsupported_logged = true;
        c.last_unsupported_kind = info.type;
      }
      return std::nullopt;
  }
  const std::uint32_t width = info.width;
  if (width == 0 || height == 0) return std::nullopt;

  // Clips in 64 bits so that position plus size cannot wrap. A 32-wide cursor at x = -10 gives
  // left 0 and right 22.
  const std::int64_t left = std::max<std::int64_t>(pointer.x, 0);
  const std::int64_t right = std::min<std::int64_t>(c.frame_width, std::int64_t{pointer.x} + width);
  const std::int64_t top = std::max<std::int64_t>(pointer.y, 0);
  const std::int64_t bottom = std::min<std::int64_t>(c.frame_height, std::int64_t{pointer.y} + height);
  if (left >= right || top >= bottom) return std::nullopt;

  if (!ensure_cursor_buffer(c, width, height)) return std::nullopt;
  std::uint8_t* cursor = c.cursor_buffer->map.data;

  const std::vector<std::uint8_t>& bytes = pointer.shape->bytes;
  if (info.type == platform::kPointerColor) {
    if (pointer.shape_version != c.uploaded_version) {
      // Whole rows only: a pitch below width x 4 would read past the shape on the last rows.
      if (bytes.size() / std::max<std::uint32_t>(info.pitch, 1) < height || info.pitch < std::uint64_t{width} * 4)
        return std::nullopt;
      for (std::uint32_t r = 0; r < height; ++r)
        std::memcpy(cursor + std::size_t{r} * width * 4, bytes.data() + std::size_t{r} * info.pitch,
                    std::size_t{width} * 4);
      c.uploaded_version = pointer.shape_version;
    }
  } else {
    // Frame position, offset inside the cursor, and size of the visible part. For x = -10 and
    // width 32 that is frame column 0, cursor column 10 and 22 columns.
    const VisiblePart part{static_cast<std::uint32_t>(left),
                           static_cast<std::uint32_t>(top),
                           static_cast<std::uint32_t>(left - pointer.x),
                           static_cast<std::uint32_t>(top - pointer.y),
                           static_cast<std::uint32_t>(right - left),
                           static_cast<std::uint32_t>(bottom - top)};
    auto built = cursor_shape_texture(c, frame, cursor, pointer, info.type, width, height, part);
    if (!built) {
      if (!c.masked_warned) {
        core::log::warn(texts::kMaskedCursorNotComposed, {{"err", built.error()}});
        c.masked_warned = true;
      }
      return std::nullopt;
    }
  }
  return CursorOverlay{cursor, std::size_t{width} * 4, pointer.x, pointer.y, width, height};
}

std::expected<void, std::string> cursor_shape_texture(CursorCompositor& c, const FrameView& frame,
                                                      std::uint8_t* cursor, const PointerState& pointer,
                                                      std::uint32_t kind, std::uint32_t width, std::uint32_t height,
                                                      const VisiblePart& part) {
  const platform::PointerShapeInfo& info = pointer.shape->info;
  const std::vector<std::uint8_t>& bytes = pointer.shape->bytes;
  const std::uint64_t pitch = info.pitch;
  const bool mono = kind == platform::kPointerMonochrome;
  // Monochrome needs two masks at one bit per pixel: 32 x 32 with pitch 4 takes 256 bytes. Masked
  // colour needs four bytes per pixel. The loops below index the shape without further checks and
  // rely on this.
  const bool fits = mono ? bytes.size() >= height * pitch * 2 && pitch >= (std::uint64_t{width} + 7) / 8
                         : bytes.size() >= height * pitch && pitch >= std::uint64_t{width} * 4;
  if (!fits) return std::unexpected(std::string(texts::kCursorShapeShort));

  const std::size_t bpp = cursor_bytes_per_pixel(frame.format);
  if (c.staging_width != width || c.staging_height != height || c.staging.empty()) {
    c.staging.assign(std::size_t{width} * height * bpp, 0);
    c.staging_width = width;
    c.staging_height = height;
  }
  c.scratch.assign(std::size_t{width} * height * 4, 0);
  // Copies only the visible background, placed at its cursor coordinates. The rest of staging may
  // hold pixels of an earlier frame, which is why the loop below reads it only where inside is
  // true.
  for (std::uint32_t r = 0; r < part.height; ++r)
    std::memcpy(c.staging.data() + ((std::size_t{part.offset_y} + r) * width + part.offset_x) * bpp,
                frame.data + (std::size_t{part.top} + r) * frame.stride + std::size_t{part.left} * bpp,
                std::size_t{part.width} * bpp);

  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t col = 0; col < width; ++col) {
      const bool inside = col >= part.offset_x && col < part.offset_x + part.width && r >= part.offset_y &&
                          r < part.offset_y + part.height;
      std::uint32_t d = 0;
      if (inside) {
        const std::uint8_t* px = c.staging.data() + (std::size_t{r} * width + col) * bpp;
        d = frame.format == platform::DuplicationFormat::Fp16 ? fp16_background(px, c.sdr_white_scale) : load_u32(px);
      }
      std::uint32_t v = 0;
      if (mono) {
        // The leftmost pixel is the highest bit: column 10 is mask 0x20 of byte 1.
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (col % 8));
        const bool and_bit = bytes[r * pitch + col / 8] & bit;
        const bool xor_bit = bytes[(std::uint64_t{height} + r) * pitch + col / 8] & bit;
        // AND alone is transparent, both bits invert the screen, XOR alone is white, neither is
        // black. Inversion off the frame has no background to work on, so it becomes transparent.
        if (and_bit && !xor_bit) v = 0x00000000u;
        else if (and_bit) v = inside ? (~d & 0x00FFFFFFu) | 0xFF000000u : 0u;
        else if (xor_bit) v = 0xFFFFFFFFu;
        else v = 0xFF000000u;
      } else {
        const std::uint8_t* s = bytes.data() + r * pitch + std::size_t{col} * 4;
        const std::uint32_t colour = std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 | std::uint32_t{s[2]} << 16;
        // Here the fourth byte is a mask, not an opacity: 0xFF means XOR with the screen, anything
        // else means an opaque colour. White XORed over white gives opaque black.
        if (s[3] == 0xFF) v = inside ? ((d ^ colour) & 0x00FFFFFFu) | 0xFF000000u : 0u;
        else v = colour | 0xFF000000u;
      }
      store_u32(c.scratch.data() + (std::size_t{r} * width + col) * 4, v);
    }
  }
  std::memcpy(cursor, c.scratch.data(), c.scratch.size());
  return {};
}

// Repeats the clipping on the finished overlay, giving source and destination corners that keep
// the copy inside both images.
std::optional<CursorBlit> cursor_blit(const CursorOverlay& o, std::uint32_t fw, std::uint32_t fh) {
  const std::int64_t dx = std::max<std::int64_t>(o.x, 0);
  const std::int64_t dy = std::max<std::int64_t>(o.y, 0);
  const std::int64_t right = std::min<std::int64_t>(fw, std::int64_t{o.x} + o.width);
  const std::int64_t bottom = std::min<std::int64_t>(fh, std::int64_t{o.y} + o.height);
  if (dx >= right || dy >= bottom) return std::nullopt;
  return CursorBlit{static_cast<std::uint32_t>(dx - o.x), static_cast<std::uint32_t>(dy - o.y),
                    static_cast<std::uint32_t>(dx),       static_cast<std::uint32_t>(dy),
                    static_cast<std::uint32_t>(right - dx), static_cast<std::uint32_t>(bottom - dy)};
}

void compose_cursor(CursorCompositor& c, std::uint8_t* frame, std::size_t stride, const PointerState& pointer) {
  // The view aliases the frame being drawn on. That works because the background is read in full
  // before the blending below writes its first pixel.
  const FrameView view{frame, stride, c.frame_width, c.frame_height, platform::DuplicationFormat::Bgra8};
  auto overlay = prepare_cursor_overlay(c, view, pointer);
  if (!overlay) return;
  auto blit = cursor_blit(*overlay, c.frame_width, c.frame_height);
  if (!blit) {
    core::log::debug(texts::kCursorConverterRefused);
    return;
  }
  for (std::uint32_t r = 0; r < blit->height; ++r) {
    const std::uint8_t* s = overlay->pixels + (std::size_t{blit->src_y} + r) * overlay->stride + std::size_t{blit->src_x} * 4;
    std::uint8_t* d = frame + (std::size_t{blit->dest_y} + r) * stride + std::size_t{blit->dest_x} * 4;
    for (std::uint32_t i = 0; i < blit->width; ++i, s += 4, d += 4) {
      const unsigned a = s[3];
      // Blends with straight alpha; adding 127 rounds to nearest. Source 200 at alpha 128 over 100
      // gives 38427 / 255 = 150. Alpha 0 leaves the colour unchanged and 255 replaces it.
      for (int ch = 0; ch < 3; ++ch) d[ch] = static_cast<std::uint8_t>((s[ch] * a + d[ch] * (255 - a) + 127) / 255);
      d[3] = static_cast<std::uint8_t>(a);
    }
  }
}

}  // namespace tavimo::capture::dxgi
