#pragma once
// The transmit dialog: its working copy, its size and enabled rules, the local camera preview it keeps,
// and what its buttons do. Plain functions of the App's records; the view draws over them.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/session_status.hpp"
#include "app/ui/transmit_working_copy.hpp"

namespace tavimo::app {
class App;
struct CameraPreviewRecord;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

class ObsMachine;

struct DialogSize {
  float width = 0;
  float height = 0;
};

// min(screen − 32, 560) wide, min(screen − 32, 720) high, never below 0 wide or 180 high.
DialogSize transmit_dialog_size(float screen_width, float screen_height);
// 24 from 420 wide, else 16.
float transmit_dialog_margin(float dialog_width);
// A transmission of this member runs: transmitting, or a reconnect that is to resume it.
bool transmit_dialog_live(const session::SessionStatus& status);

// The working copy: from the running transmission when transmitting, else from the settings and the App.
app::TransmitDialog make_transmit_dialog(const app::App& app, const session::SessionStatus& status);

bool start_enabled(const app::App& app, const session::SessionStatus& status, const app::TransmitDialog& dialog);
bool apply_enabled(const session::SessionStatus& status, const app::TransmitDialog& dialog);

// The camera the dialog previews: the target camera, else the overlay camera unless the kind is Camera;
// none while a live change is pending or for a camera the running transmission already uses.
std::optional<app::CameraKey> preview_camera(const app::App& app, const session::SessionStatus& status,
                                             const app::TransmitDialog& dialog, bool live);

// Opens a camera preview; the record's pipeline keeps it running until dropped. Tests give fakes.
using CameraPreviewStarter = std::function<std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string>(
    const std::string& path, const settings::CameraMode& mode)>;
CameraPreviewStarter system_camera_preview();

// Keeps the preview on `key`: stops it without a key; starts it on a new key unless that key failed.
void keep_camera_preview(app::App& app, const std::optional<app::CameraKey>& key, const CameraPreviewStarter& start);
void stop_camera_preview(app::App& app);

// Sends the start command from the chosen target and the stored settings; nothing without a target.
void start_transmit(app::App& app);
// "Iniciar Transmissão": stores the choices (the overlay only without a camera source) and starts.
void start_from_dialog(app::App& app, const app::TransmitDialog& dialog);
// "Aplicar alterações": a new change id, the change command; the dialog stays open.
void apply_live_change(app::App& app, const app::TransmitDialog& dialog);
// Drops the working copy and the preview; a live dialog cancels its prepared change.
void close_transmit_dialog(app::App& app, bool live);

// The foot of the body: "Aplicando alterações…" while a change is pending, and a failed outcome.
struct LiveChangeNotes {
  bool applying = false;
  std::optional<std::string> failure;
};
LiveChangeNotes live_change_notes(const session::SessionStatus& status);

// One frame of the dialog (the panel table's entry), with the preview starter and OBS machine the tests
// replace.
void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                          const CameraPreviewStarter& start, ObsMachine& obs);
void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                          const CameraPreviewStarter& start);
void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status);

}  // namespace tavimo::ui::transmit
