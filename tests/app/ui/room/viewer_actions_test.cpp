/*
 * Checks what a viewer action does once a panel has chosen it: which fields of the app it changes
 * and which commands it sends to the session. `of` builds an action, and `run` carries it out
 * inside one headless frame and hands back the commands that came out. The tests look at both
 * sides, since an action may touch the app's state, the session or the two together. The last test
 * needs no app and covers the slot that narrows the choices of a frame down to one.
 */
#include "app/ui/room/viewer_actions.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using app::viewer_kind::Mute;
using app::viewer_kind::MouseMode;
using app::viewer_kind::Select;
using app::viewer_kind::StopWatching;
using ui::room::run_panel_action;
using ui::room::ViewerAction;
using ui::room::ViewerActionSlot;

// Runs one action in a frame and returns what reached the session.
std::vector<session::SessionCommand> run(test::TestApp& t, std::optional<ViewerAction> action) {
  // Empties the queue first, so the returned list holds this action's commands and none from an
  // earlier call on the same app.
  t.session().take();
  t.frame([&](app::App& a, ui::UiContext& ctx) { run_panel_action(a, ctx, action); });
  return t.session().take();
}

ViewerAction of(std::uint8_t kind, std::uint64_t stream, std::uint8_t flag = 0) {
  ViewerAction a;
  a.kind = kind;
  a.stream = stream;
  a.flag = flag;
  return a;
}

TEST(ViewerActions, SelectTogglesOrMovesTheSelection) {
  test::TestApp t;
  run(t, of(Select, 7));
  EXPECT_EQ(t->selected_stream, 7u);
  run(t, of(Select, 9));
  EXPECT_EQ(t->selected_stream, 9u);
  run(t, of(Select, 9));
  EXPECT_FALSE(t->selected_stream);
}

TEST(ViewerActions, StopWatchingAnotherStreamKeepsTheSelection) {
  test::TestApp t;
  t->selected_stream = 7;
  auto sent = run(t, of(StopWatching, 9));
  EXPECT_EQ(t->selected_stream, 7u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<session::command::StopWatching>(sent[0]).stream, 9u);
  run(t, of(StopWatching, 7));
  EXPECT_FALSE(t->selected_stream);
}

// The stream's own mute and the room's mute are kept apart: flag 0 is saved as false for stream 7,
// while the command sent still says muted because the room is.
TEST(ViewerActions, UnmuteWhileTheRoomIsMutedStaysMuted) {
  test::TestApp t;
  t->room_muted = true;
  auto sent = run(t, of(Mute, 7, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<session::command::SetMuted>(sent[0]), (session::command::SetMuted{7, true}));
  EXPECT_EQ(t->saved_mutes.at(7), false);
}

TEST(ViewerActions, MouseModeOfAStreamNotCapturedIsOnlyStored) {
  test::TestApp t;
  EXPECT_TRUE(run(t, of(MouseMode, 9, 1)).empty());
  EXPECT_EQ(t->mouse_modes.at(9), 1);
  EXPECT_FALSE(t->input_capture);
}

TEST(ViewerActions, NoActionSendsNothing) {
  test::TestApp t;
  EXPECT_TRUE(run(t, std::nullopt).empty());
  ViewerAction none;  // kind 255
  none.stream = 7;
  EXPECT_TRUE(run(t, none).empty());
  // A stream id is not enough to make an action: a kind that has no handling is dropped silently,
  // just like the empty one.
  ViewerAction stray = of(16, 7);
  EXPECT_TRUE(run(t, stray).empty());
  // Kind 0 alone becomes the layer request.
  auto sent = run(t, of(app::viewer_kind::SetLayer, 7));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<session::command::SetLayer>(sent[0]));
}

TEST(ViewerActions, LaterChoiceOfAFrameWins) {
  ViewerActionSlot slot;
  EXPECT_TRUE(slot.empty());
  slot.choose(of(app::viewer_kind::Fullscreen, 7));
  slot.choose(ViewerAction{});  // none never replaces a choice
  slot.choose(of(Mute, 7, 1));
  ASSERT_TRUE(slot.chosen());
  EXPECT_EQ(slot.chosen()->kind, Mute);
}

}  // namespace
