#pragma once
// Decoded frames for the window tests: one opaque colour over the whole picture.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/decode/common/decoded_frame.hpp"

namespace tavimo::test {

inline decode::DecodedFrame solid_rgba_frame(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = static_cast<std::uint8_t>(rgb >> 16);
    bytes[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
    bytes[i + 2] = static_cast<std::uint8_t>(rgb);
    bytes[i + 3] = 255;
  }
  decode::DecodedFrame frame;
  frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  frame.width = width;
  frame.height = height;
  return frame;
}

}  // namespace tavimo::test
