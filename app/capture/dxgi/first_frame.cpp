/*
 * Supplies what a capture shows before any desktop frame has arrived: the monitor's screen image,
 * and the steps that bring it into the pixel layout the rest of the capture expects. For FP16, the
 * table from srgb_table feeds fp16_first_frame, and fp16_frame_view then wraps the resulting
 * halves as a FrameView. For 8-bit output, swap_red_blue reorders the bytes in place.
 */
#include "app/capture/dxgi/first_frame.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "app/capture/capture_target.hpp"
#include "app/capture/hdr_convert/half_float.hpp"
#include "app/capture/texts.hpp"

namespace tavimo::capture::dxgi {

std::expected<platform::RgbaImage, std::string> first_frame_image(const session::MonitorTarget& target,
                                                                  platform::DisplayFacility& display) {
  const auto found = locate_monitor(target, display);
  if (!found) return std::unexpected(fmt::format(fmt::runtime(texts::kDxgiNoOutput), target.x, target.y, target.index));
  return display.screen_image(found->x, found->y, found->width, found->height);
}

std::array<std::uint16_t, 256> srgb_table(float white_scale) {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    const double c = static_cast<double>(v) / 255.0;
    // Standard sRGB decoding: a straight line near black, a power curve above. Code 10 is 0.0392
    // and takes the line, giving 0.00304; code 11 is 0.0431 and takes the curve. Code 255 decodes
    // to 1.0, so its entry is the white scale itself.
    const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    table[v] = float_to_half(static_cast<float>(linear * white_scale));
  }
  return table;
}

std::vector<std::uint16_t> fp16_first_frame(const platform::RgbaImage& image,
                                            const std::array<std::uint16_t, 256>& table) {
  constexpr std::uint16_t kOne = 0x3C00;
  // Whole pixels only: up to three trailing bytes of an incomplete pixel are dropped, which keeps
  // the reads below in bounds.
  const std::size_t pixels = image.pixels.size() / 4;
  std::vector<std::uint16_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4] = table[image.pixels[i * 4]];
    out[i * 4 + 1] = table[image.pixels[i * 4 + 1]];
    out[i * 4 + 2] = table[image.pixels[i * 4 + 2]];
    out[i * 4 + 3] = kOne;
  }
  return out;
}

std::expected<FrameView, std::string> fp16_frame_view(std::span<const std::uint16_t> values, std::uint32_t width,
                                                      std::uint32_t height) {
  // Widened to size_t before multiplying, so large dimensions do not wrap in 32 bits. The view
  // returned below borrows `values` without copying, so the halves must outlive it; its rows are
  // packed, four 2-byte halves a pixel.
  if (values.size() != std::size_t{width} * height * 4) return std::unexpected(std::string(texts::kDxgiFp16FirstSize));
  return FrameView{reinterpret_cast<const std::uint8_t*>(values.data()), std::size_t{width} * 8, width, height,
                   platform::DuplicationFormat::Fp16};
}

void swap_red_blue(std::span<std::uint8_t> pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

}  // namespace tavimo::capture::dxgi
