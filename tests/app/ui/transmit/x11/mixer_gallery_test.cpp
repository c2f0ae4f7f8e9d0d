// The audio mixer window in the real window: the panel fill, the header band and a selected row probed.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/mixer_window.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/app/ui/transmit/mixer_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

class MixerGallery : public tavimo::testing::XvfbSuite {};

TEST_F(MixerGallery, WindowWithThreeApplications) {
  test::MixerFixture f;
  f.config.mode = settings::MixerMode::Applications;
  f.add("/usr/lib/firefox/firefox", "Firefox", true, {4120}, -14.0f);
  f.add("/usr/bin/spotify", "Spotify", false, {5230, 5231}, -30.0f);
  f.add("/usr/bin/mpv", "mpv", false);
  f.status.phase = session::SessionPhase::Transmitting;
  f.status.mixer_status.level = session::AudioLevel{-22, -12};
  const Vec2 origin{192, 16};
  Color32 selected_fill;
  const test::GalleryPage page{"mixer-window", [&](app::App&, UiContext& ctx) {
                                 PanelScope screen(ctx, "gallery-mixer", ctx.screen_rect(),
                                                   Frame::filled(Color32::rgb(0x000000)));
                                 selected_fill = theme::palette_color_for(ctx, 0x1C2027);
                                 ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y));
                                 auto s = f.state();
                                 draw_mixer_window(ctx, s, f.config, f.inputs(1280, 800));
                               }};
  auto shot = test::render_gallery_page(page, {.size = {1280, 800}, .frames = 4});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  const auto at = [&](float x, float y) {
    return shot->at(static_cast<std::uint32_t>(origin.x + x), static_cast<std::uint32_t>(origin.y + y));
  };
  const MixerGeometry g = mixer_geometry({1280, 800}, mixer_desired_height(800));
  EXPECT_TRUE(test::colour_near(at(600, 62), 0x22252A));                // header band, right of the texts
  EXPECT_TRUE(test::colour_near(at(g.w / 2, g.h - g.footer - 12), 0x191B1F));  // the panel under the list
  // The first row (selected) starts at the list's top; its lower band is clear of texts.
  const float list_top = g.header + g.controls + 24;
  const std::uint32_t want = (selected_fill.r << 16) | (selected_fill.g << 8) | selected_fill.b;
  EXPECT_TRUE(test::colour_near(at(380, list_top + 44), want));
}

}  // namespace
}  // namespace tavimo::ui::transmit
