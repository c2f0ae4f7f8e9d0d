#pragma once
// What can be transmitted: the monitors and windows of the desktop as capture targets, their labels, the
// monitor picker rows and small geometry and refresh queries. Every query enumerates afresh through the
// display facility and narrows its answer on a failure (an empty list, none, false); nothing is logged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/session/transmit_request.hpp"
#include "platform/display.hpp"

namespace tavimo::capture {

// One row of a monitor picker.
struct MonitorRow {
  std::string device;  // device name
  std::string name;    // shown to the user
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  bool operator==(const MonitorRow&) const = default;
};

struct WindowBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const WindowBounds&) const = default;
};

// Monitors in enumeration order (the index counts the skipped ones too), then every listable window.
// Cameras are appended by the caller from the camera scan.
std::vector<session::CaptureTarget> list_capture_targets(platform::DisplayFacility& display = platform::default_display());

// The windows a capture may pick from: the facility's top-level windows less this process's own and those
// with an empty frame.
std::optional<std::vector<platform::WindowEntry>> platform_windows(platform::DisplayFacility& display);

// The monitor now showing what `target` named: one with its position and size (the device name breaks a
// tie between equals), with its current index; none when it is gone. An index alone never re-finds a
// monitor: after an unplug or a reorder it names another screen.
std::optional<session::MonitorTarget> locate_monitor(const session::MonitorTarget& target,
                                                     platform::DisplayFacility& display = platform::default_display());

// Whether the target still exists (a camera always does).
bool capture_target_valid(const session::CaptureTarget& target,
                          platform::DisplayFacility& display = platform::default_display());

// "1: screen (1920x1080)", "title — app", "Cam (1280×720 · 30 fps (MJPEG))".
std::string capture_target_label(const session::CaptureTarget& target);
std::string camera_mode_text(const settings::CameraMode& mode);

// (width, height) of a listed window, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size(
    std::uint32_t id, platform::DisplayFacility& display = platform::default_display());

// Frame bounds of a window that exists and is not minimised, or none (also for an empty frame).
std::optional<WindowBounds> window_bounds(std::uint64_t handle,
                                          platform::DisplayFacility& display = platform::default_display());

// Refresh rate of the target's monitor in whole Hz; none below 24 Hz or when it cannot be read.
std::optional<std::uint32_t> monitor_refresh_hz(const session::CaptureTarget& target,
                                                platform::DisplayFacility& display = platform::default_display());
// The highest refresh rate of all monitors in whole Hz (rates below 24 Hz ignored), or none.
std::optional<std::uint32_t> max_refresh_hz(platform::DisplayFacility& display = platform::default_display());
// The folding step of max_refresh_hz.
std::uint32_t max_monitor_refresh_hz(const std::vector<platform::MonitorEntry>& monitors, std::uint32_t start);

std::vector<MonitorRow> monitor_rows(platform::DisplayFacility& display = platform::default_display());
std::vector<MonitorRow> collect_monitor_rows(const std::vector<platform::MonitorEntry>& monitors);
std::optional<MonitorRow> target_row(const platform::MonitorEntry& monitor);

}  // namespace tavimo::capture
