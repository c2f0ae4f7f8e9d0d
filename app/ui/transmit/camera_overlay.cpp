/*
 * Holds the drawing-free half of the camera overlay section: what to show, where the sketch's
 * rectangles go and how a user's choice changes the overlay. The model is built afresh from the
 * stored overlay and the listed capture targets. A choice comes back as an OverlayIntent, and
 * apply_overlay_intent is the step that writes it to the overlay. A PickCamera index must refer to
 * the same camera list the model offered.
 */
#include "app/ui/transmit/camera_overlay.hpp"

#include <algorithm>

#include "app/capture/capture_target.hpp"
#include "app/ui/transmit/texts.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui::transmit {

std::vector<session::CameraDevice> collect_cameras(const std::vector<session::CaptureTarget>& targets) {
  std::vector<session::CameraDevice> out;
  for (const auto& t : targets)
    if (const auto* c = std::get_if<session::CameraTarget>(&t)) out.push_back(c->device);
  return out;
}

CameraOverlayModel camera_overlay_model(const std::optional<settings::CameraOverlay>& overlay,
                                        const std::vector<session::CaptureTarget>& targets, bool scanning,
                                        std::uint8_t source_kind) {
  CameraOverlayModel m;
  m.cameras = collect_cameras(targets);
  m.on = overlay.has_value();
  // Points into m.cameras, so that vector must not change while `chosen` is in use.
  const session::CameraDevice* chosen = nullptr;
  if (overlay)
    for (const auto& c : m.cameras)
      if (c.path == overlay->path) chosen = &c;
  m.missing = overlay && source_kind != 2 && !scanning && chosen == nullptr;
  // An overlay that is already on keeps the switch enabled even when no camera is listed, so it
  // can still be turned off.
  if (overlay || !m.cameras.empty()) {
    m.toggle_enabled = true;
    m.hint = std::string(texts::kOverlayHint);
  } else {
    m.hint = std::string(scanning ? texts::kOverlayScanning : texts::kOverlayNoCamera);
  }
  if (overlay) {
    // With the camera absent, the stored mode stands as the single choice and the format list is
    // not empty.
    m.modes = chosen ? chosen->modes : std::vector<settings::CameraMode>{overlay->mode};
    m.mode_text = capture::camera_mode_text(overlay->mode);
  }
  return m;
}

Rect overlay_sketch_rect(const settings::CameraOverlay& overlay) {
  const float w = overlay.size == settings::OverlaySize::Small ? 24.0f
                  : overlay.size == settings::OverlaySize::Medium ? 34.0f
                                                                   : 48.0f;
  // A stored mode of width 0 would otherwise divide by zero.
  const std::uint32_t mode_w = std::max<std::uint32_t>(overlay.mode.width, 1);
  // Integer arithmetic, then rounded down to an even number of at least 2. Medium with 1280 × 720
  // gives 34 * 720 / 1280 = 19, then 18.
  auto h = static_cast<std::uint32_t>(w) * overlay.mode.height / mode_w;
  h = std::max<std::uint32_t>(h & ~1u, 2);
  const bool left = overlay.corner == settings::CameraCorner::TopLeft ||
                    overlay.corner == settings::CameraCorner::BottomLeft;
  const bool top = overlay.corner == settings::CameraCorner::TopLeft ||
                   overlay.corner == settings::CameraCorner::TopRight;
  const float hf = static_cast<float>(h);
  // A margin of 2 on the chosen sides. The 34 × 18 example at the bottom right lands at x = 160 -
  // 2 - 34 = 124, y = 90 - 2 - 18 = 70. A very tall mode is held at y = 0 rather than starting
  // above the sketch.
  const float x = left ? 2.0f : kOverlaySketchSize.x - 2.0f - w;
  const float y = top ? 2.0f : std::max(0.0f, kOverlaySketchSize.y - 2.0f - hf);
  return Rect::from_size({x, y}, {w, hf});
}

Vec2 overlay_preview_size(float available_width) {
  // 400 available gives 228 × 128.25; below 252 the width stays at 80.
  const float w = std::clamp(available_width - 172.0f, 80.0f, 320.0f);
  return {w, w * 9.0f / 16.0f};
}

void apply_overlay_intent(std::optional<settings::CameraOverlay>& overlay,
                          const std::vector<session::CameraDevice>& cameras, const OverlayIntent& intent) {
  std::visit(core::Overloaded{
                 [&](const overlay_intent::Switch& s) {
                   if (!s.on) {
                     overlay.reset();
                   } else if (!overlay && !cameras.empty()) {
                     const auto& first = cameras.front();
                     overlay = settings::CameraOverlay{first.path, first.name, first.mode,
                                                       settings::CameraCorner::BottomRight,
                                                       settings::OverlaySize::Medium};
                   }
                 },
                 [&](const overlay_intent::PickCamera& p) {
                   // The index may be past the end of the list, and without an overlay there is
                   // nothing to change. Either way the pick is dropped.
                   if (!overlay || p.index >= cameras.size()) return;
                   overlay->path = cameras[p.index].path;
                   overlay->name = cameras[p.index].name;
                   // The mode is replaced along with the camera, since the old one may not exist
                   // on the new device. Corner and size stay.
                   overlay->mode = cameras[p.index].mode;
                 },
                 [&](const overlay_intent::PickMode& p) {
                   if (overlay) overlay->mode = p.mode;
                 },
                 [&](const overlay_intent::PickCorner& p) {
                   if (overlay) overlay->corner = p.corner;
                 },
                 [&](const overlay_intent::PickSize& p) {
                   if (overlay) overlay->size = p.size;
                 },
             },
             intent);
}

}  // namespace tavimo::ui::transmit
