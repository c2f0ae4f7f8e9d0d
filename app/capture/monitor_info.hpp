#pragma once
// The displays as the colour-aware view reports them: one MonitorInfo per monitor attached to the desktop,
// joined to capture targets by desktop position. On X11 there is no colour view of an output: every
// monitor is SDR with unknown white level, luminances and primaries 0, and the root visual's bits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.hpp"

namespace tavimo::capture {

struct Chromaticity {
  float x = 0;
  float y = 0;

  bool operator==(const Chromaticity&) const = default;
};

struct MonitorInfo {
  std::string name;                     // device name
  std::optional<float> sdr_white_nits;  // absent when unknown; users apply their own default
  Chromaticity red_primary;
  Chromaticity green_primary;
  Chromaticity blue_primary;
  Chromaticity white_point;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;   // never negative
  std::int32_t height = 0;  // never negative
  std::uint32_t bits_per_color = 0;
  float max_luminance = 0;
  float min_luminance = 0;
  float max_full_frame_luminance = 0;
  bool hdr = false;

  bool operator==(const MonitorInfo&) const = default;
};

// Possibly empty; never fails.
std::vector<MonitorInfo> enumerate_monitors(platform::DisplayFacility& display = platform::default_display());

// The first monitor whose top-left corner is (x, y), from a fresh enumeration.
std::optional<MonitorInfo> find_monitor(std::int32_t x, std::int32_t y,
                                        platform::DisplayFacility& display = platform::default_display());

// "SDR · 8 bits", "HDR ligado · até 1000 nits · branco SDR 240 nits" ("?" for an unknown white level).
std::string format_hdr_state(const MonitorInfo& monitor);

}  // namespace tavimo::capture
