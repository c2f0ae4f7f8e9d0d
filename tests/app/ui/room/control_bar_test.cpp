// The control pill and menu on headless frames over the test App.
#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/session/session_command.hpp"
#include "app/ui/panel_table.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
namespace kind = app::viewer_kind;

struct ControlBarFixture {
  test::TestApp t;
  session::SessionStatus status;
  const Rect area{{0, 0}, {1280, 720}};
  std::optional<ViewerAction> last;

  ControlBarFixture() {
    session::WatchedStream w;
    w.stream = 7;
    w.control = session::ControlMode::Control;
    w.audio_started = true;
    status.watching.push_back(w);
    session::MemberStatus ana;
    ana.name = "Ana";
    ana.session = {7};
    status.members.push_back(ana);
    t->user_settings.control_button_x = 120;
  }
  const FrameResult& frame() {
    return t.frame([&](app::App& a, UiContext& ctx) { last = draw_control_bar(a, ctx, status, area); });
  }
};

TEST(ControlPill, WindowWatchWithoutCaptureShowsNoPill) {
  ControlBarFixture fx;
  const auto& f = fx.frame();
  EXPECT_EQ(f.record.find("Menu do controle"), nullptr);
  EXPECT_FALSE(fx.t->control_menu_open);
}

TEST(ControlPill, HoveringThePillOpensTheMenuAndItsRowsAct) {
  ControlBarFixture fx;
  fx.t->fullscreen = true;
  fx.t->selected_stream = 7;
  fx.t.runner().move_pointer({140, 16});
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(200));  // the fade
  const auto& f = fx.frame();
  ASSERT_NE(f.record.find("Menu do controle", AccessRole::Button), nullptr);
  ASSERT_NE(f.record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  EXPECT_NE(f.record.find("Parar de controlar", AccessRole::MenuItem), nullptr);
  EXPECT_TRUE(fx.t->control_menu_open);
  ASSERT_TRUE(fx.t.runner().click("Sair da tela cheia", AccessRole::MenuItem));
  for (int i = 0; i < 3 && !fx.last; ++i) fx.frame();
  ASSERT_TRUE(fx.last);
  EXPECT_EQ(fx.last->kind, kind::Fullscreen);
  EXPECT_EQ(fx.last->stream, 7u);
}

TEST(ControlPill, PausedCaptureKeepsTheMenuOpenAndPauseActs) {
  ControlBarFixture fx;
  fx.t->input_capture.emplace();
  fx.t->input_capture->stream = 7;
  fx.t->input_capture->pointer_known = true;
  fx.t->input_capture->pointer_pos = {140, 16};
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(200));
  const auto& f = fx.frame();
  ASSERT_NE(f.record.find("Pausar a captura", AccessRole::MenuItem), nullptr);
  ASSERT_TRUE(fx.t->input_capture->ui_zone);
  EXPECT_TRUE(fx.t->input_capture->ui_zone->contains({140, 16}));
  ASSERT_TRUE(fx.t.runner().click("Pausar a captura", AccessRole::MenuItem));
  for (int i = 0; i < 3 && !fx.last; ++i) fx.frame();
  ASSERT_TRUE(fx.last);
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
  t->fullscreen = true;
  auto draw = [&](app::App& a, UiContext& ctx) { a.panels().draw_control_menu(a, ctx, w, Rect{{20, 20}, {340, 600}}); };
  const auto& f = t.frame(draw);
  ASSERT_NE(f.record.find("Sair da tela cheia", AccessRole::MenuItem), nullptr);
  t.session().take();
  ASSERT_TRUE(t.runner().click("Parar de controlar", AccessRole::MenuItem));
  t.frame(draw);
  t.frame(draw);
  const auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  const session::SessionCommand revoke{session::command::RevokeControl{std::nullopt, 7}};
  EXPECT_EQ(sent[0], revoke);
}

}  // namespace
