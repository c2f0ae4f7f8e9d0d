// The statistics sheet in headless frames: copy, close and the feed chooser.
#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "protocol/json_tree.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using ui::room::FeedKey;

// Holds an app and a separate session status with two playing streams, Ana on 3 and Bruno on 9.
// The sheet is drawn from this status, not from the app's own, and starts open on Ana.
struct SheetFramesFixture {
  test::TestApp t;
  session::SessionStatus status;
  SheetFramesFixture() {
    status.phase = session::SessionPhase::InRoom;
    // The member's session and the stream share one id, which ties the name in the chooser to the
    // feed.
    for (std::uint64_t id : {3u, 9u}) {
      session::MemberStatus m;
      m.name = id == 3 ? "Ana" : "Bruno";
      m.session = {id};
      status.members.push_back(m);
      session::WatchedStream w;
      w.stream = id;
      w.state.value = session::ViewerState::Playing{};
      w.video_bitrate_bps = 2'500'000;
      status.watching.push_back(w);
    }
    t->stats_sheet_open = true;
    t->room_view.stats_target = FeedKey::of_stream(3);
  }
  const ui::FrameResult& frame() {
    return t.frame([&](app::App& a, ui::UiContext& ctx) {
      // The panel scope has to be open before the sheet is drawn and stay open until it is done.
      ui::PanelScope panel(ctx, "stats-window", ui::Rect{{900, 12}, {1240, 700}});
      ui::room::draw_stats_sheet(a, ctx, status);
    });
  }
  // Draws once so that the label is on record, clicks, then draws twice more so that the click
  // takes effect. Returns false if the label was not found.
  bool click(std::string_view label, std::optional<ui::AccessRole> role = ui::AccessRole::Button) {
    frame();
    if (!t.runner().click(label, role)) return false;
    frame();
    frame();
    return true;
  }
};

TEST(StatsSheetFrames, CopyPutsTheDocumentOnTheClipboard) {
  SheetFramesFixture fx;
  fx.frame();
  ASSERT_TRUE(fx.t.runner().click("Copiar Diagnóstico WebRTC", ui::AccessRole::Button));
  std::optional<std::string> copied;
  // The copied text belongs to the result of a single frame, so the loop stops at the first one
  // that has it. Another frame would replace it with an empty result.
  for (int i = 0; i < 3 && !copied; ++i) copied = fx.frame().copied;
  ASSERT_TRUE(copied.has_value());
  // The clipboard must hold well-formed JSON; its content is printed if it does not parse.
  EXPECT_TRUE(protocol::parse_json(*copied).has_value()) << *copied;
  ASSERT_FALSE(fx.t->notices.empty());
  EXPECT_EQ(fx.t->notices.back().text, "Diagnóstico copiado");
}

TEST(StatsSheetFrames, CloseClearsTheOpenFlag) {
  SheetFramesFixture fx;
  ASSERT_TRUE(fx.click("Fechar estatísticas"));
  EXPECT_FALSE(fx.t->stats_sheet_open);
}

TEST(StatsSheetFrames, PickingAFeedSetsTheTargetThatSurvivesReopening) {
  SheetFramesFixture fx;
  // The chooser's menu has to be open before Bruno can be clicked, so the two clicks cannot be
  // swapped.
  ASSERT_TRUE(fx.click("Trocar transmissão inspecionada"));
  ASSERT_TRUE(fx.click("Bruno", ui::AccessRole::MenuItem));
  EXPECT_EQ(fx.t->room_view.stats_target, FeedKey::of_stream(9));
  ASSERT_TRUE(fx.click("Fechar estatísticas"));
  // Reopens the sheet by its flag alone and draws it, to show that neither closing nor drawing
  // puts the target back to Ana.
  fx.t->stats_sheet_open = true;
  fx.frame();
  EXPECT_EQ(fx.t->room_view.stats_target, FeedKey::of_stream(9));
}

}  // namespace
