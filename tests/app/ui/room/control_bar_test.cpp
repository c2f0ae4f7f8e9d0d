// The control pill and menu on headless frames over the test App.
#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/session/session_command.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room/viewer_actions.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
namespace kind = app::viewer_kind;

// Holds the App, the session status and the last returned action for one watched stream, number 7.
// Tests change these first and then draw, because each frame reads them as they stand at that
// moment.
struct ControlBarFixture {
  test::TestApp t;
  session::SessionStatus status;
  const Rect area{{0, 0}, {1280, 720}};
  // Overwritten by the bar's return value on each frame(), so an action has to be read before
  // another frame is drawn.
  std::optional<ViewerAction> last;

  ControlBarFixture() {
    session::WatchedStream w;
    w.stream = 7;
    w.control = session::ControlMode::Control;
    // The grant has to be present: holds_full_control() is false for an empty one even in Control
    // mode, and the menu would then offer "Parar de jogar".
    w.control_permissions = protocol::ControlPermissions{};
    w.audio_started = true;
    status.watching.push_back(w);
    session::MemberStatus ana;
    ana.name = "Ana";
    ana.session = {7};
    status.members.push_back(ana);
    // With the area starting at x 0 the pill spans x 120 to 160 and y 4 to 28, so the {140, 16}
    // used below is its centre.
    t->user_settings.control_button_x = 120;
  }
  const FrameResult& frame() {
    return t.frame([&](app::App& a, UiContext& ctx) { last = draw_control_bar(a, ctx, status, area); });
  }
  // Fullscreen on stream 7 with the pointer resting on the pill, past the menu's fade-in.
  const FrameResult& open_in_fullscreen() {
    t->fullscreen = true;
    t->selected_stream = 7;
    t.runner().move_pointer({140, 16});
    // This frame lets the bar notice the pointer; only then can the 200 ms that follow count
    // towards the fade-in.
    frame();
    t.clock().advance(std::chrono::milliseconds(200));
    return frame();
  }
  // A capture of stream 7 with the pointer resting on the pill, past the menu's fade-in.
  const FrameResult& open_with_capture() {
    t->input_capture.emplace();
    t->input_capture->stream = 7;
    t->input_capture->pointer_known = true;
    t->input_capture->pointer_pos = {140, 16};
    frame();
    t.clock().advance(std::chrono::milliseconds(200));
    return frame();
  }
  // A chosen row acts within a few frames.
  void frames_until_action() {
    // Stops at the first action, since one more frame would overwrite it. After three frames
    // without one, last stays empty and the caller's ASSERT_TRUE fails.
    for (int i = 0; i < 3 && !last; ++i) frame();
  }
};

TEST(ControlPill, TheGrantedInputKindsDecideBetweenControllingAndPlaying) {
  struct Case {
    session::ControlMode mode;
    protocol::ControlPermissions granted;
    const char* danger_row;
    bool next_monitor;
  };
  // The third flag is for game controllers; either of the first two makes it controlling, whatever
  // the mode says. So Play with {true, false, false} still expects "Parar de controlar" and the
  // monitor row, while Control with {false, false, true} gets neither.
  const Case cases[] = {
      {session::ControlMode::Control, {true, true, true}, "Parar de controlar", true},
      // The grant was narrowed to game controllers after control began.
      {session::ControlMode::Control, {false, false, true}, "Parar de jogar", false},
      {session::ControlMode::Play, {true, false, false}, "Parar de controlar", true},
      {session::ControlMode::Play, {false, true, true}, "Parar de controlar", true},
  };
  for (const Case& c : cases) {
    ControlBarFixture fx;
    fx.status.watching[0].control = c.mode;
    fx.status.watching[0].control_permissions = c.granted;
    const auto& f = fx.open_in_fullscreen();
    SCOPED_TRACE(c.danger_row);
    EXPECT_NE(f.record.find(c.danger_row, AccessRole::MenuItem), nullptr);
    EXPECT_EQ(f.record.find("Mostrar o outro monitor do host", AccessRole::MenuItem) != nullptr, c.next_monitor);
  }
}

TEST(ControlPill, DraggingThePillWritesTheStoredOffset) {
  ControlBarFixture fx;
  fx.open_in_fullscreen();
  EXPECT_EQ(fx.t->user_settings.control_button_x, 120.0f);  // hovering alone rewrites nothing
  // Press, two moves and release each get a frame of their own, so the bar sees the drag step by
  // step. The pointer travels from 140 to 230, and those 90 are added to the stored 120 to give
  // 210.
  fx.t.runner().push(PointerButtonEvent{{140, 16}, 0, true, {}});
  fx.frame();
  fx.t.runner().move_pointer({200, 16});
  fx.frame();
  fx.t.runner().move_pointer({230, 16});
  fx.frame();
  fx.t.runner().push(PointerButtonEvent{{230, 16}, 0, false, {}});
  fx.frame();
  EXPECT_EQ(fx.t->user_settings.control_button_x, 210.0f);
}

TEST(ControlPill, TheMenuFadesTwoSecondsAfterThePointerLeaves) {
  ControlBarFixture fx;
  ASSERT_NE(fx.open_in_fullscreen().record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  fx.t.runner().move_pointer({900, 600});
  fx.frame();
  // The pointer was last on the pill in the fixture's final frame, so 1900 ms is still inside the
  // two-second hold and the next 200 ms go past it.
  fx.t.clock().advance(std::chrono::milliseconds(1900));
  EXPECT_NE(fx.frame().record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  EXPECT_TRUE(fx.t->control_menu_open);
  fx.t.clock().advance(std::chrono::milliseconds(200));
  // This frame finds the hold expired and begins the fade-out; the 160 ms after it let the fade
  // finish before the row is looked up.
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(160));
  const auto& f = fx.frame();
  EXPECT_EQ(f.record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  EXPECT_FALSE(fx.t->control_menu_open);
  EXPECT_NE(f.record.find("Menu do controle", AccessRole::Button), nullptr);  // the pill stays in fullscreen
}

TEST(ControlPill, ReleasingTheCaptureOutsideFullscreenRemovesThePill) {
  ControlBarFixture fx;
  ASSERT_TRUE(fx.open_with_capture().record.find("Soltar a captura", AccessRole::MenuItem));
  ASSERT_TRUE(fx.t.runner().click("Soltar a captura", AccessRole::MenuItem));
  fx.frames_until_action();
  ASSERT_TRUE(fx.last);
  EXPECT_EQ(fx.last->kind, kind::ReleaseCapture);
  const auto release = fx.last;
  // Drawing the bar only returns the choice; handing it to run_panel_action() is what ends the
  // capture.
  fx.t.frame([&](app::App& a, UiContext& ctx) { run_panel_action(a, ctx, release); });
  EXPECT_FALSE(fx.t->input_capture);
  fx.t.clock().advance(std::chrono::milliseconds(200));
  fx.frame();
  // Fullscreen was never set in this test, so with the capture gone nothing keeps the pill.
  EXPECT_EQ(fx.frame().record.find("Menu do controle", AccessRole::Button), nullptr);
  EXPECT_FALSE(fx.t->control_menu_open);
}

TEST(ControlPill, WindowWatchWithoutCaptureShowsNoPill) {
  ControlBarFixture fx;
  const auto& f = fx.frame();
  EXPECT_EQ(f.record.find("Menu do controle"), nullptr);
  EXPECT_FALSE(fx.t->control_menu_open);
}

TEST(ControlPill, HoveringThePillOpensTheMenuAndItsRowsAct) {
  ControlBarFixture fx;
  const auto& f = fx.open_in_fullscreen();
  ASSERT_NE(f.record.find("Menu do controle", AccessRole::Button), nullptr);
  ASSERT_NE(f.record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  EXPECT_NE(f.record.find("Parar de controlar", AccessRole::MenuItem), nullptr);
  EXPECT_TRUE(fx.t->control_menu_open);
  ASSERT_TRUE(fx.t.runner().click("Sair da tela cheia", AccessRole::MenuItem));
  fx.frames_until_action();
  ASSERT_TRUE(fx.last);
  EXPECT_EQ(fx.last->kind, kind::Fullscreen);
  EXPECT_EQ(fx.last->stream, 7u);
}

TEST(ControlPill, PausedCaptureKeepsTheMenuOpenAndPauseActs) {
  ControlBarFixture fx;
  const auto& f = fx.open_with_capture();
  ASSERT_NE(f.record.find("Pausar a captura", AccessRole::MenuItem), nullptr);
  ASSERT_TRUE(fx.t->input_capture->control_overlay_rect);
  EXPECT_TRUE(fx.t->input_capture->control_overlay_rect->contains({140, 16}));
  ASSERT_TRUE(fx.t.runner().click("Pausar a captura", AccessRole::MenuItem));
  fx.frames_until_action();
  ASSERT_TRUE(fx.last);
  // The action is only returned, never run, so the test sets paused by hand to go on.
  EXPECT_EQ(fx.last->kind, kind::PauseCapture);
  // Paused: open without any pointer near it, long after the last interaction.
  fx.t->input_capture->paused = true;
  fx.t->input_capture->pointer_known = false;
  fx.t.clock().advance(std::chrono::seconds(10));
  fx.frame();
  EXPECT_NE(fx.frame().record.find("Retomar a captura", AccessRole::MenuItem), nullptr);
}

}  // namespace

namespace {

// Unlike draw_control_bar(), the table entry hands the test no action: it carries out the choice
// itself, which shows up as a command queued in the test session.
TEST(ControlMenu, TableEntryDrawsTheMenuAndRunsItsChoice) {
  using namespace tavimo;
  using namespace tavimo::ui;
  test::TestApp t;
  ui::room::fill_room_panels(t->panels());
  ASSERT_TRUE(t->panels().draw_control_menu);
  session::WatchedStream w;
  w.stream = 7;
  w.publisher = "Ana";
  w.control = session::ControlMode::Control;
  w.control_permissions = protocol::ControlPermissions{};
  t->fullscreen = true;
  auto draw = [&](app::App& a, UiContext& ctx) { a.panels().draw_control_menu(a, ctx, w, Rect{{20, 20}, {340, 600}}); };
  const auto& f = t.frame(draw);
  ASSERT_NE(f.record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  t.session().take();
  ASSERT_TRUE(t.runner().click("Parar de controlar", AccessRole::MenuItem));
  // The row acts a frame or more after the click. Exactly one command must come out of both
  // frames, so a redraw may not repeat the revocation.
  t.frame(draw);
  t.frame(draw);
  const auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  const session::SessionCommand revoke{session::command::RevokeControl{std::nullopt, 7}};
  EXPECT_EQ(sent[0], revoke);
}

}  // namespace
