// Watch actions over the test App: each kind's command or state change, room audio, the control menu's
// badges.
#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::TestApp;
namespace k = viewer_kind;
namespace cmd = session::command;

// Runs viewer actions against a TestApp and checks what each leaves behind: a queued session
// command, changed App state or a batch of input events. act builds the action, taking the stream
// before the flag although the struct stores them the other way round. The fixture runs it inside
// a frame, because run_viewer_action needs a UiContext, and commands() then drains the queue. Each
// check therefore sees only the commands queued since the previous drain.
ViewerAction act(std::uint8_t kind, std::uint64_t stream = 0, std::uint8_t flag = 0, float value = 0,
                 std::uint64_t layer = 0) {
  return ViewerAction{kind, flag, value, stream, layer};
}

struct ActionFixture {
  TestApp t;
  // Throws away whatever the session queued while the app was being built, so the first commands()
  // call returns only what the test caused.
  ActionFixture() { t.session().take(); }
  void run(const ViewerAction& a) {
    t.frame([&](App& app, ui::UiContext& ctx) { app.run_viewer_action(ctx, a); });
  }
  // Starts a capture directly on the App, since no viewer action in these tests begins one.
  void capture(std::uint64_t stream) {
    t.frame([&](App& app, ui::UiContext& ctx) {
      app.begin_input_capture(ctx, stream, {0, 0, 100, 100}, {0, 0, 1, 1}, false);
    });
  }
  std::vector<session::SessionCommand> commands() { return t.session().take(); }
};

TEST(ViewerAction, CommandKindsSendTheirSessionCommand) {
  // Layer 0 stands for no fixed layer: 720 becomes SetLayer{720, 3}, while the default 0 becomes
  // nullopt. For Mute the flag is the wanted state, 1 for muted and 0 for audible.
  struct Case {
    ViewerAction action;
    session::SessionCommand want;
  } cases[] = {
      {act(k::SetLayer, 3, 0, 0, 720), cmd::SetLayer{720u, 3}},
      {act(k::SetLayer, 3), cmd::SetLayer{std::nullopt, 3}},
      {act(k::StopWatching, 3), cmd::StopWatching{3}},
      {act(k::Mute, 3, 1), cmd::SetMuted{3, true}},
      {act(k::Mute, 3, 0), cmd::SetMuted{3, false}},
      {act(k::SaveClip, 3), cmd::SaveClip{cmd::ClipOfStream{3}}},
      {act(k::Volume, 3, 0, 0.25f), cmd::SetVolume{3, 0.25f}},
      {act(k::ReleaseControl, 3), cmd::RevokeControl{std::nullopt, 3}},
  };
  // A new fixture for each case keeps state from one action, such as a selection, from affecting
  // the next.
  for (const auto& c : cases) {
    ActionFixture f;
    f.run(c.action);
    auto sent = f.commands();
    ASSERT_EQ(sent.size(), 1u) << int{c.action.kind};
    EXPECT_EQ(sent[0], c.want) << int{c.action.kind};
  }
  // One fixture serves all ten kinds in turn, so the single check at the end covers the whole
  // sequence.
  ActionFixture f;
  for (std::uint8_t kind : {k::Select, k::Fullscreen, k::OpenStats, k::ReleaseCapture, k::PauseCapture,
                            k::ResumeCapture, k::MouseMode, k::SetHostCursor, k::SetStatsOverlay, k::None})
    f.run(act(kind, 3, 1));
  EXPECT_TRUE(f.commands().empty()) << "the other kinds send no command";
}

TEST(ViewerAction, SelectionStopWatchingAndStats) {
  ActionFixture f;
  f.run(act(k::Select, 3));
  EXPECT_EQ(f.t->selected_stream, 3u);
  f.run(act(k::Select, 4));
  EXPECT_EQ(f.t->selected_stream, 4u) << "another stream moves the selection";
  f.run(act(k::Select, 4));
  EXPECT_FALSE(f.t->selected_stream) << "the selected one again clears it";
  // Selects 4 again, as the toggle above cleared it; the next step needs a selection that stopping
  // stream 3 could wrongly remove.
  f.run(act(k::Select, 4));
  f.run(act(k::StopWatching, 3));
  EXPECT_EQ(f.t->selected_stream, 4u) << "another stream leaves the selection";
  // Checked inside the frame, right after the action, so the selection must be cleared by the
  // action itself and not by later frame work.
  f.t.frame([&](App& app, ui::UiContext& ctx) {
    app.run_viewer_action(ctx, act(k::StopWatching, 4));
    EXPECT_FALSE(app.selected_stream) << "cleared before the command goes out";
  });
  f.run(act(k::OpenStats, 4));
  EXPECT_TRUE(f.t->stats_sheet_open);
  EXPECT_EQ(f.t->room_view.stats_target, FeedKey::of_stream(4));
  f.run(act(k::Fullscreen, 4));
  EXPECT_TRUE(f.t->fullscreen);
  EXPECT_EQ(f.t->selected_stream, 4u) << "fullscreen shows this stream";
  f.run(act(k::Fullscreen, 4));
  EXPECT_FALSE(f.t->fullscreen) << "in fullscreen the action leaves it";
  f.run(act(k::SetHostCursor, 0, 2));
  EXPECT_EQ(f.t->user_settings.host_cursor, settings::HostCursor::Hidden);
  f.run(act(k::SetStatsOverlay, 0, 2));
  EXPECT_EQ(f.t->user_settings.stats_overlay, settings::Overlay::Detailed);
  // Flag 2 selected Detailed just above; 9 matches no overlay, so the setting must keep its
  // earlier value.
  f.run(act(k::SetStatsOverlay, 0, 9));
  EXPECT_EQ(f.t->user_settings.stats_overlay, settings::Overlay::Detailed) << "no such overlay";
}

TEST(ViewerAction, CaptureKindsReachTheRunningCapture) {
  ActionFixture f;
  // Set while no capture is running, so the mode can only be remembered per stream in mouse_modes
  // until the capture below picks it up.
  f.run(act(k::MouseMode, 8, 1));
  EXPECT_EQ(f.t->mouse_modes.at(8), 1);
  f.capture(8);
  EXPECT_TRUE(f.t->input_capture->relative()) << "a new capture takes the stream's mode";
  f.run(act(k::MouseMode, 8, 2));
  EXPECT_EQ(f.t->input_capture->mouse_mode, 2) << "the running capture takes it at once";
  f.run(act(k::MouseMode, 9, 1));
  EXPECT_EQ(f.t->input_capture->mouse_mode, 2) << "another stream's mode leaves it";
  // Pause, resume and release are sent with stream 0 yet act on the capture of stream 8: they
  // apply to the running capture, whatever stream the action names.
  f.run(act(k::PauseCapture));
  EXPECT_TRUE(f.t->input_capture->paused);
  f.run(act(k::ResumeCapture));
  EXPECT_FALSE(f.t->input_capture->paused);
  f.run(act(k::ReleaseCapture));
  EXPECT_FALSE(f.t->input_capture);
  // Releasing must end with ReleaseAll as the last event of the last batch, so the host isn't left
  // holding keys or buttons down.
  ASSERT_FALSE(f.t.session().input.empty());
  EXPECT_EQ(f.t.session().input.back().events.back().body,
            protocol::ControlMessage::Body{protocol::ControlMessage::ReleaseAll{}});
  // Baseline for the next two steps: a second release adds no batch, and the monitor switch adds
  // exactly one.
  const auto batches = f.t.session().input.size();
  f.run(act(k::ReleaseCapture));
  EXPECT_EQ(f.t.session().input.size(), batches) << "no capture: nothing";

  // Travels as an input event and not as a session command, and works although the capture has
  // ended. Flag 0 gives SwitchMonitor{1}.
  f.run(act(k::SwitchMonitor, 8));
  ASSERT_EQ(f.t.session().input.size(), batches + 1);
  const auto& batch = f.t.session().input.back();
  EXPECT_EQ(batch.stream, 8u);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].body, protocol::ControlMessage::Body{protocol::ControlMessage::SwitchMonitor{1}});
}

TEST(ViewerAction, RoomAudioRestoresEachStreamsOwnChoice) {
  ActionFixture f;
  session::SessionStatus status;
  // Stream 1 starts audible and stream 2 muted, so restoring the choices differs from simply
  // unmuting everything.
  for (std::uint64_t s : {1u, 2u}) {
    session::WatchedStream w;
    w.stream = s;
    w.muted = s == 2;
    status.watching.push_back(w);
  }
  f.t->toggle_room_audio(status);
  EXPECT_TRUE(f.t->room_muted);
  EXPECT_EQ(f.commands(), (std::vector<session::SessionCommand>{cmd::SetMuted{1, true}, cmd::SetMuted{2, true}}));
  // Stream 2 unmuted while the room is muted stays muted, and sounds once the room is unmuted.
  f.run(act(k::Mute, 2, 0));
  EXPECT_EQ(f.commands(), (std::vector<session::SessionCommand>{cmd::SetMuted{2, true}}));
  // The status still reports stream 2 as muted, yet it is unmuted here: the choice made while the
  // room was muted replaced the saved one.
  f.t->toggle_room_audio(status);
  EXPECT_FALSE(f.t->room_muted);
  EXPECT_EQ(f.commands(), (std::vector<session::SessionCommand>{cmd::SetMuted{1, false}, cmd::SetMuted{2, false}}));
  EXPECT_TRUE(f.t->saved_mutes.empty());
}

// The initial is the first character in upper case, which can grow: "ß" gives "SS" and "é" gives
// "É", while an empty name gives "?". The name itself stays unchanged.
TEST(ViewerAction, PeerBadges) {
  const auto& palette = theme::Palette::dark();
  session::WatchedStream stream;
  // A route of "pending" shows the SFU chip, "p2p" shows P2P, and an empty one shows none. The
  // last argument picks CONTROLANDO or JOGANDO, and a fourth argument of 0 drops that chip.
  stream.route = "pending";
  auto badges = peer_badges_of(palette, "ßonja", stream, 1, true);
  EXPECT_EQ(badges.initial, "SS");
  EXPECT_EQ(badges.name, "ßonja");
  EXPECT_EQ(badges.chips, (std::vector<BadgeChip>{{"SFU", palette.stroke_strong}, {"CONTROLANDO", ui::Color32::rgb(0xD97706)}}));
  stream.route = "p2p";
  badges = peer_badges_of(palette, "", stream, 1, false);
  EXPECT_EQ(badges.initial, "?");
  EXPECT_EQ(badges.chips, (std::vector<BadgeChip>{{"P2P", ui::Color32::rgb(0x7C3AED)}, {"JOGANDO", ui::Color32::rgb(0x2563EB)}}));
  stream.route.clear();
  EXPECT_TRUE(peer_badges_of(palette, "ana", stream, 0, true).chips.empty());
  EXPECT_EQ(peer_badges_of(palette, "élio", stream, 0, true).initial, "É");
}

}  // namespace
}  // namespace tavimo::app
