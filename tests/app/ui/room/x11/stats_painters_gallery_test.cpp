// The statistics painters in the real window, probed inside solid areas.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>

#include "app/theme/palette.hpp"
#include "app/ui/room/stats_painters.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/app/ui/room/x11/shared_xvfb.hpp"

namespace tavimo::ui::room {
namespace {

// Draws two label-and-value rows and a history chart in the real gallery window, then reads single
// pixels back from the screenshot. The fixture makes sure the shared X server runs and points
// DISPLAY at it before the window opens. The draw callback leaves the chart's rectangle in a local
// variable, and the probe positions are computed from that rectangle once rendering is over.
class StatsPaintersGallery : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(room_xvfb() != nullptr, "Xvfb");
    // The last argument overwrites a DISPLAY inherited from the environment, so the window opens
    // on the test's server.
    setenv("DISPLAY", room_xvfb()->display().c_str(), 1);
  }
};

TEST_F(StatsPaintersGallery, RowsAndAFlatChartOnThePanel) {
  Rect chart_rect;
  const Color32 line = Color32::rgb(0x9BAFF4);
  const test::GalleryPage page{"stats-painters", [&](app::App&, UiContext& ctx) {
                                 const auto& palette = theme::Palette::for_theme(ctx.theme());
                                 PanelScope panel(ctx, "gallery-stats", ctx.screen_rect(),
                                                  Frame::filled(palette.bg_deep, 16));
                                 ImGui::SetNextItemWidth(300);
                                 ImGui::BeginGroup();
                                 stat_row(ctx, "Codec:", "H.264 / x264enc", 0xDFE2ED);
                                 stat_row(ctx, "Sinal:", "Origem SDR → H.264 → aguardando o codificador", 0xDFE2ED);
                                 ImGui::EndGroup();
                                 const std::vector<std::optional<float>> samples(5, 2.0f);
                                 // Read before the chart is drawn, because drawing moves the
                                 // cursor on; the chart's width is known only afterwards, from the
                                 // last item.
                                 const ImVec2 at = ImGui::GetCursorScreenPos();
                                 history_chart(ctx, std::span<const std::optional<float>>(samples), line, 100, false);
                                 chart_rect = Rect::from_size({at.x, at.y}, {ImGui::GetItemRectSize().x, 100});
                               }};
  auto shot = test::render_gallery_page(page, {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  ASSERT_TRUE(chart_rect.is_positive());
  // Five samples of 2.0 with the scale at 2.0: the line runs along the top margin in the newest slots.
  const float y_line = chart_rect.max.y - 4.0f - (chart_rect.height() - 8.0f);
  // With a height of 100 the formula above puts y_line at max.y − 96, which is 4 below the chart's
  // top.
  const auto x = static_cast<std::uint32_t>(chart_rect.max.x - 10.0f);
  EXPECT_TRUE(test::colour_near(shot->at(x, static_cast<std::uint32_t>(y_line)), 0x9BAFF4, 8));
  // Six above the line is 2 above the chart itself, so the panel's background must show there.
  EXPECT_TRUE(test::colour_near(shot->at(x, static_cast<std::uint32_t>(y_line - 6)), 0x101214));
  // Left of the oldest slot nothing is drawn.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(chart_rect.min.x + 20),
                                         static_cast<std::uint32_t>(y_line)),
                                0x101214));
}

}  // namespace
}  // namespace tavimo::ui::room
