#include "app/capture/monitor_query.hpp"

#include "app/capture/capture_target.hpp"
#include "app/capture/monitor_info.hpp"

namespace tavimo::capture {

MonitorAt system_monitors() {
  return [](std::int32_t x, std::int32_t y) -> std::optional<LocatedMonitor> {
    for (const auto& target : list_capture_targets()) {
      const auto* m = std::get_if<session::MonitorTarget>(&target);
      if (!m) break;  // monitors come first
      if (m->x != x || m->y != y) continue;
      auto info = find_monitor(x, y);
      return LocatedMonitor{m->index, m->x, m->y, m->width, m->height, info && info->hdr};
    }
    return std::nullopt;
  };
}

}  // namespace tavimo::capture
