// The transmit dialog in the real window on the Monitor kind: the footer band and the primary button,
// probed inside solid areas of the screenshot.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

// Draws the transmit dialog with a monitor chosen and compares four pixels of the screenshot with
// the expected colours. The page callback seeds the app and draws the dialog, and the probes then
// work from the dialog's fixed geometry in an 800 × 600 window. Camera previews can't start here,
// since the starter passed in returns an error for every request.
class DialogGallery : public tavimo::testing::XvfbSuite {};


TEST_F(DialogGallery, MonitorKindFooterAndStartButton) {
  const session::MonitorTarget monitor{"DP-1", 0, 1920, 1080, 0, 0};
  session::SessionStatus status;
  status.phase = session::SessionPhase::InRoom;
  status.whip_available = false;
  const CameraPreviewStarter no_camera = [](const std::string&, const settings::CameraMode&)
      -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("sem câmera")); };
  const test::GalleryPage page{"transmit-dialog", [&](app::App& app, UiContext& ctx) {
                                 // The callback runs again for each frame, so the targets are
                                 // filled in only while the list is empty; later frames keep
                                 // whatever state the dialog has reached.
                                 if (app.capture_targets.empty()) {
                                   app.capture_targets = {monitor, session::WindowTarget{"Notas", "editor", 7, 70}};
                                   app.chosen_target = monitor;
                                   app.transmit_dialog_open = true;
                                 }
                                 if (app.transmit_dialog_open) show_transmit_dialog(app, ctx, status, no_camera);
                               }};
  auto shot = test::render_gallery_page(page, {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
  // 800 × 600: the dialog is 560 × 568 at (120, 16); its footer band is the bottom 64, margin 24.
  const float left = 120, right = 680, bottom = 584;
  // The point (400, 528) lies in the band from y 520 to 584 and left of the primary button, which
  // begins at x 448.
  EXPECT_TRUE(test::colour_near(at(400, bottom - 56), 0x22252A));  // between the two buttons
  EXPECT_TRUE(test::colour_near(at(left + 4, bottom - 32), 0x22252A));  // out to the dialog's edge
  const Color32 blue = theme::palette_color(theme::Palette::for_theme(Theme::Dark), 0x4D8EFF);
  // Right edge less the 24 margin and the button's 208 width: 680 - 24 - 208 = 448. The probe
  // below lands at (456, 552).
  const float primary_left = right - 24 - 208;
  EXPECT_TRUE(test::colour_near(at(primary_left + 8, bottom - 64 + 12 + 20), test::rgb_code(blue)));
  EXPECT_TRUE(test::colour_near(at(left + 24 + 6, bottom - 64 + 12 + 20),
                                test::rgb_code(theme::palette_color(theme::Palette::for_theme(Theme::Dark), 0x1C2027))));
}

}  // namespace
}  // namespace tavimo::ui::transmit
