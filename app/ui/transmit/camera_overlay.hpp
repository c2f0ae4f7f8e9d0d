#pragma once
// The transmit page's camera-overlay section: switch, camera and format, corner, size and the placement
// sketch, over the working copy's overlay.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/session/transmit_request.hpp"
#include "app/settings/camera_overlay.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

inline constexpr Vec2 kOverlaySketchSize{160, 90};

// The cameras among the capture targets, in list order.
std::vector<session::CameraDevice> collect_cameras(const std::vector<session::CaptureTarget>& targets);

struct CameraOverlayModel {
  bool on = false;
  bool toggle_enabled = false;
  std::string hint;
  bool missing = false;  // the chosen camera is not listed (and no scan runs)
  std::vector<session::CameraDevice> cameras;
  std::vector<settings::CameraMode> modes;  // of the chosen camera
  std::string mode_text;
};

// `source_kind`: 0 monitor, 1 window, 2 camera (the section is not drawn for a camera).
CameraOverlayModel camera_overlay_model(const std::optional<settings::CameraOverlay>& overlay,
                                        const std::vector<session::CaptureTarget>& targets, bool scanning,
                                        std::uint8_t source_kind);

// The camera's rectangle inside the 160 × 90 sketch.
Rect overlay_sketch_rect(const settings::CameraOverlay& overlay);
// The live preview beside the sketch: width available − 172 within 80 … 320, 16:9.
Vec2 overlay_preview_size(float available_width);

namespace overlay_intent {
struct Switch {
  bool on = false;
};
struct PickCamera {
  std::size_t index = 0;  // into the model's cameras
};
struct PickMode {
  settings::CameraMode mode;
};
struct PickCorner {
  settings::CameraCorner corner{};
};
struct PickSize {
  settings::OverlaySize size{};
};
}  // namespace overlay_intent
using OverlayIntent = std::variant<overlay_intent::Switch, overlay_intent::PickCamera, overlay_intent::PickMode,
                                   overlay_intent::PickCorner, overlay_intent::PickSize>;

void apply_overlay_intent(std::optional<settings::CameraOverlay>& overlay,
                          const std::vector<session::CameraDevice>& cameras, const OverlayIntent& intent);

// The section on `overlay` (the working copy's), reading the App's targets and scan.
void draw_camera_overlay_options(app::App& app, UiContext& ctx, std::optional<settings::CameraOverlay>& overlay,
                                 std::uint8_t source_kind);

}  // namespace tavimo::ui::transmit
