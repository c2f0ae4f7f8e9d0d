#pragma once
// Decoded frames for the window tests: one opaque colour over the whole picture.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/decode/common/decoded_frame.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/session/session_status.hpp"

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

// A 320×180 stream playing one picture of `rgb`, held in its own frame slot.
inline session::WatchedStream playing_solid_stream(std::uint32_t rgb) {
  auto slot = std::make_shared<decode::FrameSlot>();
  slot->store(solid_rgba_frame(320, 180, rgb), core::Instant{});
  session::WatchedStream s;
  s.stream = 5;
  s.width = 320;
  s.height = 180;
  s.state = session::ViewerState{session::ViewerState::Playing{}};
  s.frame_slot = std::move(slot);
  return s;
}

}  // namespace tavimo::test
