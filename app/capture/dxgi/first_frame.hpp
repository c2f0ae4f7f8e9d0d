#pragma once
// The first frame of a capture whose desktop has not presented yet: a plain copy of the monitor's screen
// image, BGRA as it is or, for an HDR capture, through an sRGB table into FP16 scRGB and the HDR pass.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/capture/dxgi/cursor_composite.hpp"
#include "app/session/transmit_request.hpp"
#include "platform/display.hpp"

namespace tavimo::capture::dxgi {

inline constexpr auto kFirstFrameAfter = std::chrono::milliseconds(300);

// The screen image of the monitor now at the target's position and size (not the one at its index, which
// after a display change names another screen).
std::expected<platform::RgbaImage, std::string> first_frame_image(const session::MonitorTarget& target,
                                                                  platform::DisplayFacility& display);

// Entry v: the scRGB half of the 8-bit sRGB code v, times the SDR white scale.
std::array<std::uint16_t, 256> srgb_table(float white_scale);

// Every RGBA8 pixel as four halves: table[R], table[G], table[B], 1.0 (the alpha byte is ignored).
std::vector<std::uint16_t> fp16_first_frame(const platform::RgbaImage& image,
                                            const std::array<std::uint16_t, 256>& table);

// The FP16 rows of `values` (width x height x 4 halves), or "quadro FP16 inicial com o tamanho errado".
std::expected<FrameView, std::string> fp16_frame_view(std::span<const std::uint16_t> values, std::uint32_t width,
                                                      std::uint32_t height);

// RGBA rows to BGRA in place.
void swap_red_blue(std::span<std::uint8_t> pixels);

}  // namespace tavimo::capture::dxgi
