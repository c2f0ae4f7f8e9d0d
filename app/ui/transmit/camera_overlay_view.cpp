/*
 * Draws the camera overlay section with ImGui and records access nodes for the combos, their items
 * and the placement sketch. Each frame builds a CameraOverlayModel, draws the controls from it and
 * collects at most one OverlayIntent. That intent is applied after the last control, so the
 * overlay does not change while it is being drawn. The combos and the choice rows report through
 * the same optional, where a later choice in the frame replaces an earlier one.
 */
#include <imgui.h>

#include <string>

#include "app/capture/capture_target.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/camera_overlay.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {
namespace {

constexpr std::uint32_t kOverlayCaption = 0xC2C6D6;

// Takes its rectangle from the last ImGui item, so call it right after BeginCombo, before another
// item is submitted. Both combos call it before their early return, which gives a closed combo a
// node too.
void overlay_combo_node(UiContext& ctx, std::string_view label) {
  AccessNode node;
  node.role = AccessRole::ComboBox;
  node.label = std::string(label);
  node.rect = ui::last_item_rect();
  ctx.add_access_node(std::move(node));
}

// Must directly follow the Selectable it describes, for the same reason as overlay_combo_node.
void overlay_item_node(UiContext& ctx, std::string_view label, bool selected) {
  AccessNode node;
  node.role = AccessRole::MenuItem;
  node.label = std::string(label);
  node.selected = selected;
  node.rect = ui::last_item_rect();
  ctx.add_access_node(std::move(node));
}

void overlay_camera_combo(UiContext& ctx, const settings::CameraOverlay& overlay, const CameraOverlayModel& m,
                          std::optional<OverlayIntent>& intent) {
  ImGui::SetNextItemWidth(-1);
  // The text after ## is an ID and is not shown. The preview is the stored name, so a camera that
  // is no longer listed still appears by name.
  const bool open = ImGui::BeginCombo("##overlay-camera", overlay.name.c_str());
  overlay_combo_node(ctx, overlay.name);
  // EndCombo may be called only when BeginCombo returned true.
  if (!open) return;
  for (std::size_t i = 0; i < m.cameras.size(); ++i) {
    // Selectable derives its ID from its text; the index keeps two cameras of the same name apart.
    ImGui::PushID(static_cast<int>(i));
    // Compared by path, because names can repeat between devices.
    const bool selected = m.cameras[i].path == overlay.path;
    // Device names come from the system: passed as text, never as a format.
    if (ImGui::Selectable(m.cameras[i].name.c_str(), selected)) intent = overlay_intent::PickCamera{i};
    overlay_item_node(ctx, m.cameras[i].name, selected);
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

void overlay_mode_combo(UiContext& ctx, const settings::CameraOverlay& overlay, const CameraOverlayModel& m,
                        std::optional<OverlayIntent>& intent) {
  ImGui::SetNextItemWidth(-1);
  const bool open = ImGui::BeginCombo("##overlay-camera-mode", m.mode_text.c_str());
  overlay_combo_node(ctx, m.mode_text);
  if (!open) return;
  for (std::size_t i = 0; i < m.modes.size(); ++i) {
    // Modes whose texts come out equal still need separate IDs.
    ImGui::PushID(static_cast<int>(i));
    const std::string label = capture::camera_mode_text(m.modes[i]);
    const bool selected = m.modes[i] == overlay.mode;
    if (ImGui::Selectable(label.c_str(), selected)) intent = overlay_intent::PickMode{m.modes[i]};
    overlay_item_node(ctx, label, selected);
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

void overlay_placement_preview(UiContext& ctx, const settings::CameraOverlay& overlay) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const bool light = ctx.theme() == Theme::Light;
  // The camera's own picture is painted by the dialog's preview; this tile holds its place.
  const Vec2 preview = overlay_preview_size(ImGui::GetContentRegionAvail().x);
  // Draw-list calls do not move the layout cursor. The position is read first, the tile painted
  // there, and the Dummy of the same size then reserves the space so that SameLine places the
  // sketch beside it.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  draw->AddRectFilled(at, ImVec2(at.x + preview.x, at.y + preview.y), IM_COL32(0, 0, 0, 255), 4);
  ImGui::Dummy(ImVec2(preview.x, preview.y));
  ImGui::SameLine();
  const ImVec2 box = ImGui::GetCursorScreenPos();
  const ImVec2 box_end(box.x + kOverlaySketchSize.x, box.y + kOverlaySketchSize.y);
  draw->AddRectFilled(box, box_end, light ? IM_COL32(232, 235, 240, 255) : IM_COL32(43, 47, 53, 255), 4);
  draw->AddRect(box, box_end, light ? IM_COL32(92, 101, 114, 255) : IM_COL32(166, 173, 184, 255), 4, 0, 1.0f);
  // The rectangle is relative to the sketch, so the box's corner is added to each point. It is
  // painted after the background to lie on top of it: a camera at (124, 70) starts at box.x + 124,
  // box.y + 70.
  const Rect cam = overlay_sketch_rect(overlay);
  draw->AddRectFilled(ImVec2(box.x + cam.min.x, box.y + cam.min.y), ImVec2(box.x + cam.max.x, box.y + cam.max.y),
                      light ? IM_COL32(49, 87, 198, 255) : IM_COL32(66, 99, 215, 255), 2);
  // Reserves the sketch's space and is also the item that the hover test on the next line refers
  // to.
  ImGui::Dummy(ImVec2(kOverlaySketchSize.x, kOverlaySketchSize.y));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(texts::kOverlaySketchTooltip).c_str());
  AccessNode node;
  node.role = AccessRole::Image;
  node.label = std::string(texts::kOverlaySketchTooltip);
  node.rect = Rect{{box.x, box.y}, {box_end.x, box_end.y}};
  ctx.add_access_node(std::move(node));
}

}  // namespace

void draw_camera_overlay_options(app::App& app, UiContext& ctx, std::optional<settings::CameraOverlay>& overlay,
                                 std::uint8_t source_kind) {
  // Returns before PushID, so the ImGui ID stack stays balanced.
  if (source_kind == 2) return;
  const CameraOverlayModel m =
      camera_overlay_model(overlay, app.capture_targets, app.camera_scan.has_value(), source_kind);
  std::optional<OverlayIntent> intent;
  ImGui::PushID("camera-overlay");
  ImGui::BeginDisabled(!m.toggle_enabled);
  // A local copy goes to the switch, and the overlay itself changes through the intent at the end.
  // After switching on, the controls below therefore appear on the next frame; after switching
  // off, they are drawn once more.
  bool on = m.on;
  if (theme::toggle_switch(ctx, on).changed) intent = overlay_intent::Switch{on};
  ImGui::SameLine();
  theme::styled_label(ctx, texts::kOverlayToggle, 14, 0xE2E8F0, false, true);
  ImGui::EndDisabled();
  theme::styled_label(ctx, m.hint, 12, 0x94A3B8, false, false);
  if (overlay) {
    theme::styled_label(ctx, texts::kOverlayCamera, 12, kOverlayCaption, false, false);
    overlay_camera_combo(ctx, *overlay, m, intent);
    theme::styled_label(ctx, texts::kOverlayFormat, 12, kOverlayCaption, false, false);
    overlay_mode_combo(ctx, *overlay, m, intent);
    if (m.missing) theme::styled_label(ctx, texts::kOverlayMissing, 12, 0xFFB3AD, false, false);
    theme::styled_label(ctx, texts::kOverlayCorner, 12, kOverlayCaption, false, false);
    // `i` is both the enum's value and the position in kOverlayCorners, so the enum's order and
    // the text array must agree. The row works on this integer copy, which is cast back for the
    // intent.
    auto corner = static_cast<std::uint8_t>(overlay->corner);
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (i > 0) ImGui::SameLine(0, 4);
      if (theme::choice_row(ctx, corner, i, texts::kOverlayCorners[i]))
        intent = overlay_intent::PickCorner{static_cast<settings::CameraCorner>(corner)};
    }
    theme::styled_label(ctx, texts::kOverlaySize, 12, kOverlayCaption, false, false);
    // The same pairing holds between OverlaySize and kOverlaySizes.
    auto size = static_cast<std::uint8_t>(overlay->size);
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (i > 0) ImGui::SameLine(0, 4);
      if (theme::choice_row(ctx, size, i, texts::kOverlaySizes[i]))
        intent = overlay_intent::PickSize{static_cast<settings::OverlaySize>(size)};
    }
    ImGui::Dummy(ImVec2(0, 4));
    overlay_placement_preview(ctx, *overlay);
  }
  ImGui::PopID();
  // Uses the camera list that was drawn, so a picked index still means the entry the user clicked,
  // and runs after the last use of *overlay, which a Switch may empty.
  if (intent) apply_overlay_intent(overlay, m.cameras, *intent);
}

}  // namespace tavimo::ui::transmit
