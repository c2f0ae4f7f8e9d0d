/*
 * Draws the members sidebar in a test app from scripted session statuses and checks the labels and
 * buttons recorded for the frame, the footer texts and the commands sent. The fixture's builder
 * holds the room; draw() snapshots it, splits the ordered members into transmitting and in-room
 * lists and paints one frame, so an edit to the builder shows only after the next draw(). Clicks
 * and pointer moves are followed by a few more frames before their effect is checked. The last
 * test draws the empty watch area instead.
 */
#include <gtest/gtest.h>

#include "app/ui/members_sidebar.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

struct SidebarPanel : ::testing::Test {
  test::TestApp app;
  test::StatusBuilder b;
  bool compact = false;

  void SetUp() override {
    b.in_room(1, "eu").member(2, "Ana").member(3, "Bia").member(4, "Caio");
    // Drops what the App sent at its start, so a later take() returns only commands a test caused.
    app.session().take();
  }
  const ui::FrameResult& draw() {
    // The lambda keeps its own copy of this snapshot, and in.status points at that copy, not at
    // the builder.
    session::SessionStatus status = b;
    return app.frame([&, status](App& a, ui::UiContext& ctx) {
      auto members = ordered_members(status);
      std::vector<session::MemberStatus> live, room;
      // Each member lands in exactly one list, and both lists keep the order from ordered_members.
      for (const auto& m : members) (is_listed_transmitting(status, m) ? live : room).push_back(m);
      ui::PanelScope panel(ctx, "sidebar", ui::Rect::from_size({0, 0}, {compact ? 92.0f : 320.0f, 700}));
      SidebarInputs in;
      in.members = &members;
      in.compact = compact;
      in.available_height = 700;
      in.transmitting = &live;
      in.in_room = &room;
      in.status = &status;
      members_sidebar_panel(a, ctx, in);
    });
  }
  // Searches the latest frame only, so draw() must run first; null means no such label was
  // recorded.
  const ui::AccessNode* text(std::string_view label) {
    return app.runner().last().record.find(label, ui::AccessRole::Label);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) draw();
  }
};

TEST_F(SidebarPanel, SectionsWithNobodyTransmitting) {
  draw();
  for (const char* t : {"PARTICIPANTES", "4", "TRANSMITINDO", "0 ATIVAS", "Ninguém transmitindo ainda", "NA SALA", "4 na sala"})
    EXPECT_NE(text(t), nullptr) << t;
  compact = true;
  draw();
  for (const char* t : {"PARTICIPANTES", "TRANSMITINDO", "Ninguém transmitindo ainda", "NA SALA"}) EXPECT_EQ(text(t), nullptr) << t;
  EXPECT_NE(app.runner().last().record.find("Ana", ui::AccessRole::Button), nullptr);
}

TEST_F(SidebarPanel, TheHeaderToggleFlipsShowSidebar) {
  app.app().user_settings.show_sidebar = true;
  draw();
  ASSERT_TRUE(app.runner().click("Recolher participantes"));
  frames(3);
  EXPECT_FALSE(app.app().user_settings.show_sidebar);
  // The panel's shape comes from this flag, not from show_sidebar, so the test switches it by hand
  // to reach the expand button.
  compact = true;
  draw();
  ASSERT_TRUE(app.runner().click("Expandir participantes"));
  frames(3);
  EXPECT_TRUE(app.app().user_settings.show_sidebar);
}

TEST_F(SidebarPanel, FooterFiguresAndStatus) {
  b.phase(session::SessionPhase::Connecting);
  draw();
  EXPECT_NE(text("Conectando"), nullptr);
  EXPECT_NE(text("—"), nullptr);
  b.phase(session::SessionPhase::InRoom).watching(2).watching(3);
  b.edit().watching[0].rtt_ms = 12.4f;
  // Of 12.4 and 48.6 the footer must print the second, rounded to 49ms, and not the average of
  // 30.5.
  b.edit().watching[1].rtt_ms = 48.6f;
  draw();
  EXPECT_NE(text("SFU conectado"), nullptr);
  EXPECT_NE(text("49ms"), nullptr);
  b.edit().route_text = "direto · UDP";
  draw();
  EXPECT_NE(text("direto · UDP"), nullptr);
}

TEST_F(SidebarPanel, TheCompactMenuSendsAPendingRequestAgain) {
  compact = true;
  b.stream(2);
  b.edit().remote_control = true;
  b.edit().own_control_requests.push_back({{}, 2, protocol::ControlKind::Control});
  draw();
  const auto* row = app.runner().last().record.find("Ana", ui::AccessRole::Button);
  ASSERT_NE(row, nullptr);
  app.runner().click_at(row->rect.center(), 1);
  frames(3);
  EXPECT_NE(app.runner().last().record.find("Link para OBS", ui::AccessRole::Button), nullptr);
  ASSERT_TRUE(app.runner().click("Pedir controle (enviado)", ui::AccessRole::Button));
  frames(3);
  auto sent = app.session().take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], session::SessionCommand(session::command::RequestControl{2, protocol::ControlKind::Control}));
}

TEST_F(SidebarPanel, TheOwnRowShowsOnlyTheCardAndNeverSends) {
  compact = true;
  b.phase(session::SessionPhase::Transmitting);
  draw();
  const auto* own = app.runner().last().record.find("eu", ui::AccessRole::Button);
  ASSERT_NE(own, nullptr);
  // Copied, because own points into the record of one frame and more frames are drawn before the
  // second click.
  const ui::Rect rect = own->rect;
  app.runner().click_at(rect.center(), 1);
  frames(3);
  EXPECT_NE(text("você"), nullptr);  // the card
  app.runner().click_at(rect.center());
  frames(3);
  EXPECT_TRUE(app.session().take().empty());
}

TEST_F(SidebarPanel, TheHoverCardShowsDeviceTagsOfEqualNames) {
  b.member(5, "Ana");
  // Index 0 is the user, so index 1 is the Ana of session 2. Her tag shows because a second Ana
  // has just joined.
  b.edit().members[1].device_tag = "notebook";
  draw();
  const auto* ana = app.runner().last().record.find("Ana", ui::AccessRole::Button);
  ASSERT_NE(ana, nullptr);
  app.runner().move_pointer(ana->rect.center() + ui::Vec2{0, -10});
  frames(2);
  EXPECT_NE(text("aparelho notebook"), nullptr);
  EXPECT_NE(text("na sala"), nullptr);
}

TEST(SidebarEmptyState, HintFollowsTheLayout) {
  test::TestApp app;
  auto hint = [&](bool compact_layout, bool shown) {
    app.frame([&](App&, ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "watch", ctx.screen_rect());
      draw_watch_empty_state(ctx, compact_layout, shown);
    });
    return app.runner().last().record.find(ui_texts::kWatchEmptyHint) != nullptr;
  };
  EXPECT_TRUE(hint(true, false));
  EXPECT_TRUE(hint(false, true));
  // Only the wide layout without the sidebar swaps the hint; the two checks below read the frame
  // this call drew.
  EXPECT_FALSE(hint(false, false));
  EXPECT_NE(app.runner().last().record.find(ui_texts::kWatchEmptyHintHidden), nullptr);
  EXPECT_NE(app.runner().last().record.find(ui_texts::kWatchEmptyTitle), nullptr);
}

}  // namespace
}  // namespace tavimo::app
