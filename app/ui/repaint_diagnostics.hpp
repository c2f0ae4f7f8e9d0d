#pragma once
// Frame pacing without vsync and the watch on quiet repaints: when the UI repaints far above the watched
// video's frame rate while the user does nothing, a report (at most once a minute) names the top causes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/toolkit/repaint.hpp"
#include "core/clock.hpp"

namespace tavimo::settings {
class Sleeper;
}

namespace tavimo::app {

struct RepaintReport {
  std::vector<std::pair<std::string, std::uint32_t>> causes;  // at most 3, highest count first
  std::uint32_t fps = 0;
  std::uint32_t quiet_fps = 0;
};

struct RepaintDiagnostics {
  core::Duration cadence = std::chrono::microseconds(16'667);
  bool vsync = false;
  std::optional<core::Instant> last_frame;
  std::optional<core::Instant> window_start;
  std::optional<core::Instant> last_report;
  std::uint32_t frames = 0;
  std::uint32_t quiet_frames = 0;
  std::map<std::string, std::uint32_t> causes;
};

// The pacing sleep before a frame: with vsync off, what is left of one cadence period since the last frame.
void pace_frame(const RepaintDiagnostics& diagnostics, core::Instant now, settings::Sleeper& sleeper);

std::optional<RepaintReport> repaint_diagnostics(RepaintDiagnostics& d, core::Instant now, float video_fps,
                                                 bool active, const std::vector<ui::RepaintCause>& causes);

// "file:line 3, other:9 1"
std::string causes_text(const std::vector<std::pair<std::string, std::uint32_t>>& causes);

}  // namespace tavimo::app
