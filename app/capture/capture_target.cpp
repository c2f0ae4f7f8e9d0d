/*
 * Turns the display facility's monitor and window entries into capture targets, labels, picker
 * rows, sizes and refresh rates. Monitors pass through monitor_targets, which keeps their place in
 * the enumeration, and locate_in finds a remembered one again by its geometry. Window lists pass
 * through platform_windows, and a listed window is matched by its handle cut to 32 bits, while
 * window_bounds asks for one window by its full handle. The functions that take a vector of
 * entries work on one enumeration, so an index they return fits that same vector.
 */
#include "app/capture/capture_target.hpp"

#include <unistd.h>

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/overloaded.hpp"
#include "core/utf8.hpp"

namespace tavimo::capture {
namespace {

using core::Overloaded;

// Whole Hz, rounded half away from zero and saturated; none for rates below 24 Hz or unreadable ones.
std::optional<std::uint32_t> whole_hz(const std::optional<double>& rate) {
  // The negated comparison also rejects NaN. The limit applies before rounding: 23.976 gives none,
  // though it would round to 24, and 59.94 gives 60.
  if (!rate || !(*rate >= 24.0)) return std::nullopt;
  double r = std::round(*rate);
  // Checked before the cast, since converting a double beyond the integer's range is undefined.
  // Infinity ends here too.
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The monitor targets of one enumeration, each with its enumeration index.
std::vector<session::MonitorTarget> monitor_targets(const std::vector<platform::MonitorEntry>& monitors) {
  std::vector<session::MonitorTarget> out;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // A skipped entry still uses up its index. monitor_refresh_hz relies on this when it uses the
    // index on the unfiltered list.
    if (!m.device_name || !m.width || !m.height) continue;
    out.push_back(session::MonitorTarget{.name = *m.device_name,
                                         .index = static_cast<std::uint32_t>(i),
                                         .width = *m.width,
                                         .height = *m.height,
                                         .x = m.x.value_or(0),
                                         .y = m.y.value_or(0)});
  }
  return out;
}

// Position and size first; among equals the one of the same device name, else the first.
std::optional<session::MonitorTarget> locate_in(const std::vector<platform::MonitorEntry>& monitors,
                                                const session::MonitorTarget& target) {
  std::optional<session::MonitorTarget> found;
  for (auto& m : monitor_targets(monitors)) {
    if (m.x != target.x || m.y != target.y || m.width != target.width || m.height != target.height) continue;
    // A name match ends the search even after another equal was found. With two mirrored screens
    // of the same size at 0,0, the second is returned if it bears the name.
    if (m.name == target.name) return m;
    if (!found) found = std::move(m);
  }
  return found;
}

}  // namespace

// None means the enumeration failed; an empty list means it worked and no window was left.
std::optional<std::vector<platform::WindowEntry>> platform_windows(platform::DisplayFacility& display) {
  auto all = display.windows();
  if (!all) return std::nullopt;
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<platform::WindowEntry> out;
  for (auto& w : *all) {
    // A window of unknown process is kept, as is one without a frame in the next check; only known
    // values exclude.
    if (w.pid && *w.pid == own) continue;
    if (w.frame_bounds && (w.frame_bounds->right <= w.frame_bounds->left || w.frame_bounds->bottom <= w.frame_bounds->top))
      continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<session::CaptureTarget> list_capture_targets(platform::DisplayFacility& display) {
  std::vector<session::CaptureTarget> out;
  // Monitors and windows are read independently, so a failure of one still lists the other.
  if (auto monitors = display.monitors()) {
    for (auto& m : monitor_targets(*monitors)) out.emplace_back(std::move(m));
  }
  if (auto windows = platform_windows(display)) {
    for (const auto& w : *windows) {
      // A window must report its title, application and minimised state to be offered; an unknown
      // state is not taken as visible.
      if (!w.title || !w.app_name || !w.minimised) continue;
      if (core::trim_white_space(*w.title).empty() || *w.minimised) continue;
      // The id is the handle's low 32 bits, and capture_target_valid and window_size cut handles
      // the same way before comparing. A process id of 0 means unknown.
      out.emplace_back(session::WindowTarget{.title = *w.title,
                                             .app_name = *w.app_name,
                                             .id = static_cast<std::uint32_t>(w.handle),
                                             .pid = w.pid.value_or(0)});
    }
  }
  return out;
}

std::optional<session::MonitorTarget> locate_monitor(const session::MonitorTarget& target,
                                                     platform::DisplayFacility& display) {
  auto monitors = display.monitors();
  if (!monitors) return std::nullopt;
  return locate_in(*monitors, target);
}

bool capture_target_valid(const session::CaptureTarget& target, platform::DisplayFacility& display) {
  return std::visit(Overloaded{
                        [&](const session::MonitorTarget& m) { return locate_monitor(m, display).has_value(); },
                        [&](const session::WindowTarget& w) {
                          auto windows = platform_windows(display);
                          if (!windows) return false;
                          // Only the id is compared, so a changed title does not end the target. A
                          // minimised window still counts as valid, though list_capture_targets
                          // would not offer it.
                          for (const auto& e : *windows)
                            if (static_cast<std::uint32_t>(e.handle) == w.id) return true;
                          return false;
                        },
                        [](const session::CameraTarget&) { return true; },
                    },
                    target);
}

std::string camera_mode_text(const settings::CameraMode& mode) {
  return fmt::format("{}×{} · {} fps{}", mode.width, mode.height, mode.fps, mode.jpeg ? " (MJPEG)" : "");
}

std::string capture_target_label(const session::CaptureTarget& target) {
  return std::visit(Overloaded{
                        [](const session::MonitorTarget& m) {
                          // Counted from 1 and widened first, so the highest index cannot wrap to
                          // 0. Skipped monitors leave gaps: if entry 0 is unusable, the first
                          // label starts with 2.
                          return fmt::format("{}: {} ({}x{})", std::uint64_t{m.index} + 1, m.name, m.width, m.height);
                        },
                        [](const session::WindowTarget& w) {
                          return w.app_name.empty() ? w.title : fmt::format("{} — {}", w.title, w.app_name);
                        },
                        [](const session::CameraTarget& c) {
                          return fmt::format("{} ({})", c.device.name, camera_mode_text(c.device.mode));
                        },
                    },
                    target);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size(std::uint32_t id,
                                                                   platform::DisplayFacility& display) {
  auto windows = platform_windows(display);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (static_cast<std::uint32_t>(w.handle) != id || !w.frame_bounds) continue;
    const auto& b = *w.frame_bounds;
    // platform_windows has dropped empty frames, so right lies beyond left and bottom beyond top:
    // edges -100 and 700 give 800.
    return std::pair{static_cast<std::uint32_t>(b.right - b.left), static_cast<std::uint32_t>(b.bottom - b.top)};
  }
  return std::nullopt;
}

std::optional<WindowBounds> window_bounds(std::uint64_t handle, platform::DisplayFacility& display) {
  auto w = display.window(handle);
  // An unknown minimised state gives none, just as a minimised window does.
  if (!w || !w->minimised || *w->minimised || !w->frame_bounds) return std::nullopt;
  const auto& b = *w->frame_bounds;
  // Widened before subtracting, since two 32-bit edges can lie further apart than a signed 32-bit
  // value holds: -2000000000 to 2000000000 gives 4000000000, which still fits the unsigned result.
  std::int64_t width = std::int64_t{b.right} - b.left;
  std::int64_t height = std::int64_t{b.bottom} - b.top;
  if (width < 1 || height < 1) return std::nullopt;
  return WindowBounds{b.left, b.top, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<std::uint32_t> monitor_refresh_hz(const session::CaptureTarget& target,
                                                platform::DisplayFacility& display) {
  const auto* m = std::get_if<session::MonitorTarget>(&target);
  if (!m) return std::nullopt;
  auto monitors = display.monitors();
  if (!monitors) return std::nullopt;
  // Located by position and size, as capture_target_valid does; its index is the current one.
  auto current = locate_in(*monitors, *m);
  if (!current) return std::nullopt;
  // The index comes from this same vector, so it is in range and names the right entry; a second
  // enumeration could have another order.
  return whole_hz((*monitors)[current->index].refresh_hz);
}

// The start value takes part in the maximum and comes back unchanged when no monitor has a higher
// usable rate.
std::uint32_t max_monitor_refresh_hz(const std::vector<platform::MonitorEntry>& monitors, std::uint32_t start) {
  std::uint32_t best = start;
  for (const auto& m : monitors)
    if (auto hz = whole_hz(m.refresh_hz)) best = std::max(best, *hz);
  return best;
}

std::optional<std::uint32_t> max_refresh_hz(platform::DisplayFacility& display) {
  auto monitors = display.monitors();
  if (!monitors) return std::nullopt;
  // Looking for a first readable rate keeps "none readable" apart from a real result. With rates
  // unknown, 59.94 and 144, the fold starts at 60 and returns 144.
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    // The monitors before the first readable one contribute nothing to the fold.
    if (auto start = whole_hz((*monitors)[i].refresh_hz)) return max_monitor_refresh_hz(*monitors, *start);
  }
  return std::nullopt;
}

std::optional<MonitorRow> target_row(const platform::MonitorEntry& m) {
  // Stricter than monitor_targets, which puts a missing position at 0: a monitor without one can
  // be a target and still have no row.
  if (!m.device_name || !m.x || !m.y || !m.width || !m.height) return std::nullopt;
  MonitorRow row;
  row.device = *m.device_name;
  // A missing or blank friendly name falls back to the device name, so row.device has to be filled
  // first.
  row.name = m.friendly_name && !core::trim_white_space(*m.friendly_name).empty() ? *m.friendly_name : row.device;
  row.x = *m.x;
  row.y = *m.y;
  row.width = *m.width;
  row.height = *m.height;
  row.primary = m.primary.value_or(false);
  return row;
}

std::vector<MonitorRow> collect_monitor_rows(const std::vector<platform::MonitorEntry>& monitors) {
  std::vector<MonitorRow> out;
  for (const auto& m : monitors)
    if (auto row = target_row(m)) out.push_back(std::move(*row));
  return out;
}

std::vector<MonitorRow> monitor_rows(platform::DisplayFacility& display) {
  auto monitors = display.monitors();
  // A failed enumeration gives an empty list, which the caller cannot tell from having no usable
  // monitor.
  return monitors ? collect_monitor_rows(*monitors) : std::vector<MonitorRow>{};
}

}  // namespace tavimo::capture
