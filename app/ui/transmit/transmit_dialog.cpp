/*
 * Holds the logic behind the transmit dialog: it fills the dialog's draft, decides which buttons
 * work, runs the camera preview and turns the draft into session commands. A new transmission goes
 * through the app's chosen target and user settings, while a change to a running one is sent
 * straight from the draft with a request number and the revision it was based on. The preview is
 * shared state in App, given up before a start or change command is sent so that the camera is
 * free for the transmission.
 */
#include "app/ui/transmit/transmit_dialog.hpp"

#include <algorithm>

#include "app/capture/local_preview.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room_view.hpp"

namespace tavimo::ui::transmit {

namespace {

// The kind is simply the variant's index, so reordering the alternatives of CaptureTarget would
// break kCameraKind and the stored chosen_source_kind.
std::uint8_t dialog_kind_of(const session::CaptureTarget& target) { return static_cast<std::uint8_t>(target.index()); }

constexpr std::uint8_t kCameraKind = 2;

// The cameras a running transmission uses (its target camera and its overlay camera), by path.
bool camera_in_use(const session::SessionStatus& status, const std::string& path) {
  if (!status.publication) return false;
  const auto& req = status.publication->request;
  if (const auto* cam = std::get_if<session::CameraTarget>(&req.target); cam && cam->device.path == path) return true;
  return req.camera_overlay && req.camera_overlay->path == path;
}

}  // namespace

DialogSize transmit_dialog_size(float screen_width, float screen_height) {
  // Leaves 32 units of the screen free within fixed bounds: 1920×1080 gives 560×720, and 400×200
  // gives 368×180, since the height is raised from 168 to its minimum.
  return {std::max(std::min(screen_width - 32, 560.0f), 0.0f), std::max(std::min(screen_height - 32, 720.0f), 180.0f)};
}

float transmit_dialog_margin(float dialog_width) { return dialog_width >= 420 ? 24.0f : 16.0f; }

bool transmit_dialog_live(const session::SessionStatus& status) {
  // A reconnect that will resume the transmission counts as live too, so the dialog doesn't switch
  // modes during a dropout.
  return status.phase == session::SessionPhase::Transmitting ||
         (status.reconnect && status.reconnect->resume_transmission);
}

app::TransmitDialog make_transmit_dialog(const app::App& app, const session::SessionStatus& status) {
  app::TransmitDialog d;
  // While transmitting, the draft copies what is really being sent, which may differ from the
  // saved settings used otherwise.
  if (status.phase == session::SessionPhase::Transmitting && status.publication) {
    const auto& req = status.publication->request;
    d.camera_overlay = req.camera_overlay;
    d.preset = req.preset;
    d.show_cursor = req.show_cursor;
    d.target = req.target;
    d.source_kind = dialog_kind_of(req.target);
    d.base_revision = status.publication_revision;
    return d;
  }
  const auto& s = app.user_settings;
  d.camera_overlay = s.camera_overlay;
  d.preset = s.preset;
  d.show_cursor = s.show_cursor;
  d.target = app.chosen_target;
  d.source_kind = app.chosen_source_kind;
  return d;
}

bool start_enabled(const app::App& app, const session::SessionStatus& status, const app::TransmitDialog& dialog) {
  if (!dialog.target || app.encoders.empty() || status.phase != session::SessionPhase::InRoom) return false;
  // The overlay camera must be in the target list, except when the source is itself a camera or a
  // scan is still running and the list may be incomplete.
  if (dialog.source_kind == kCameraKind || app.camera_scan || !dialog.camera_overlay) return true;
  return std::ranges::any_of(app.capture_targets, [&](const session::CaptureTarget& t) {
    const auto* cam = std::get_if<session::CameraTarget>(&t);
    return cam && cam->device.path == dialog.camera_overlay->path;
  });
}

bool apply_enabled(const session::SessionStatus& status, const app::TransmitDialog& dialog) {
  return status.live_reconfigure && !status.live_change_pending && !status.reconnect && dialog.target.has_value();
}

std::optional<app::CameraKey> preview_camera(const app::App& app, const session::SessionStatus& status,
                                             const app::TransmitDialog& dialog, bool live) {
  std::optional<app::CameraKey> key;
  const auto* cam = dialog.target ? std::get_if<session::CameraTarget>(&*dialog.target) : nullptr;
  // A camera chosen as the source wins over the overlay, so there is at most one preview.
  if (cam) key = app::CameraKey{cam->device.path, cam->device.mode};
  else if (dialog.camera_overlay && dialog.source_kind != kCameraKind)
    key = app::CameraKey{dialog.camera_overlay->path, dialog.camera_overlay->mode};
  if (!key || app.waiting_transmit_request) return std::nullopt;
  // A camera the transmission already uses gets no preview, as opening it again could compete for
  // the device.
  if (live && camera_in_use(status, key->path)) return std::nullopt;
  return key;
}

CameraPreviewStarter system_camera_preview() {
  return [](const std::string& path,
            const settings::CameraMode& mode) -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> {
    auto preview = capture::start_camera_preview(path, mode);
    if (!preview) return std::unexpected(preview.error());
    auto record = std::make_shared<app::CameraPreviewRecord>();
    record->path = path;
    record->mode = mode;
    // The slot is copied before the next line moves the preview away.
    record->slot = preview->slot;
    record->pipeline = std::make_shared<capture::LocalPreview>(std::move(*preview));
    return record;
  };
}

void stop_camera_preview(app::App& app) {
  app.camera_preview.reset();
  app.camera_preview_key.reset();
}

void keep_camera_preview(app::App& app, const std::optional<app::CameraKey>& key, const CameraPreviewStarter& start) {
  if (!key) {
    stop_camera_preview(app);
    app.failed_camera_preview.reset();
    return;
  }
  // Makes repeated calls with one key cheap. A failed key is remembered as well, so a broken
  // camera isn't reopened each time; passing no key clears that memory and permits a retry.
  if ((app.camera_preview && app.camera_preview_key == key) ||
      (app.failed_camera_preview && app.failed_camera_preview->key == *key))
    return;
  // The old preview is dropped before the new one starts, which matters when only the mode of the
  // same camera changed.
  stop_camera_preview(app);
  auto started = start(key->path, key->mode);
  if (started) {
    app.camera_preview = std::move(*started);
    app.camera_preview_key = key;
    app.failed_camera_preview.reset();
  } else {
    app.failed_camera_preview = app::FailedCameraPreview{*key, std::move(started.error())};
  }
}

void start_transmit(app::App& app) {
  if (!app.chosen_target) return;
  const auto& s = app.user_settings;
  app.send_command(session::command::StartTransmission{
      session::TransmitRequest{*app.chosen_target, s.camera_overlay, s.preset, s.show_cursor, std::nullopt}});
}

void start_from_dialog(app::App& app, const app::TransmitDialog& dialog) {
  // start_transmit reads the app's state, not the dialog, so these values must be stored before it
  // is called.
  app.chosen_target = dialog.target;
  app.chosen_source_kind = dialog.source_kind;
  app.user_settings.preset = dialog.preset;
  app.user_settings.show_cursor = dialog.show_cursor;
  if (dialog.source_kind != kCameraKind) app.user_settings.camera_overlay = dialog.camera_overlay;
  stop_camera_preview(app);
  app.local_preview_hidden = false;
  start_transmit(app);
  app.transmit_dialog_open = false;
}

void apply_live_change(app::App& app, const app::TransmitDialog& dialog) {
  if (!dialog.target) return;
  // The new number goes into both the waiting field and the command. While the field is set,
  // preview_camera returns nothing, which keeps the preview from reopening.
  app.transmit_request_counter += 1;
  app.waiting_transmit_request = app.transmit_request_counter;
  stop_camera_preview(app);
  app.send_command(session::command::ChangeTransmission{
      session::TransmitRequest{*dialog.target, dialog.camera_overlay, dialog.preset, dialog.show_cursor, std::nullopt},
      app.transmit_request_counter, dialog.base_revision});
}

void close_transmit_dialog(app::App& app, bool live) {
  app.transmit_dialog_open = false;
  app.transmit_dialog.reset();
  // Only a live dialog can have a change under way, so only then is a cancel sent.
  if (live) app.send_command(session::command::CancelChange{});
  stop_camera_preview(app);
  app.failed_camera_preview.reset();
}

LiveChangeNotes live_change_notes(const session::SessionStatus& status) {
  LiveChangeNotes notes;
  notes.applying = status.live_change_pending;
  if (status.live_change_result && status.live_change_result->message) notes.failure = status.live_change_result->message;
  return notes;
}

}  // namespace tavimo::ui::transmit
