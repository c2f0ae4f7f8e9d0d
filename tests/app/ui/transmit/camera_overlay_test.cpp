// The camera-overlay section: its model, sketch geometry, choices and a headless frame.
#include "app/ui/transmit/camera_overlay.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;
using settings::CameraCorner;
using settings::CameraMode;
using settings::OverlaySize;

// The device offers two modes, the given one and a fixed 640×480, with the given one as current.
// That lets a test tell the current mode from the rest of the list.
session::CameraDevice overlay_camera(std::string path, std::string name, CameraMode mode) {
  session::CameraDevice d;
  d.path = std::move(path);
  d.name = std::move(name);
  d.modes = {mode, CameraMode{640, 480, 30, true}};
  d.mode = mode;
  return d;
}

// The monitor comes first, so a camera's index among the cameras differs from its index among the
// targets: "Cam B" is camera 1 but target 2.
std::vector<session::CaptureTarget> overlay_targets() {
  return {session::MonitorTarget{},
          session::CameraTarget{overlay_camera("/dev/video0", "Cam A", {1280, 720, 30, false})},
          session::CameraTarget{overlay_camera("/dev/video2", "Cam B", {1920, 1080, 60, true})}};
}

settings::CameraOverlay overlay_of(CameraMode mode, OverlaySize size, CameraCorner corner) {
  return settings::CameraOverlay{"/dev/video0", "Cam A", mode, corner, size};
}

// Goes through the section's normal cycle: the model lists the cameras, and an intent applied with
// that list changes the optional overlay. Switching on fills it with defaults, switching off
// empties it.
TEST(CameraOverlayModel, SwitchingOnPicksTheFirstCameraMediumBottomRight) {
  std::optional<settings::CameraOverlay> overlay;
  // The last two arguments are whether a camera scan is running and the kind of source chosen,
  // where 2 is a camera.
  const auto m = camera_overlay_model(overlay, overlay_targets(), false, 0);
  ASSERT_EQ(m.cameras.size(), 2u);
  EXPECT_TRUE(m.toggle_enabled);
  EXPECT_EQ(m.hint, "Põe a câmera num canto da imagem, para quem assiste.");
  apply_overlay_intent(overlay, m.cameras, overlay_intent::Switch{true});
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->path, "/dev/video0");
  EXPECT_EQ(overlay->size, OverlaySize::Medium);
  EXPECT_EQ(overlay->corner, CameraCorner::BottomRight);
  EXPECT_EQ(overlay->mode, (CameraMode{1280, 720, 30, false}));
  // The sketch is 160 wide with a margin of 2, so a medium overlay of 34 at the right starts at
  // 160 - 2 - 34 = 124.
  const Rect r = overlay_sketch_rect(*overlay);
  EXPECT_FLOAT_EQ(r.width(), 34);
  EXPECT_FLOAT_EQ(r.min.x, 124);
  apply_overlay_intent(overlay, m.cameras, overlay_intent::Switch{false});
  EXPECT_FALSE(overlay);
}

// Positions are in a 160×90 sketch with a margin of 2. The width comes from the size, and the
// height follows the camera's proportions, rounded down to an even number: 48 × 720 / 1280 = 27
// gives 26, and 24 × 720 / 1280 = 13.5 gives 12.
TEST(CameraOverlayModel, SketchRectangles) {
  struct Case {
    CameraMode mode;
    OverlaySize size;
    CameraCorner corner;
    Rect want;
  };
  // The last two rows are degenerate modes. A width of 0 counts as 1, so the height is 24 × 10 =
  // 240 and the top is held at 0 instead of going negative. For 1280×10 the height would round to
  // 0 and is kept at 2.
  const Case cases[] = {
      {{1280, 720, 30, false}, OverlaySize::Large, CameraCorner::TopLeft, Rect::from_size({2, 2}, {48, 26})},
      {{1280, 720, 30, false}, OverlaySize::Small, CameraCorner::TopRight, Rect::from_size({134, 2}, {24, 12})},
      {{720, 1280, 30, false}, OverlaySize::Large, CameraCorner::BottomLeft, Rect::from_size({2, 4}, {48, 84})},
      {{0, 10, 30, false}, OverlaySize::Small, CameraCorner::BottomRight, Rect::from_size({134, 0}, {24, 240})},
      {{1280, 10, 30, false}, OverlaySize::Small, CameraCorner::TopLeft, Rect::from_size({2, 2}, {24, 2})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlay_sketch_rect(overlay_of(c.mode, c.size, c.corner)), c.want)
        << c.mode.width << "x" << c.mode.height;
}

// The width stays within 80 and 320 and the height is 9/16 of it, so 228 gives 128.25.
TEST(CameraOverlayModel, PreviewWidthIsClamped) {
  EXPECT_EQ(overlay_preview_size(200), (Vec2{80, 45}));
  EXPECT_EQ(overlay_preview_size(400), (Vec2{228, 128.25f}));
  EXPECT_EQ(overlay_preview_size(900), (Vec2{320, 180}));
}

// The stored mode belongs to the old camera and can't be carried over, so the new device's current
// mode replaces it, while corner and size are the user's choice and stay.
TEST(CameraOverlayModel, AnotherCameraKeepsCornerAndSizeAndTakesItsCurrentMode) {
  std::optional<settings::CameraOverlay> overlay =
      overlay_of({640, 480, 30, true}, OverlaySize::Large, CameraCorner::TopLeft);
  const auto m = camera_overlay_model(overlay, overlay_targets(), false, 0);
  apply_overlay_intent(overlay, m.cameras, overlay_intent::PickCamera{1});
  EXPECT_EQ(overlay->path, "/dev/video2");
  EXPECT_EQ(overlay->name, "Cam B");
  EXPECT_EQ(overlay->mode, (CameraMode{1920, 1080, 60, true}));
  EXPECT_EQ(overlay->size, OverlaySize::Large);
  EXPECT_EQ(overlay->corner, CameraCorner::TopLeft);
  // The model is built again because its texts come from the overlay passed in; the earlier one
  // still describes the old camera.
  EXPECT_EQ(camera_overlay_model(overlay, overlay_targets(), false, 0).mode_text, "1920×1080 · 60 fps (MJPEG)");
}

// An overlay can outlive its camera. The stored path is not among the targets, so the model
// reports it missing and offers the stored mode as the only one.
TEST(CameraOverlayModel, MissingCameraAndTheToggleWithoutCameras) {
  std::optional<settings::CameraOverlay> overlay = overlay_of({1280, 720, 30, false}, OverlaySize::Small, CameraCorner::TopLeft);
  overlay->path = "/dev/video9";
  const std::vector<session::CaptureTarget> none{session::MonitorTarget{}};
  const auto missing = camera_overlay_model(overlay, none, false, 0);
  EXPECT_TRUE(missing.missing);
  EXPECT_TRUE(missing.toggle_enabled);  // it can still be switched off
  EXPECT_EQ(missing.modes, std::vector<CameraMode>{overlay->mode});
  // Same overlay and same targets as above; one argument changes in each call, and either one is
  // enough to hold back the missing state.
  EXPECT_FALSE(camera_overlay_model(overlay, none, true, 0).missing);   // a scan runs
  EXPECT_FALSE(camera_overlay_model(overlay, none, false, 2).missing);  // a camera source

  // With no overlay there is nothing to switch off, so without cameras the toggle is disabled and
  // the hint tells whether a scan is still going.
  const auto scanning = camera_overlay_model(std::nullopt, none, true, 0);
  EXPECT_FALSE(scanning.toggle_enabled);
  EXPECT_EQ(scanning.hint, "Procurando câmeras…");
  EXPECT_EQ(camera_overlay_model(std::nullopt, none, false, 0).hint, "Nenhuma câmera encontrada");
}

// Clicks through the real section and checks the overlay it edits. The overlay starts empty, so
// its fields are read only after the switch has filled it.
TEST(CameraOverlayFrames, SwitchThenCornerOnAHeadlessFrame) {
  test::TestApp t;
  t->capture_targets = overlay_targets();
  std::optional<settings::CameraOverlay> overlay;
  auto draw = [&](app::App& a, UiContext& ctx) {
    PanelScope panel(ctx, "overlay-test", ctx.screen_rect());
    draw_camera_overlay_options(a, ctx, overlay, 0);
  };
  t.frame(draw);
  const AccessNode* toggle = nullptr;
  // The check box is found by its role, and the loop keeps the last one in the frame. The pointer
  // refers into that frame's record and is used before the next frame.
  for (const AccessNode& n : t.runner().last().record.nodes)
    if (n.role == AccessRole::CheckBox) toggle = &n;
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(t.runner().click(toggle->id));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  ASSERT_TRUE(overlay);
  EXPECT_NE(t.runner().last().record.find("Cam A", AccessRole::ComboBox), nullptr);
  EXPECT_NE(t.runner().last().record.find("Posição e tamanho da câmera na imagem"), nullptr);
  ASSERT_TRUE(t.runner().click("↖ Superior esquerdo"));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_EQ(overlay->corner, CameraCorner::TopLeft);
  // "G" is the label of the large size.
  ASSERT_TRUE(t.runner().click("G"));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_EQ(overlay->size, OverlaySize::Large);

  // A camera source draws nothing.
  const auto& f = t.frame([&](app::App& a, UiContext& ctx) {
    // The overlay is still set, so the missing section can only come from source kind 2.
    PanelScope panel(ctx, "overlay-test", ctx.screen_rect());
    draw_camera_overlay_options(a, ctx, overlay, 2);
  });
  EXPECT_EQ(f.record.find("Câmera sobre a tela"), nullptr);
}

}  // namespace
