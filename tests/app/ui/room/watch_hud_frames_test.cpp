// The HUD in headless frames of the watch view: its buttons, the slider and the pips.
#include <gtest/gtest.h>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/watch_hud.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
namespace kind = app::viewer_kind;

const Rect kHudView{{0, 0}, {1000, 700}};

// Draws the watch view of stream 7 frame by frame and collects the actions it returns. They are
// not carried out, so whatever a test finds changed in the app was written by the view itself.
struct HudFixture {
  test::TestApp t;
  session::WatchedStream s;
  std::vector<ViewerAction> seen;
  HudFixture() {
    s.stream = 7;
    s.width = 1920;
    s.height = 1080;
    s.state.value = session::ViewerState::Playing{};
    // The bar's layout depends on the audio having started, so `item` passes the same flag on.
    s.audio_started = true;
    s.volume = 0.8f;
  }
  // The result of the latest frame, null until `frame` has run once.
  const FrameResult* last = nullptr;
  void frame() {
    last = &t.frame([&](app::App& a, UiContext& ctx) {
      PanelScope panel(ctx, "watch", ctx.screen_rect());
      if (auto act = draw_watch_view(a, ctx, s, kHudView, true)) seen.push_back(*act);
    });
  }
  // Shows the HUD, then clicks `at` and runs the frames the click takes.
  void click(Vec2 at) {
    // The pointer needs a frame of its own first, because the HUD has to be up before its buttons
    // can take the click.
    t.runner().move_pointer(at);
    frame();
    t.runner().click_at(at);
    frame();
    frame();
  }
  // Finds a button by computing the bar's layout again from the state the view draws from, so
  // fullscreen and the watched streams must be set before the call. Stream 0 accepts the first
  // item of that kind; pips need their stream's id.
  Rect item(HudButton b, std::uint64_t stream = 0) {
    std::vector<std::uint64_t> others;
    for (const auto& w : t->status.watching)
      if (w.stream != s.stream) others.push_back(w.stream);
    for (const auto& i : control_bar_layout(kHudView, t->fullscreen, s.audio_started, others).items)
      if (i.kind == b && (stream == 0 || i.stream == stream)) return i.rect;
    // Fails the test but lets it run on with a default rectangle, so later failures may only
    // follow from this one.
    ADD_FAILURE() << "no item " << int(b);
    return {};
  }
};

TEST(WatchHudFrames, MuteButtonAndMKeyGiveTheSameAction) {
  HudFixture fx;
  fx.click(fx.item(HudButton::Mute).center());
  ASSERT_EQ(fx.seen.size(), 1u);
  const ViewerAction by_button = fx.seen[0];
  EXPECT_EQ(by_button.kind, kind::Mute);
  // The stream isn't muted, so the button asks for the opposite, flag 1.
  EXPECT_EQ(by_button.flag, 1);
  fx.seen.clear();
  // Takes the pointer off the button but keeps it inside the view, so the second action can come
  // from the key alone.
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  fx.t.runner().press_key(keys::M);
  fx.frame();
  fx.frame();
  ASSERT_EQ(fx.seen.size(), 1u);
  EXPECT_EQ(fx.seen[0], by_button);
}

TEST(WatchHudFrames, SliderSendsTheVolumeAndNoAction) {
  HudFixture fx;
  const Rect track = fx.item(HudButton::Volume);
  // A quarter of the way along the track stands for a volume of 0.25, well away from the 0.8 the
  // stream starts with.
  fx.click({track.min.x + track.width() / 4, track.center().y});
  EXPECT_TRUE(fx.seen.empty());
  const auto sent = fx.t.session().sent<session::command::SetVolume>();
  ASSERT_FALSE(sent.empty());
  // A click spans several frames and may send more than one volume; the last one is what stays in
  // force.
  EXPECT_EQ(sent.back().stream, 7u);
  EXPECT_NEAR(sent.back().volume, 0.25f, 0.02f);
}

TEST(WatchHudFrames, ClipAndHideButtons) {
  HudFixture fx;
  fx.click(fx.item(HudButton::Clip).center());
  ASSERT_EQ(fx.seen.size(), 1u);
  EXPECT_EQ(fx.seen[0].kind, kind::SaveClip);
  fx.seen.clear();
  fx.click(fx.item(HudButton::Hide).center());
  ASSERT_EQ(fx.seen.size(), 1u);
  EXPECT_EQ(fx.seen[0].kind, kind::StopWatching);
}

TEST(WatchHudFrames, PipSelectsItsStream) {
  HudFixture fx;
  fx.t->fullscreen = true;
  session::WatchedStream other;
  other.stream = 9;
  other.publisher = "Bia";
  // The fixture's own stream is in the list too, but it gets no pip: `item` leaves it out of the
  // others just as it looks for stream 9.
  fx.t->status.watching = {fx.s, other};
  fx.click(fx.item(HudButton::Pip, 9).center());
  // The pip writes the selection straight into the app, so no action comes back.
  EXPECT_TRUE(fx.seen.empty());
  EXPECT_EQ(fx.t->selected_stream, std::optional<std::uint64_t>(9));
}

TEST(WatchHudFrames, HudHidesThreeSecondsAfterThePointerRests) {
  HudFixture fx;
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  EXPECT_NE(fx.last->record.find("Mutar transmissão (M)", AccessRole::Button), nullptr);
  fx.t.clock().advance(std::chrono::milliseconds(2500));
  fx.frame();
  EXPECT_NE(fx.last->record.find("Mutar transmissão (M)", AccessRole::Button), nullptr);
  // Now 3.5 seconds after the last move. This frame starts the fade, and the next one, half a
  // second later, finds the buttons gone.
  fx.t.clock().advance(std::chrono::milliseconds(1000));
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(500));
  fx.frame();
  EXPECT_EQ(fx.last->record.find("Mutar transmissão (M)", AccessRole::Button), nullptr);
  // Moving the pointer again brings it back.
  fx.t.runner().move_pointer({510, 350});
  fx.frame();
  EXPECT_NE(fx.last->record.find("Mutar transmissão (M)", AccessRole::Button), nullptr);
}

TEST(WatchHudFrames, StatsTogglesTheQuickTelemetryWhichKeepsTheHudShown) {
  HudFixture fx;
  fx.frame();
  EXPECT_EQ(fx.last->record.find("Telemetria WebRTC"), nullptr);
  fx.click(fx.item(HudButton::Stats).center());
  // Opening the window is the view's own matter and isn't reported as an action.
  EXPECT_TRUE(fx.seen.empty());
  ASSERT_NE(fx.last->record.find("Telemetria WebRTC"), nullptr);
  // The pointer leaves the view: the open window keeps the HUD.
  fx.t.runner().move_pointer({1200, 710});
  // Longer than the three seconds after which the HUD would otherwise hide.
  fx.t.clock().advance(std::chrono::seconds(5));
  fx.frame();
  fx.frame();
  EXPECT_NE(fx.last->record.find("Telemetria rápida", AccessRole::Button), nullptr);
  // A second click closes it.
  fx.click(fx.item(HudButton::Stats).center());
  EXPECT_EQ(fx.last->record.find("Telemetria WebRTC"), nullptr);
}

TEST(WatchViewFullscreen, PendingCaptureBeginsWithoutAClickOnlyOnAControlledStream) {
  HudFixture fx;
  fx.t->fullscreen = true;
  fx.t->capture_request = 7;
  fx.frame();
  EXPECT_FALSE(fx.t->input_capture);  // not controlled: the request waits
  fx.s.control = session::ControlMode::Control;
  // Hint 0 means relative, which is what `auto_relative` takes over when the capture begins.
  fx.s.pointer_hint = 0;
  fx.frame();
  ASSERT_TRUE(fx.t->input_capture);
  EXPECT_EQ(fx.t->input_capture->stream, 7u);
  EXPECT_TRUE(fx.t->input_capture->auto_relative);
  EXPECT_FALSE(fx.t->capture_request);
  // With the capture ended and the stream still controlled in fullscreen, a request left behind
  // would start it again in the next frame.
  fx.t->end_input_capture(fx.t.runner().ui());
  fx.frame();
  EXPECT_FALSE(fx.t->input_capture);  // consumed once
}


TEST(WatchViewFullscreen, SoftwarePillOnlyWithTheHud) {
  HudFixture fx;
  fx.t->fullscreen = true;
  fx.s.software_notice = "decodificação por software";
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  EXPECT_NE(fx.last->record.find("decodificação por software", AccessRole::Button), nullptr);
  // Past the three seconds, with one more frame after it for the fade.
  fx.t.clock().advance(std::chrono::milliseconds(3500));
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(500));
  fx.frame();
  EXPECT_EQ(fx.last->record.find("decodificação por software", AccessRole::Button), nullptr);
  fx.t->fullscreen = false;  // in a window it stays without the HUD
  fx.frame();
  EXPECT_NE(fx.last->record.find("decodificação por software", AccessRole::Button), nullptr);
}


TEST(WatchHudFrames, ControlHintOnlyOnAControlledStream) {
  HudFixture fx;
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  constexpr std::string_view hint = "Clique no vídeo para controlar · Ctrl+Alt+F11 solta";
  EXPECT_EQ(fx.last->record.find(hint), nullptr);
  // Only the control mode changes between the two frames, so the hint can come from nothing else.
  fx.s.control = session::ControlMode::Control;
  fx.frame();
  EXPECT_NE(fx.last->record.find(hint), nullptr);
}

// The icons the frame sent, in order.
std::vector<CursorIcon> sent_icons(const FrameResult& f) {
  // An empty list means the frame left the pointer's icon as it was, which differs from sending
  // the default icon.
  std::vector<CursorIcon> out;
  for (const auto& c : f.commands)
    if (const auto* i = std::get_if<viewport::SetCursorIcon>(&c)) out.push_back(i->icon);
  return out;
}

TEST(WatchHudFrames, TabKeepsTheHudUntilThePointerMovesOrPresses) {
  HudFixture fx;
  constexpr std::string_view mute = "Mutar transmissão (M)";
  fx.t.runner().move_pointer({1200, 710});  // outside the view
  fx.frame();
  EXPECT_EQ(fx.last->record.find(mute, AccessRole::Button), nullptr);
  fx.t.runner().press_key(keys::Tab);
  fx.frame();
  fx.frame();
  EXPECT_NE(fx.last->record.find(mute, AccessRole::Button), nullptr);
  fx.t.clock().advance(std::chrono::seconds(30));  // no pointer activity rule in keyboard mode
  fx.frame();
  EXPECT_NE(fx.last->record.find(mute, AccessRole::Button), nullptr);
  // Still outside the view, so the HUD has no other reason to stay once keyboard mode ends.
  fx.t.runner().move_pointer({1210, 710});
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(300));  // past the fade
  fx.frame();
  EXPECT_EQ(fx.last->record.find(mute, AccessRole::Button), nullptr);
  // A press ends it as well.
  fx.t.runner().press_key(keys::Tab);
  fx.frame();
  fx.frame();
  EXPECT_NE(fx.last->record.find(mute, AccessRole::Button), nullptr);
  // At the place where the pointer already rests, so the press ends the mode and not a movement.
  fx.t.runner().click_at({1210, 710});
  fx.frame();
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(300));
  fx.frame();
  EXPECT_EQ(fx.last->record.find(mute, AccessRole::Button), nullptr);
}

TEST(WatchHudFrames, PointerIconsOverTheView) {
  HudFixture fx;
  // In a window at zoom 1 the view leaves the pointer alone.
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  EXPECT_TRUE(sent_icons(*fx.last).empty());
  // Zoomed in: the open hand over the video, the closed one while dragging, the default once it leaves.
  store_viewport(fx.t.ui(), 7, WatchViewport{0.5f, 0.5f, 2.0f});
  fx.t.runner().move_pointer({300, 150});  // off the HUD's bar
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Grab});
  // Press and release are pushed apart here, since `click_at` would leave no frames in between for
  // the drag.
  fx.t.runner().push(PointerButtonEvent{{300, 150}, 0, true, {}});
  fx.frame();
  fx.t.runner().move_pointer({320, 160});
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Grabbing});
  fx.t.runner().move_pointer({340, 170});
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Grabbing});  // the drag holds
  // At zoom 2 half of the width is visible, so the pan may run from 0.25 to 0.75, and a drag from
  // the centre has room to change it.
  EXPECT_NE(stored_viewport(fx.t.ui(), 7).pan_x, 0.5f);
  fx.t.runner().push(PointerButtonEvent{{340, 170}, 0, false, {}});
  fx.frame();
  fx.t.runner().move_pointer({1200, 710});
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Default});
  fx.frame();
  EXPECT_TRUE(sent_icons(*fx.last).empty());  // once
}

TEST(WatchHudFrames, FullscreenHidesThePointerWithTheHud) {
  HudFixture fx;
  fx.t->fullscreen = true;
  fx.t.runner().move_pointer({500, 350});
  fx.frame();
  EXPECT_TRUE(sent_icons(*fx.last).empty());
  // One frame is enough here: the pointer disappears as soon as the three seconds are over,
  // without waiting for the HUD's fade.
  fx.t.clock().advance(std::chrono::milliseconds(3100));
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::None});
  fx.t.runner().move_pointer({510, 350});
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Default});
  // Hidden again, then the stream goes away: the next watch view drawn, of another stream, brings it back.
  fx.t.clock().advance(std::chrono::milliseconds(3100));
  fx.frame();
  ASSERT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::None});
  // In a window at zoom 1 the view asks for no icon of its own, so the default sent below can only
  // come from undoing the hidden pointer. That memory must therefore not belong to the stream that
  // hid it.
  fx.t->fullscreen = false;
  fx.s.stream = 9;
  fx.frame();
  EXPECT_EQ(sent_icons(*fx.last), std::vector<CursorIcon>{CursorIcon::Default});
}

}  // namespace
