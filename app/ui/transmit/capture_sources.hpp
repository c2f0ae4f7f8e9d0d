#pragma once
// The list of capture sources: monitors and windows listed on the UI thread, cameras on the
// "camera-scan" thread, and the source picked again after a refresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/session/transmit_request.hpp"

namespace tavimo::app {
class App;
}

namespace tavimo::ui::transmit {

// What a refresh asks the system; tests give fakes. list_cameras runs on the scan thread and may block.
struct CaptureSourceLister {
  std::function<std::vector<session::CaptureTarget>()> list_targets;
  std::function<std::optional<std::uint32_t>()> max_refresh_hz;
  std::function<std::vector<session::CameraDevice>()> list_cameras;
};
CaptureSourceLister system_capture_sources();

// The first target labelled `label` (when one is stored), else the first monitor, else none.
std::optional<session::CaptureTarget> pick_capture_source(const std::vector<session::CaptureTarget>& targets,
                                                          const std::optional<std::string>& label);

// Re-lists monitors and windows (the cameras stay), sets the UI cadence from the fastest monitor, starts
// a camera scan unless one runs, and picks the source again. The scan thread's handle stays in the App,
// which joins it when it ends.
void refresh_capture_sources(app::App& app, const CaptureSourceLister& lister);
void refresh_capture_sources(app::App& app);

}  // namespace tavimo::ui::transmit
