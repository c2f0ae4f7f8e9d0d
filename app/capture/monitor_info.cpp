/*
 * Turns the display facility's monitor list into MonitorInfo records, finds one by its top-left
 * corner and words its HDR state for display; each lookup enumerates afresh.
 */
#include "app/capture/monitor_info.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "app/capture/texts.hpp"

namespace tavimo::capture {

std::vector<MonitorInfo> enumerate_monitors(platform::DisplayFacility& display) {
  std::vector<MonitorInfo> out;
  auto monitors = display.monitors();
  if (!monitors) return out;
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  for (const auto& m : *monitors) {
    // A monitor without a name, position or size is left out, not filled with defaults.
    if (!m.device_name || !m.x || !m.y || !m.width || !m.height) continue;
    MonitorInfo info;
    info.name = *m.device_name;
    info.left = *m.x;
    info.top = *m.y;
    // Capped at 2147483647, because a larger unsigned width would turn negative in the signed
    // field.
    info.width = static_cast<std::int32_t>(std::min(*m.width, kMax));
    info.height = static_cast<std::int32_t>(std::min(*m.height, kMax));
    info.bits_per_color = m.bits_per_color.value_or(0);
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<MonitorInfo> find_monitor(std::int32_t x, std::int32_t y, platform::DisplayFacility& display) {
  for (auto& m : enumerate_monitors(display))
    if (m.left == x && m.top == y) return std::move(m);
  return std::nullopt;
}

std::string format_hdr_state(const MonitorInfo& monitor) {
  if (!monitor.hdr) return fmt::format(fmt::runtime(texts::kSdrState), monitor.bits_per_color);
  // Rounded to whole nits, so 240.4 reads as 240 nits.
  std::string white = monitor.sdr_white_nits ? fmt::format("{:.0f} nits", *monitor.sdr_white_nits) : std::string("?");
  return fmt::format(fmt::runtime(texts::kHdrState), monitor.max_luminance, white);
}

}  // namespace tavimo::capture
