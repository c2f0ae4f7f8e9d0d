#pragma once
// The gallery: a named page (a draw function over a test App) shown in the real window shell with the
// window painter on the test's X server, and the painter's screenshot of it. With TAVIMO_SCREENSHOT_DIR
// set the shot is also written there as "<page>.png".
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/toolkit/geometry.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::test {

struct GalleryPage {
  std::string name;
  std::function<void(app::App&, ui::UiContext&)> draw;
};

struct GalleryShot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
  std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const;
};

struct GalleryOptions {
  ui::Vec2 size{800, 600};
  int frames = 3;  // frames drawn before the one captured (fonts bake on first use)
  settings::ThemeMode theme = settings::ThemeMode::Dark;
};

// Needs DISPLAY; the error names what failed (window, painter, capture).
std::expected<GalleryShot, std::string> render_gallery_page(const GalleryPage& page, GalleryOptions options = {});

// The 0xRRGGBB code of a colour, as `colour_near` takes it.
inline std::uint32_t rgb_code(ui::Color32 c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
}

// Each channel within `tolerance` of `want` (0xRRGGBB).
::testing::AssertionResult colour_near(std::array<int, 3> got, std::uint32_t want, int tolerance = 2);

}  // namespace tavimo::test
