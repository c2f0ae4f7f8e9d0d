#pragma once
// The HDR pass of the own capture: FP16 scRGB desktop frames (linear, BT.709 primaries, 1.0 = 80 nits)
// into P010 (BT.2020 primaries, PQ, narrow range, 4:2:0), with the pointer drawn "over" in linear light.
// It runs on the CPU: there is no shader, no views, no constant buffer and no caches; the rows are split
// over a fixed set of threads the converter owns, and any thread count gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/dxgi/cursor_composite.hpp"

namespace tavimo::capture {

// The two planes of a P010 frame: 16-bit samples holding the 10-bit code in their upper bits.
struct P010Planes {
  std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  std::uint8_t* uv = nullptr;  // interleaved Cb, Cr at half width and height
  std::size_t uv_stride = 0;
};

class HdrConverter {
public:
  // `threads` 0: one per core (at most 16). Width and height must be even (P010 subsamples by 2).
  static std::expected<std::unique_ptr<HdrConverter>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                                          float sdr_white_scale,
                                                                          unsigned threads = 0);
  ~HdrConverter();
  HdrConverter(const HdrConverter&) = delete;
  HdrConverter& operator=(const HdrConverter&) = delete;

  std::uint32_t width() const;
  std::uint32_t height() const;
  float sdr_white_scale() const;
  unsigned threads() const;

  struct State;

private:
  explicit HdrConverter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend std::expected<void, std::string> hdr_convert_frame(HdrConverter&, const dxgi::FrameView&,
                                                            const std::optional<dxgi::CursorOverlay>&,
                                                            const P010Planes&);
};

// One frame: `source` must be FP16 of the converter's size.
std::expected<void, std::string> hdr_convert_frame(HdrConverter& converter, const dxgi::FrameView& source,
                                                   const std::optional<dxgi::CursorOverlay>& cursor,
                                                   const P010Planes& out);

}  // namespace tavimo::capture
