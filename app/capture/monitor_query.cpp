#include "app/capture/monitor_query.hpp"

namespace tavimo::capture {

// The monitor enumeration lands with the capture targets; until then no monitor is found here.
MonitorAt system_monitors() {
  return [](std::int32_t, std::int32_t) -> std::optional<LocatedMonitor> { return std::nullopt; };
}

}  // namespace tavimo::capture
