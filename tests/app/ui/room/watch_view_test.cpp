// The watch view: keys, capture by a click, the status card and the stored viewport.
#include "app/ui/room/watch_view.hpp"

#include <gtest/gtest.h>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
namespace kind = app::viewer_kind;
using S = session::ViewerState;

const Rect kView{{0, 0}, {1000, 700}};

TEST(WatchView, KeysInOrderWithZoomAboutTheCentre) {
  WatchKeyPresses keys;
  keys.zoom_in = true;
  WatchViewport vp;
  // Each result is fed back as the next viewport, so the steps multiply: 1.25 * 1.25 * 1.25 =
  // 1.953125, which float holds exactly.
  for (int i = 0; i < 3; ++i) vp = apply_watch_keys(keys, vp, 7, true, false, kView, 1920, 1080).viewport;
  EXPECT_FLOAT_EQ(vp.zoom, 1.953125f);
  keys = {};
  keys.zoom_in = true;
  keys.zoom_out = true;  // both apply
  EXPECT_FLOAT_EQ(apply_watch_keys(keys, vp, 7, true, false, kView, 1920, 1080).viewport.zoom, 1.953125f);
  keys = {};
  keys.reset = true;
  EXPECT_EQ(apply_watch_keys(keys, vp, 7, true, false, kView, 1920, 1080).viewport, WatchViewport{});
  // F then M: the later one wins; M only with audio, with muted = not muted.
  keys = {};
  keys.fullscreen = true;
  keys.mute = true;
  // The flags after the stream number are audio and muted. With muted true, M asks for the
  // opposite, hence flag 0.
  auto out = apply_watch_keys(keys, {}, 7, true, true, kView, 1920, 1080);
  ASSERT_TRUE(out.action);
  EXPECT_EQ(out.action->kind, kind::Mute);
  EXPECT_EQ(out.action->flag, 0);
  // Same keys without audio: M gives no action, so the choice made by F stays and carries the
  // stream number.
  out = apply_watch_keys(keys, {}, 7, false, true, kView, 1920, 1080);
  ASSERT_TRUE(out.action);
  EXPECT_EQ(out.action->kind, kind::Fullscreen);
  EXPECT_EQ(out.action->stream, 7u);
}

// Holds one playing stream with audio and the app that draws it. Tests change s between frames,
// and the next frame() draws the view from the new values.
struct WatchFixture {
  test::TestApp t;
  session::WatchedStream s;
  std::optional<ViewerAction> last;
  WatchFixture() {
    s.stream = 7;
    s.width = 1920;
    s.height = 1080;
    s.state = S{S::Playing{}};
    s.audio_started = true;
  }
  // Replaces last on every call, also with nothing. A test that does not know which frame brings
  // the action has to collect it after each one.
  const FrameResult& frame() {
    return t.frame([&](app::App& a, UiContext& ctx) {
      PanelScope panel(ctx, "watch", ctx.screen_rect());
      last = draw_watch_view(a, ctx, s, kView, true);
    });
  }
};

TEST(WatchView, MGivesMuteOnlyWithAudioAndNothingWhileCaptured) {
  WatchFixture fx;
  // The pointer rests inside kView before the first key is sent.
  fx.t.runner().move_pointer({500, 500});
  fx.frame();
  fx.t.runner().press_key(keys::M);
  fx.frame();
  ASSERT_TRUE(fx.last);
  EXPECT_EQ(fx.last->kind, kind::Mute);
  EXPECT_EQ(fx.last->flag, 1);
  fx.frame();
  fx.s.audio_started = false;
  fx.t.runner().press_key(keys::M);
  fx.frame();
  EXPECT_FALSE(fx.last);
  // Captured: F goes to the host.
  fx.t->input_capture.emplace();
  fx.t->input_capture->stream = 7;
  fx.t.runner().press_key(watch_keys::F);
  fx.frame();
  EXPECT_FALSE(fx.last);
  fx.t->input_capture.reset();
}

TEST(WatchView, ZoomKeysAreStoredForTheNextFrame) {
  WatchFixture fx;
  fx.t.runner().move_pointer({500, 500});
  fx.frame();
  fx.t.runner().press_key(watch_keys::Equal);
  fx.frame();
  fx.frame();
  float zoom = 0;
  // Reading the stored viewport needs a UiContext, so this runs a frame of its own. It does not
  // draw the view, so nothing there can alter the zoom: one press took it from 1 to 1.25.
  fx.t.frame([&](app::App&, UiContext& ctx) { zoom = stored_viewport(ctx, 7).zoom; });
  EXPECT_FLOAT_EQ(zoom, 1.25f);
}

TEST(WatchView, AClickBeginsCaptureOnlyOnAControlledStream) {
  WatchFixture fx;
  fx.t.runner().click_at({500, 500});
  fx.frame();
  fx.frame();
  // The stream still has its default control mode, so the same click that captures below must do
  // nothing here.
  EXPECT_FALSE(fx.t->input_capture);
  fx.s.control = session::ControlMode::Control;
  fx.s.pointer_hint = 0;  // relative
  fx.t.runner().click_at({500, 500});
  fx.frame();
  fx.frame();
  ASSERT_TRUE(fx.t->input_capture);
  EXPECT_EQ(fx.t->input_capture->stream, 7u);
  // Follows from the pointer hint of 0. The paused capture test sets no hint and gets the absolute
  // badge instead.
  EXPECT_TRUE(fx.t->input_capture->auto_relative);
  EXPECT_FLOAT_EQ(fx.t->input_capture->video_rect[1], 68.75f);  // 1000 × 562.5 centred in 700
  fx.t->end_input_capture(fx.t.runner().ui());
}

TEST(WatchView, StatusCardAndItsActions) {
  WatchFixture fx;
  EXPECT_EQ(fx.frame().record.find("Diagnóstico", AccessRole::Button), nullptr);  // Playing: no card
  fx.s.state = S{S::WaitingMedia{}};
  fx.frame();
  const auto& f = fx.frame();
  EXPECT_NE(f.record.find("Nenhum vídeo recebido até agora."), nullptr);
  EXPECT_NE(f.record.find("Tentar novamente", AccessRole::Button), nullptr);
  EXPECT_NE(f.record.find("Diagnóstico", AccessRole::Button), nullptr);
  fx.s.state = S{S::Recovering{}};
  const auto& g = fx.frame();
  // While recovering, the card stays with its diagnostics button but offers no retry.
  EXPECT_EQ(g.record.find("Tentar novamente", AccessRole::Button), nullptr);
  EXPECT_NE(g.record.find("Diagnóstico", AccessRole::Button), nullptr);
  // The name in the card's text comes from the state itself; the fixture's stream has no publisher
  // set.
  fx.s.state = S{S::Waiting{"Ana"}};
  EXPECT_NE(fx.frame().record.find("Ana saiu da sala. Aguardando voltar…"), nullptr);
}

TEST(WatchView, ADoubleClickTogglesFullscreen) {
  WatchFixture fx;
  fx.frame();
  fx.t.runner().click_at({500, 500});
  fx.frame();
  fx.frame();
  // Moves the test clock, not real time, so the gap between the clicks is 100 ms however slowly
  // the test runs.
  fx.t.clock().advance(std::chrono::milliseconds(100));
  fx.t.runner().click_at({500, 500});
  std::optional<ViewerAction> seen;
  // The action may come in any of the next three frames and last is overwritten by each, so it is
  // saved when seen.
  for (int i = 0; i < 3; ++i) {
    fx.frame();
    if (fx.last) seen = fx.last;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, kind::Fullscreen);
}

TEST(WatchView, ADoubleClickInTheFrameOfAKeysChoiceKeepsTheKey) {
  WatchFixture fx;
  fx.frame();
  fx.t.runner().click_at({500, 500});
  fx.frame();
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(100));
  // The second press and M go down in one frame.
  fx.t.runner().push(PointerButtonEvent{{500, 500}, 0, true, {}});
  fx.t.runner().push(KeyEvent{keys::M, std::nullopt, true, false, {}});
  fx.t.runner().push(PointerButtonEvent{{500, 500}, 0, false, {}});
  fx.t.runner().push(KeyEvent{keys::M, std::nullopt, false, false, {}});
  std::vector<ViewerAction> seen;
  for (int i = 0; i < 3; ++i) {
    fx.frame();
    if (fx.last) seen.push_back(*fx.last);
  }
  // Exactly one action in three frames: fullscreen must neither replace the mute nor arrive a
  // frame later.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, kind::Mute);
}

}  // namespace

namespace {

TEST(WatchView, PausedCaptureShowsItsBadgeUntilResumedAndHintsFadeAfterFiveSeconds) {
  WatchFixture fx;
  fx.s.control = session::ControlMode::Control;
  fx.frame();  // the window exists before the click
  fx.t.runner().click_at({500, 350});
  fx.frame();
  fx.frame();
  ASSERT_TRUE(fx.t->input_capture);
  EXPECT_NE(fx.frame().record.find("AUTO · ABSOLUTO"), nullptr);
  // Done in two steps: the frame at 5.5 s is past the five seconds, and the further 300 ms let the
  // fade run out before the badge is looked up.
  fx.t.clock().advance(std::chrono::milliseconds(5500));
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(fx.frame().record.find("AUTO · ABSOLUTO"), nullptr);
  fx.t->input_capture->paused = true;
  fx.frame();
  fx.t.clock().advance(std::chrono::milliseconds(300));
  EXPECT_NE(fx.frame().record.find("PAUSADA"), nullptr);
  // Far beyond the five seconds that hide the hints, so a paused badge on the same timer would be
  // gone by now.
  fx.t.clock().advance(std::chrono::seconds(30));
  EXPECT_NE(fx.frame().record.find("PAUSADA"), nullptr);
  fx.t->end_input_capture(fx.t.runner().ui());
}

}  // namespace

namespace {

TEST(WatchView, FilmstripTilesAreSixteenByNineOfTheStripHeightAndNamed) {
  // The height of 108 fixes the width: 108 * 16 / 9 = 192. The strip's own 400 does not stretch
  // the tile, which starts at the strip's left edge.
  const Rect tile = filmstrip_tile_rect(Rect::from_size({10, 600}, {400, 108}));
  EXPECT_FLOAT_EQ(tile.min.x, 10);
  EXPECT_FLOAT_EQ(tile.width(), 192);
  EXPECT_FLOAT_EQ(tile.height(), 108);
  session::WatchedStream w;
  w.stream = 42;
  // Without a publisher the name falls back to the stream number.
  EXPECT_EQ(filmstrip_tile_name(w), "membro 42");
  w.publisher = "Ana";
  EXPECT_EQ(filmstrip_tile_name(w), "Ana");
}

}  // namespace

namespace {

TEST(WatchView, SoftwarePillWhilePlayingOpensTheStatistics) {
  WatchFixture fx;
  fx.s.software_notice = "Decodificação por software";
  fx.frame();
  const auto& f = fx.frame();
  ASSERT_NE(f.record.find("Decodificação por software", AccessRole::Button), nullptr);
  ASSERT_TRUE(fx.t.runner().click("Decodificação por software", AccessRole::Button));
  fx.frame();
  fx.frame();
  EXPECT_TRUE(fx.t->stats_sheet_open);
  // The notice is still set, so only the change of state can remove the pill.
  fx.s.state = S{S::Recovering{}};
  EXPECT_EQ(fx.frame().record.find("Decodificação por software", AccessRole::Button), nullptr);
}

}  // namespace

namespace {

TEST(WatchView, TheCardsRetryTakesTheClickOverAControlledVideo) {
  WatchFixture fx;
  // With control on, a click that reached the video would begin a capture. This makes the last
  // check meaningful.
  fx.s.control = session::ControlMode::Control;
  fx.s.state = S{S::Error{"falhou"}};
  fx.frame();
  fx.frame();
  // Discards what the first frames sent, so the list read after the click holds just the commands
  // that the click caused.
  fx.t.session().take();
  ASSERT_TRUE(fx.t.runner().click("Tentar novamente", AccessRole::Button));
  fx.frame();
  fx.frame();
  const auto sent = fx.t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  const session::SessionCommand retry{session::command::RetryReception{7}};
  EXPECT_EQ(sent[0], retry);
  EXPECT_FALSE(fx.t->input_capture) << "the click did not reach the video";
}

}  // namespace
