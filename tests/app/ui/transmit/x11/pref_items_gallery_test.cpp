// Preference rows in the real window: key caps and the download progress bar, probed inside solid areas.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "app/ui/transmit/hotkey_control.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/update_row.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

// Draws three preference rows one below the other and probes the key cap of the first and the
// progress bar of the second. The rows return no rectangles, so the page reads the ImGui cursor
// just before drawing each probed row and builds the rectangle from that position and the shared
// size constants. Rectangles from the last frame are the ones the probes use.
class PrefItemsGallery : public tavimo::testing::XvfbSuite {};

TEST_F(PrefItemsGallery, HotkeyCapsProgressBarAndDriverRow) {
  Rect caps, bar;
  const test::GalleryPage page{"pref-items", [&](app::App& app, UiContext& ctx) {
                                 const auto& palette = theme::Palette::for_theme(ctx.theme());
                                 PanelScope panel(ctx, "gallery-prefs", ctx.screen_rect(),
                                                  Frame::filled(palette.bg_deep, 16));
                                 // Stored before the update row is drawn so the row shows a
                                 // download at 512 of 1024 bytes, exactly half of the bar. The
                                 // status holder may be null, hence the guard.
                                 if (app.update_status) app.update_status->store(update::status::Downloading{512, 1024});
                                 ImVec2 at = ImGui::GetCursorScreenPos();
                                 draw_hotkey_control(app, ctx, 0);  // item 24
                                 caps = Rect::from_size({at.x, at.y}, {24, kKeyCapHeight});
                                 // Read again because the hotkey row has moved the cursor down;
                                 // the old position would put the bar on top of the caps.
                                 at = ImGui::GetCursorScreenPos();
                                 draw_update_row(app, ctx);  // item 8
                                 bar = Rect::from_size({at.x, at.y}, {kProgressWidth, kProgressHeight});
                                 draw_gamepad_driver_row(app, ctx);  // item 29
                               }};
  auto shot = test::render_gallery_page(page, {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Fails if the page callback never filled in the rectangle.
  ASSERT_TRUE(caps.is_positive());
  const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
  // The "Ctrl" cap's face near its top-left, clear of the letters; its edge along the bottom.
  const Color32 face = key_face_color(Theme::Dark);
  // Packs the colour as 0xRRGGBB, the form colour_near takes, which leaves out alpha.
  EXPECT_TRUE(test::colour_near(at(caps.min.x + 4, caps.min.y + 4), (face.r << 16) | (face.g << 8) | face.b));
  const Color32 edge = key_edge_color(Theme::Dark);
  EXPECT_TRUE(test::colour_near(at(caps.min.x + 12, caps.max.y - 1), (edge.r << 16) | (edge.g << 8) | edge.b));
  // Half of the bar filled.
  const Color32 fill = progress_fill_color(Theme::Dark);
  const Color32 track = progress_track_color(Theme::Dark);
  // At half progress, 45 px in from the left end is filled and 45 px in from the right end is bare
  // track, as long as the bar is wider than 90 px.
  EXPECT_TRUE(test::colour_near(at(bar.min.x + 45, bar.center().y), (fill.r << 16) | (fill.g << 8) | fill.b));
  EXPECT_TRUE(test::colour_near(at(bar.max.x - 45, bar.center().y), (track.r << 16) | (track.g << 8) | track.b));
}

}  // namespace
}  // namespace tavimo::ui::transmit
