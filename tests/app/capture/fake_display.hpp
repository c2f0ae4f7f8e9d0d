#pragma once
// A display facility over tables the test fills: monitors, windows, failures of either enumeration. Its
// screen images are filled by position, so a test can tell which area was copied.
#include <algorithm>
#include <array>

#include "platform/display.hpp"

namespace tavimo::testing {

class FakeDisplay final : public platform::DisplayFacility {
public:
  std::optional<std::vector<platform::MonitorEntry>> monitor_list = std::vector<platform::MonitorEntry>{};
  std::optional<std::vector<platform::WindowEntry>> window_list = std::vector<platform::WindowEntry>{};

  std::optional<std::vector<platform::MonitorEntry>> monitors() override { return monitor_list; }
  std::optional<std::vector<platform::WindowEntry>> windows() override { return window_list; }
  std::optional<platform::WindowEntry> window(std::uint64_t handle) override {
    if (!window_list) return std::nullopt;
    auto it = std::find_if(window_list->begin(), window_list->end(), [&](const auto& w) { return w.handle == handle; });
    if (it == window_list->end()) return std::nullopt;
    return *it;
  }
  std::expected<platform::RgbaImage, std::string> screen_image(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                               std::uint32_t height) override {
    platform::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    const auto pixel = area_pixel(x, y);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(pixel.begin(), pixel.end(), image.pixels.begin() + i);
    return image;
  }
  // Every pixel of the area at (x, y): R, G the low bytes of x and y, B 0x80, opaque.
  static std::array<std::uint8_t, 4> area_pixel(std::int32_t x, std::int32_t y) {
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0x80, 0xFF};
  }
};

inline platform::MonitorEntry monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w,
                                      std::uint32_t h, std::optional<double> hz = std::nullopt) {
  platform::MonitorEntry m;
  m.handle = std::hash<std::string>{}(name);
  m.device_name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.refresh_hz = hz;
  m.primary = false;
  m.bits_per_color = 8;
  return m;
}

inline platform::WindowEntry window(std::uint64_t handle, std::string title, std::string app, std::uint32_t pid,
                                    bool minimised = false) {
  platform::WindowEntry w;
  w.handle = handle;
  w.title = std::move(title);
  w.app_name = std::move(app);
  w.minimised = minimised;
  w.pid = pid;
  w.frame_bounds = platform::WindowRect{10, 20, 810, 620};
  return w;
}

}  // namespace tavimo::testing
