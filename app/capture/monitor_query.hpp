#pragma once
// What the publishing choices ask of the monitor enumeration: the monitor at a desktop position.
#include <cstdint>
#include <functional>
#include <optional>

namespace tavimo::capture {

struct LocatedMonitor {
  std::uint32_t index = 0;  // position in the enumeration
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hdr = false;
};

// None when no monitor begins at (x, y); the first in enumeration order wins.
using MonitorAt = std::function<std::optional<LocatedMonitor>(std::int32_t x, std::int32_t y)>;

// The enumeration of this system.
MonitorAt system_monitors();

}  // namespace tavimo::capture
