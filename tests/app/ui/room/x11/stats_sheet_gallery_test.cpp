// The statistics sheet in the real window: the side form with the own feed and two streams.
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::room {
namespace {

using namespace std::chrono_literals;

// Builds the status of a live transmission with two watched streams, draws the statistics sheet
// from it in a panel 340 wide and probes two pixels of the screenshot. The callback saves the
// layout cursor before and after the sheet is drawn. The feed card is located by counting down
// from the first position and the footer button by counting up from the second, so neither probe
// depends on the height of what lies between.
class SheetGallery : public tavimo::testing::XvfbSuite {};

session::SessionStatus sheet_gallery_status() {
  session::SessionStatus status;
  status.phase = session::SessionPhase::Transmitting;
  status.media_connected = true;
  status.packets = 500;
  status.bitrate_bps = 4'800'000;
  status.fps = 59.5f;
  session::TransmissionStatus tx;
  tx.codec = "H.264";
  tx.target_fps = 60;
  tx.width = 1920;
  tx.height = 1080;
  tx.rtt_ms = 14.0f;
  tx.latency = decode::LatencySummary{{{"captura", {2.5f, 4.0f, 60}}, {"codificação", {5.0f, 7.5f, 60}}}, 60};
  status.transmission = tx;
  // The id serves as the member's session and as the stream's id, which ties Ana to stream 3 and
  // Bruno to stream 9.
  for (std::uint64_t id : {3u, 9u}) {
    session::MemberStatus m;
    m.name = id == 3 ? "Ana" : "Bruno";
    m.session = {id};
    status.members.push_back(m);
    session::WatchedStream w;
    w.stream = id;
    w.state.value = session::ViewerState::Playing{};
    w.video_bitrate_bps = 2'500'000;
    w.width = 1280;
    w.height = 720;
    status.watching.push_back(w);
  }
  return status;
}

TEST_F(SheetGallery, SideSheetWithTheOwnFeedAndTwoStreams) {
  const session::SessionStatus status = sheet_gallery_status();
  ImVec2 origin{}, end{};
  const test::GalleryPage page{"stats-sheet", [&](app::App& a, UiContext& ctx) {
                                 // Set in each frame before drawing, so the sheet shows the own
                                 // feed in its side form.
                                 a.room_view.stats_target = FeedKey::own();
                                 a.stats_sheet_narrow = false;
                                 PanelScope panel(ctx, "gallery-stats-sheet", Rect{{440, 12}, {780, 680}});
                                 origin = ImGui::GetCursorScreenPos();
                                 draw_stats_sheet(a, ctx, status);
                                 end = ImGui::GetCursorScreenPos();
                               }};
  auto shot = test::render_gallery_page(page, {.size = {800, 700}, .frames = 4});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // The feed card below the 36-point header and 12 points of spacing: left of the avatar.
  const float card_top = origin.y + 36 + 12;
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(origin.x + 4),
                                         static_cast<std::uint32_t>(card_top + 50)),
                                0x22252A, 4));
  // The primary footer button, 36 high, above the two 32-point buttons.
  const float primary_top = end.y - 4 - 32 - 4 - 32 - 4 - 36;
  // The subtraction above adds up to 112, so the button starts 112 above the end cursor and the
  // probe, at half its height, lies 94 above it.
  EXPECT_TRUE(test::colour_near(shot->at(static_cast<std::uint32_t>(origin.x + 10),
                                         static_cast<std::uint32_t>(primary_top + 18)),
                                0x4263D7, 4));
}

}  // namespace
}  // namespace tavimo::ui::room
