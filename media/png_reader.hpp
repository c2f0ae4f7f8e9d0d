#pragma once
// PNG pictures to 8-bit RGBA: the program's embedded icons and the icons of audio applications.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::media {

struct RgbaIcon {
  std::vector<std::uint8_t> rgba;  // rows one after the other, four bytes per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Every PNG colour type and depth to 8-bit RGBA (palettes and transparency expanded, 16-bit samples
// stripped to their high byte); an error text for anything else.
std::expected<RgbaIcon, std::string> decode_icon_png(std::span<const std::uint8_t> bytes);

}  // namespace tavimo::media
