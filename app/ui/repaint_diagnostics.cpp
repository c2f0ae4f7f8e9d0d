#include "app/ui/repaint_diagnostics.hpp"

#include <algorithm>
#include <cmath>

#include "app/settings/exit_hook.hpp"

namespace tavimo::app {

void pace_frame(const RepaintDiagnostics& d, core::Instant now, settings::Sleeper& sleeper) {
  if (d.vsync || !d.last_frame) return;
  auto since = now - *d.last_frame;
  if (d.cadence > since) sleeper.sleep(d.cadence - since);
}

std::optional<RepaintReport> repaint_diagnostics(RepaintDiagnostics& d, core::Instant now, float video_fps,
                                                 bool active, const std::vector<ui::RepaintCause>& causes) {
  d.last_frame = now;
  if (!d.window_start) d.window_start = now;
  ++d.frames;
  if (!active) {
    ++d.quiet_frames;
    for (const auto& c : causes) ++d.causes[c.text()];
  }
  auto length = now - *d.window_start;
  if (length < std::chrono::seconds(2)) return std::nullopt;
  double w = std::chrono::duration<double>(length).count();
  double fps = d.frames / w, quiet = d.quiet_frames / w;
  double video = std::isnan(video_fps) ? 0.0 : std::max(static_cast<double>(video_fps), 0.0);
  bool due = quiet >= 50 && quiet > video * 1.5 + 20 &&
             (!d.last_report || now - *d.last_report >= std::chrono::seconds(60));
  std::optional<RepaintReport> report;
  if (due) {
    std::vector<std::pair<std::string, std::uint32_t>> sorted(d.causes.begin(), d.causes.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > 3) sorted.resize(3);
    auto clamp_round = [](double v) {
      return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
    };
    report = RepaintReport{std::move(sorted), clamp_round(fps), clamp_round(quiet)};
    d.last_report = now;
  }
  d.window_start = now;
  d.frames = 0;
  d.quiet_frames = 0;
  d.causes.clear();
  return report;
}

std::string causes_text(const std::vector<std::pair<std::string, std::uint32_t>>& causes) {
  std::string out;
  for (const auto& [text, count] : causes) {
    if (!out.empty()) out += ", ";
    out += text + " " + std::to_string(count);
  }
  return out;
}

}  // namespace tavimo::app
