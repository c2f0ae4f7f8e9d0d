/*
 * Rebuilds the App's list of capture sources and chooses one of them. Monitors and windows are
 * listed at once on the calling thread, while cameras are listed on a worker that sends its result
 * through a channel. The App holds the receiving end, whose presence marks a scan as running.
 * Until a new result is taken, cameras from the previous list remain.
 */
#include "app/ui/transmit/capture_sources.hpp"

#include "app/capture/cameras.hpp"
#include "app/capture/capture_target.hpp"
#include "app/ui/app.hpp"

namespace tavimo::ui::transmit {

CaptureSourceLister system_capture_sources() {
  CaptureSourceLister l;
  l.list_targets = [] { return capture::list_capture_targets(); };
  l.max_refresh_hz = [] { return capture::max_refresh_hz(); };
  l.list_cameras = [] { return capture::list_cameras(); };
  return l;
}

std::optional<session::CaptureTarget> pick_capture_source(const std::vector<session::CaptureTarget>& targets,
                                                          const std::optional<std::string>& label) {
  // A stored label can match a window or camera too; without a match the fallback considers
  // monitors alone.
  if (label)
    for (const auto& t : targets)
      if (capture::capture_target_label(t) == *label) return t;
  for (const auto& t : targets)
    if (std::holds_alternative<session::MonitorTarget>(t)) return t;
  return std::nullopt;
}

void refresh_capture_sources(app::App& app, const CaptureSourceLister& lister) {
  // Calling an empty std::function throws, so a lister without this entry gives an empty list.
  std::vector<session::CaptureTarget> targets = lister.list_targets ? lister.list_targets()
                                                                    : std::vector<session::CaptureTarget>{};
  // The cameras must be moved out before the assignment below replaces the old list.
  for (auto& t : app.capture_targets)
    if (std::holds_alternative<session::CameraTarget>(t)) targets.push_back(std::move(t));
  app.capture_targets = std::move(targets);
  app.ui_cadence = app::ui_cadence_for(lister.max_refresh_hz ? lister.max_refresh_hz() : std::nullopt);

  if (!app.camera_scan && lister.list_cameras) {
    auto [sender, receiver] = core::make_channel<std::vector<session::CameraDevice>>(1);
    try {
      // A send into a closed channel (the App went away) drops the list.
      app.camera_scan_thread = core::WorkerThread(
          "camera-scan", [list = lister.list_cameras, sender = std::move(sender)](std::stop_token) mutable {
            (void)sender.try_send(list());
          });
      // Stored once the thread exists: if starting it throws, camera_scan stays empty and a later
      // refresh can try again.
      app.camera_scan = std::move(receiver);
    } catch (const std::system_error&) {
      // No thread: the scan ends without a result and the cameras already listed stay.
    }
  }

  app.chosen_target = pick_capture_source(app.capture_targets, app.user_settings.source_label);
  // The variant's index serves as the source kind, so reordering its alternatives would change the
  // meaning. With no target the earlier kind stays.
  if (app.chosen_target) app.chosen_source_kind = static_cast<std::uint8_t>(app.chosen_target->index());
}

void refresh_capture_sources(app::App& app) { refresh_capture_sources(app, system_capture_sources()); }

}  // namespace tavimo::ui::transmit
