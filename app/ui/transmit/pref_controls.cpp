/*
 * Translates stored preference values into labels, and the user's choices back into values or
 * commands, without touching any window. The functions share no state; monitor_choice is the one
 * place a listed monitor becomes a stored choice, and the selection test goes through it.
 */
#include "app/ui/transmit/pref_controls.hpp"

#include <fmt/format.h>

#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

std::string idle_minutes_label(std::uint32_t minutes) {
  if (minutes == 0) return std::string(texts::kIdleNever);
  // fmt::runtime defers the format check, so a placeholder that does not fit throws here instead
  // of failing the build.
  return fmt::format(fmt::runtime(texts::kIdleMinutes), minutes);
}

std::optional<session::command::SetControlIdleLimit> idle_minutes_change(std::uint32_t stored, std::uint32_t chosen) {
  if (chosen == stored) return std::nullopt;
  // The command carries seconds: 10 minutes become 600, and 0 stays 0.
  return session::command::SetControlIdleLimit{chosen * 60};
}

void lower_fps_after_120_off(settings::Preset& preset) {
  // Remote control presets keep their rate, because that mode offers 120 without the switch.
  if (preset.mode == settings::TransmitMode::Share && preset.fps > 60) preset.fps = 60;
}

std::string fullscreen_monitor_label(const settings::FullscreenMonitor& value) {
  if (const auto* chosen = value.chosen())
    return fmt::format(fmt::runtime(texts::kMonitorChosen), chosen->name, chosen->width, chosen->height);
  if (std::holds_alternative<settings::FullscreenMonitor::Window>(value.value)) return std::string(texts::kMonitorWindow);
  return std::string(texts::kMonitorPrimary);
}

std::string monitor_choice_label(std::size_t index, const capture::MonitorRow& row) {
  return fmt::format(fmt::runtime(texts::kMonitorRow), index + 1, row.name, row.width, row.height,
                     row.primary ? texts::kMonitorPrimarySuffix : std::string_view());
}

settings::FullscreenMonitor monitor_choice(const capture::MonitorRow& row) {
  return {settings::FullscreenMonitor::Chosen{row.device, row.name, row.width, row.height}};
}

bool monitor_choice_selected(const settings::FullscreenMonitor& value, const capture::MonitorRow& row) {
  return value == monitor_choice(row);
}

std::string_view stats_corner_label(settings::StatsCorner corner) {
  for (const auto& [value, text] : kStatsCorners)
    if (value == corner) return text;
  // A value missing from the table reads as the first entry, TopRight.
  return kStatsCorners.front().second;
}

}  // namespace tavimo::ui::transmit
