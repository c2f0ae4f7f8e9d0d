#pragma once
// The program's embedded icons (PNG, 8-bit RGBA): the window icon (256 x 256) and the tray icon, also
// the UI's logo "mark" (64 x 64). Decode them with decode_icon_png.
#include <cstdint>
#include <span>

namespace tavimo::app {

std::span<const std::uint8_t> window_icon_png();
std::span<const std::uint8_t> tray_icon_png();

}  // namespace tavimo::app
