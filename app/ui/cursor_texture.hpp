#pragma once
// The host's pointer shape (a PNG the host sends) as a UI texture, made once per shape and stream.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "app/ui/toolkit/textures.hpp"
#include "protocol/control.hpp"

namespace tavimo::app {

// Shapes wider or higher than this are refused from the PNG header, before anything is decoded.
inline constexpr std::uint32_t kMaxCursorSide = 256;

struct CursorTexture {
  std::uint16_t shape_id = 0;
  ui::TextureHandle handle;  // dropping it frees the texture
};

// By stream id.
using CursorTextures = std::unordered_map<std::uint64_t, CursorTexture>;

// The texture of the stream's shape, "cursor-<stream>" (nearest, clamp, no mipmaps); none for a PNG that
// does not decode, is empty or too large, or is not 8-bit RGBA after expansion.
std::optional<ui::TextureId> load_cursor_texture(ui::TextureManager& textures, CursorTextures& cursors,
                                                 std::uint64_t stream,
                                                 const protocol::ControlMessage::CursorShape& shape);

}  // namespace tavimo::app
