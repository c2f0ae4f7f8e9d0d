#pragma once
// The pointer drawn into captured frames. Duplicated frames carry no pointer: its shape and position come
// apart, and the compositor keeps a BGRA cursor image matching the current pointer (colour shapes copied
// once per shape version, monochrome and masked shapes rebuilt from the desktop under them) and blends it.
// Everything here works on rows in CPU memory: there are no textures, staging copies or GPU converters.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/dxgi/frame_pool.hpp"
#include "platform/duplicator.hpp"

namespace tavimo::capture::dxgi {

// What the worker knows about the pointer, filled from each acquired frame.
struct PointerState {
  std::optional<platform::PointerShape> shape;  // none until one was read
  std::uint64_t shape_version = 0;              // grows by one with every new shape
  std::int32_t x = 0;                           // top-left of the pointer image, frame coordinates
  std::int32_t y = 0;
  bool visible = false;
  bool shape_warned = false;
};

// Rows of one frame in CPU memory: BGRA8 (4 bytes a pixel) or FP16 scRGB halves R, G, B, A (8 bytes).
struct FrameView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  platform::DuplicationFormat format = platform::DuplicationFormat::Bgra8;
};

// The cursor image to draw: straight-alpha BGRA rows at the unclipped pointer position.
struct CursorOverlay {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part of the pointer inside the frame: cursor pixels from (src_x, src_y) to (dest_x, dest_y).
struct CursorBlit {
  std::uint32_t src_x = 0;
  std::uint32_t src_y = 0;
  std::uint32_t dest_x = 0;
  std::uint32_t dest_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The cursor pixels under construction: which part of the desktop lies under the pointer.
struct VisiblePart {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t offset_x = 0;
  std::uint32_t offset_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CursorBufferMap;

struct CursorCompositor {
  CursorCompositor(std::uint32_t frame_width, std::uint32_t frame_height, platform::DuplicationFormat format,
                   float sdr_white_scale);
  ~CursorCompositor();
  CursorCompositor(const CursorCompositor&) = delete;
  CursorCompositor& operator=(const CursorCompositor&) = delete;

  std::vector<std::uint8_t> scratch;
  bool unsupported_logged = false;
  std::uint32_t last_unsupported_kind = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::optional<FramePool> cursor_pool;
  std::unique_ptr<CursorBufferMap> cursor_buffer;  // the pool's one buffer, mapped while held
  std::uint32_t cursor_width = 0;
  std::uint32_t cursor_height = 0;
  std::uint64_t uploaded_version = 0;
  std::vector<std::uint8_t> staging;  // the desktop under the pointer, cursor-sized, frame format
  std::uint32_t staging_width = 0;
  std::uint32_t staging_height = 0;
  platform::DuplicationFormat format;
  float sdr_white_scale = 3.0f;
  bool masked_warned = false;
};

// The overlay for the current pointer, rebuilding the cursor image when needed; none when there is nothing
// to draw (no shape, unknown kind, empty or outside the frame, a failure logged once).
std::optional<CursorOverlay> prepare_cursor_overlay(CursorCompositor& compositor, const FrameView& frame,
                                                    const PointerState& pointer);

// Rebuilds a monochrome (kind 1) or masked-colour (kind 4) cursor image from its masks and the frame.
std::expected<void, std::string> cursor_shape_texture(CursorCompositor& compositor, const FrameView& frame,
                                                      std::uint8_t* cursor, const PointerState& pointer,
                                                      std::uint32_t kind, std::uint32_t width, std::uint32_t height,
                                                      const VisiblePart& part);

// The visible part of an overlay in a frame of the given size; none when it lies outside.
std::optional<CursorBlit> cursor_blit(const CursorOverlay& overlay, std::uint32_t frame_width,
                                      std::uint32_t frame_height);

// Draws the pointer onto a BGRA/BGRx frame (source alpha over destination; destination alpha := source alpha).
void compose_cursor(CursorCompositor& compositor, std::uint8_t* frame, std::size_t stride,
                    const PointerState& pointer);

// An FP16 scRGB pixel as the 8-bit sRGB value the pointer masks work on: B | G << 8 | R << 16, alpha 0.
std::uint32_t fp16_background(const std::uint8_t* pixel, float sdr_white_scale);

}  // namespace tavimo::capture::dxgi
