/*
 * Checks which way set_capture_cursor_visible takes to move the cursor in or out of the capture: a
 * live flag, a restart, a deferral or nothing. The boolean argument means that a remote controller
 * is present, so true takes the cursor out and false brings it back. The state carries over
 * between calls, which is why repeated calls in one test give different results.
 */
#include "app/capture/cursor_visibility.hpp"

#include <gtest/gtest.h>

#include "leg_host.hpp"

namespace tavimo::capture {
namespace {

using leg_testing::LegHost;

class CursorVisibility : public ::testing::Test {
protected:
  // Leaves own_capture_cursor unset, so a restart is the only way to change the cursor. The value
  // asked for is recorded in restarts.
  CursorTarget restart_target() {
    CursorTarget t;
    t.request_restart = [this](bool show) { restarts.push_back(show); };
    return t;
  }
  LegHost host;
  CursorState state;
  std::vector<bool> restarts;
};

TEST_F(CursorVisibility, SecondCallWithTheSameStateChangesNothing) {
  std::atomic<bool> own_cursor{true};
  CursorTarget target;
  target.own_capture_cursor = &own_cursor;
  // The live flag takes effect at once, so cursor_shown follows in the same call and the repeated
  // call finds nothing to do.
  EXPECT_EQ(set_capture_cursor_visible(host, state, true, target), CursorChange::OwnCapture);
  EXPECT_FALSE(own_cursor.load());
  EXPECT_FALSE(state.cursor_shown);
  EXPECT_EQ(set_capture_cursor_visible(host, state, true, target), CursorChange::Unchanged);
  EXPECT_EQ(host.lines, std::vector<std::string>{"cursor fora da captura (controle remoto): ao vivo (captura DXGI)"});

  EXPECT_EQ(set_capture_cursor_visible(host, state, false, target), CursorChange::OwnCapture);
  EXPECT_TRUE(own_cursor.load());
  EXPECT_EQ(host.lines.back(), "cursor de volta à captura: ao vivo (captura DXGI)");
}

TEST_F(CursorVisibility, OwnChoiceWithoutCursorStaysWithoutIt) {
  // The person sharing chose no cursor, so a controller leaving must not bring it back.
  state.show_cursor = false;
  state.cursor_shown = false;
  EXPECT_EQ(set_capture_cursor_visible(host, state, false, restart_target()), CursorChange::Unchanged);
  EXPECT_EQ(set_capture_cursor_visible(host, state, true, restart_target()), CursorChange::Unchanged);
  EXPECT_TRUE(host.lines.empty());
}

TEST_F(CursorVisibility, WithoutALiveChangeTheCaptureRestarts) {
  EXPECT_EQ(set_capture_cursor_visible(host, state, true, restart_target()), CursorChange::Restart);
  EXPECT_EQ(restarts, std::vector<bool>{false});
  EXPECT_TRUE(state.cursor_shown);  // changes only when the restart applies
  EXPECT_EQ(host.lines, std::vector<std::string>{"preparando reinício de captura (cursor fora da captura (controle remoto))"});

  // cursor_shown is still true, so the same request is made again. The pending change holds it
  // back and no second restart is asked for.
  auto pending = restart_target();
  pending.live_change_pending = true;
  EXPECT_EQ(set_capture_cursor_visible(host, state, true, pending), CursorChange::Deferred);
  EXPECT_EQ(restarts.size(), 1u);
  EXPECT_EQ(host.lines.back(), "cursor fora da captura (controle remoto): adiado, uma alteração está em andamento");
}

}  // namespace
}  // namespace tavimo::capture
