/*
 * Finds a monitor by desktop position: the capture target list gives its index and size, and a
 * separate lookup in the monitor list gives its HDR flag.
 */
#include "app/capture/monitor_query.hpp"

#include <variant>

#include "app/capture/capture_target.hpp"
#include "app/capture/monitor_info.hpp"

namespace tavimo::capture {

MonitorAt system_monitors() {
  return [](std::int32_t x, std::int32_t y) -> std::optional<LocatedMonitor> {
    for (const auto& target : list_capture_targets()) {
      const auto* monitor = std::get_if<session::MonitorTarget>(&target);
      if (monitor == nullptr || monitor->x != x || monitor->y != y) continue;
      // Without a matching entry the monitor is still returned, with hdr false.
      const auto info = find_monitor(x, y);
      return LocatedMonitor{monitor->index, monitor->x, monitor->y, monitor->width, monitor->height,
                            info && info->hdr};
    }
    return std::nullopt;
  };
}

}  // namespace tavimo::capture
