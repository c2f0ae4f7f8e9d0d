#pragma once
// The monitors and top-level windows of the desktop, and one screen area's image. Every answer is read
// afresh; each field may fail on its own (none), and a whole list is none when the enumeration fails.
// On this build: X11 (RandR monitors, EWMH client list), one display connection per call.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace tavimo::platform {

struct MonitorEntry {
  std::uint64_t handle = 0;                 // stable for the call that listed it (a RandR monitor name atom)
  std::optional<std::string> device_name;   // "screen" on Xvfb, the output name otherwise
  std::optional<std::string> friendly_name; // the monitor's EDID product name when it has one
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> refresh_hz;
  std::optional<bool> primary;
  std::optional<std::uint32_t> bits_per_color;
};

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct WindowEntry {
  std::uint64_t handle = 0;  // the XID
  std::optional<std::string> title;     // valid UTF-8
  std::optional<std::string> app_name;  // valid UTF-8
  std::optional<bool> minimised;
  std::optional<std::uint32_t> pid;
  std::optional<WindowRect> frame_bounds;  // desktop coordinates
};

// RGBA8 rows of exactly width x 4 bytes, top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class DisplayFacility {
public:
  virtual ~DisplayFacility() = default;
  // Monitors in the system's enumeration order.
  virtual std::optional<std::vector<MonitorEntry>> monitors() = 0;
  // Top-level windows (the window manager's client list, else the root's mapped children), own ones included.
  virtual std::optional<std::vector<WindowEntry>> windows() = 0;
  // One window by handle; none when it does not exist (any longer).
  virtual std::optional<WindowEntry> window(std::uint64_t handle) = 0;
  // The desktop image of one area, or the reason it could not be copied.
  virtual std::expected<RgbaImage, std::string> screen_image(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                             std::uint32_t height) = 0;
};

// The X11 facility on `display_name` (empty: the DISPLAY variable). No server means empty answers.
std::unique_ptr<DisplayFacility> make_x11_display(std::string display_name = {});

// The process's display facility (X11 on DISPLAY).
DisplayFacility& default_display();

// The monitor name descriptor of a base EDID block, trimmed; none without one.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

// Xlib's own error handler ends the process (a window that vanished between two requests is enough).
// This one logs the error, at most once a second by `clock`, and lets the failed request report failure.
// Installing again replaces the clock and starts the once-a-second rule afresh.
void install_x11_error_handler(const core::Clock& clock = core::system_clock());

}  // namespace tavimo::platform
