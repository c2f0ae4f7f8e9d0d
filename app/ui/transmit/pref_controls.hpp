#pragma once
// The preference controls' rules that need no window: the idle-limit choice, the 120 FPS switch's effect
// on the preset and the fullscreen monitor's labels and selection.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "app/capture/capture_target.hpp"
#include "app/session/session_command.hpp"
#include "app/settings/enums.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::ui::transmit {

inline constexpr std::uint32_t kDefaultIdleMinutes = 10;
inline constexpr std::array<std::uint32_t, 4> kIdleMinuteChoices{0, 5, 10, 30};

// "Nunca" for 0, "{} min" otherwise (also for a value outside the choices).
std::string idle_minutes_label(std::uint32_t minutes);
// Whether the choice shows as selected over the stored minutes (none is for a value outside the list).
constexpr bool idle_choice_selected(std::uint32_t choice, std::uint32_t stored) { return choice == stored; }
// The command a choice sends: none when it equals the stored minutes.
std::optional<session::command::SetControlIdleLimit> idle_minutes_change(std::uint32_t stored, std::uint32_t chosen);

// The 120 FPS switch turned off: a share preset above 60 fps drops to 60.
void lower_fps_after_120_off(settings::Preset& preset);

std::string fullscreen_monitor_label(const settings::FullscreenMonitor& value);
// "{}: {} ({}×{}){}" with the 1-based position and " · principal" for the primary monitor.
std::string monitor_choice_label(std::size_t index, const capture::MonitorRow& row);
// A row shows as selected only when device, name and size all equal the stored choice.
bool monitor_choice_selected(const settings::FullscreenMonitor& value, const capture::MonitorRow& row);
settings::FullscreenMonitor monitor_choice(const capture::MonitorRow& row);

// The monitor rows of the fullscreen choice with the time (seconds of the UI clock) they were listed.
struct MonitorListing {
  double at = 0;
  std::vector<capture::MonitorRow> rows;
};
inline constexpr double kMonitorListingLife = 2.0;
// Whether the stored listing is used at `now` instead of listing the monitors again.
constexpr bool monitor_listing_fresh(const MonitorListing* stored, double now) {
  return stored != nullptr && now - stored->at < kMonitorListingLife;
}

// The statistics corner's options, in the combo box's order.
inline constexpr std::array<std::pair<settings::StatsCorner, std::string_view>, 4> kStatsCorners{{
    {settings::StatsCorner::TopRight, "Superior direito"},
    {settings::StatsCorner::TopLeft, "Superior esquerdo"},
    {settings::StatsCorner::BottomRight, "Inferior direito"},
    {settings::StatsCorner::BottomLeft, "Inferior esquerdo"},
}};
std::string_view stats_corner_label(settings::StatsCorner corner);

}  // namespace tavimo::ui::transmit
