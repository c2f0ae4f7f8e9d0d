/*
 * Checks the pure calculations behind the watch view, mostly without an app or a frame. A view
 * rectangle, a video size and a viewport of pan and zoom go in; the size shown, the part drawn and
 * its texture rectangle come out, and zooming and dragging return a new viewport to feed back in.
 * The host cursor is placed through those same rectangles. The other tests are tables of
 * decisions: HDR output, texts of the status card and capture hints, keyboard mode and the
 * pointer's icon.
 */
#include "app/ui/room/watch_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/session/session_status.hpp"
#include "app/session/state_names.hpp"

namespace {

using namespace tavimo::ui;
using namespace tavimo::ui::room;

const Rect kSquare{{0, 0}, {1000, 1000}};

TEST(WatchGeometry, LetterboxedFitAtZoomOne) {
  // Width is the tight side: 1080 * 1000 / 1920 = 562.5 high, which leaves (1000 - 562.5) / 2 =
  // 218.75 empty above and below.
  const auto g = watch_geometry(kSquare, 1920, 1080, {});
  EXPECT_FLOAT_EQ(g.displayed.x, 1000.0f);
  EXPECT_FLOAT_EQ(g.displayed.y, 562.5f);
  EXPECT_FLOAT_EQ(g.drawn.min.y, 218.75f);
  EXPECT_FLOAT_EQ(g.drawn.max.y, 781.25f);
  EXPECT_FLOAT_EQ(g.uv.min.x, 0.0f);
  EXPECT_FLOAT_EQ(g.uv.min.y, 0.0f);
  EXPECT_FLOAT_EQ(g.uv.max.x, 1.0f);
  EXPECT_FLOAT_EQ(g.uv.max.y, 1.0f);
  // Both axes wholly visible: the pan stays centred, and a drag moves nothing.
  const WatchViewport moved = drag_pan({0.2f, 0.9f, 1.0f}, {120, -40}, kSquare, 1920, 1080);
  EXPECT_EQ(moved, (WatchViewport{0.5f, 0.5f, 1.0f}));
}

TEST(WatchGeometry, ZoomStepsAndTheirLimits) {
  WatchViewport vp;
  // Each step multiplies the zoom by 1.25, so three give 1.25^3 = 1.953125. Ten would give about
  // 9.3, which is held at the upper limit of 8.
  for (int i = 0; i < 3; ++i) vp = zoom_about(vp, kZoomInStep, {0, 0}, kSquare, 1920, 1080);
  EXPECT_FLOAT_EQ(vp.zoom, 1.953125f);
  for (int i = 3; i < 10; ++i) vp = zoom_about(vp, kZoomInStep, {0, 0}, kSquare, 1920, 1080);
  EXPECT_FLOAT_EQ(vp.zoom, 8.0f);
  for (int i = 0; i < 20; ++i) vp = zoom_about(vp, kZoomOutStep, {0, 0}, kSquare, 1920, 1080);
  EXPECT_FLOAT_EQ(vp.zoom, 1.0f);
  // Back at zoom 1 the whole video is visible, so the pan has to be centred again.
  EXPECT_EQ(vp.pan_x, 0.5f);
}

TEST(WatchGeometry, AnchoredZoomKeepsThePointUnderThePointer) {
  const Vec2 anchor{300, 0};  // 300 points right of the centre
  WatchViewport vp{0.5f, 0.5f, 2.0f};
  const auto before = watch_geometry(kSquare, 1920, 1080, vp);
  // The place in the video under the pointer, as a share of its width. At zoom 2 the image is 2000
  // wide and starts at -500, so the pointer at x = 800 lies at 1300 / 2000 = 0.65. At zoom 3 the
  // same share needs a start of 800 - 0.65 * 3000 = -1150, a pan of 0.55.
  const float video_x = (kSquare.center().x + anchor.x - before.image.min.x) / before.displayed.x;
  vp = zoom_about(vp, 1.5f, anchor, kSquare, 1920, 1080);
  const auto after = watch_geometry(kSquare, 1920, 1080, vp);
  EXPECT_NEAR((kSquare.center().x + anchor.x - after.image.min.x) / after.displayed.x, video_x, 1e-5);
  // The pan never lets the view leave the video.
  vp = zoom_about({0.5f, 0.5f, 1.2f}, 1.0f, {}, kSquare, 1920, 1080);
  vp = drag_pan({0.5f, 0.5f, 4.0f}, {100000, 0}, kSquare, 1920, 1080);
  // At zoom 4 a quarter of the width is visible. The pan is the centre of that part, so it can't
  // go below half of it, 0.125, however far the drag goes.
  EXPECT_FLOAT_EQ(vp.pan_x, 0.125f);
}

TEST(WatchGeometry, WheelZoomOnlyInFullscreen) {
  EXPECT_EQ(wheel_zoom_factor(1.0f, 120.0f, false), 1.0f);
  // The wheel's factor is exp(delta / 200), so 200 gives e. Outside fullscreen the wheel is
  // ignored, but the factor passed in first still counts, as the 1.1 below shows.
  EXPECT_FLOAT_EQ(wheel_zoom_factor(1.0f, 200.0f, true), std::exp(1.0f));
  EXPECT_FLOAT_EQ(wheel_zoom_factor(1.1f, 0.0f, false), 1.1f);
}

TEST(WatchGeometry, EveryFrameSizeGivesFiniteRectangles) {
  const std::uint32_t sizes[] = {0, 1, 2, 719, 1080, 4096, 65535};
  // Besides the square, an empty view and one a single point high. With the zero sizes above and
  // the NaN zoom below they cover the divisions that could yield infinity or NaN, which would then
  // stay in the viewport from frame to frame.
  const Rect views[] = {kSquare, {{10, 10}, {10, 10}}, {{0, 0}, {320, 1}}};
  for (const Rect& view : views)
    for (std::uint32_t w : sizes)
      for (std::uint32_t h : sizes)
        for (float zoom : {1.0f, 3.3f, 8.0f, NAN}) {
          WatchViewport vp{0.3f, 0.9f, zoom};
          vp = clamp_pan(vp, view, w, h);
          vp = zoom_about(vp, 1.25f, {5, -7}, view, w, h);
          vp = drag_pan(vp, {3, 4}, view, w, h);
          const auto g = watch_geometry(view, w, h, vp);
          for (float v : {vp.pan_x, vp.pan_y, vp.zoom, g.drawn.min.x, g.drawn.max.y, g.uv.min.x, g.uv.max.y, g.image.max.x})
            ASSERT_TRUE(std::isfinite(v)) << w << "x" << h << " zoom " << zoom;
        }
}

TEST(WatchGeometry, HostCursorMapsThroughTheUvRectangle) {
  const Rect drawn{{0, 0}, {1000, 500}};
  const Rect zoomed{{0.25f, 0.25f}, {0.75f, 0.75f}};
  // Cursor positions run from 0 to 65535 over the whole video. 32768 is about 0.5, and (0.5 -
  // 0.25) / 0.5 puts it halfway across, at 500; 16384 is about 0.25, the top edge of the zoomed
  // part.
  auto p = host_cursor_point(drawn, zoomed, 32768, 16384);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, 500.0f, 0.1f);
  EXPECT_NEAR(p->y, 0.0f, 0.1f);
  p = host_cursor_point(drawn, {{0, 0}, {1, 1}}, 65535, 65535);
  EXPECT_EQ(*p, (Vec2{1000, 500}));
  // A texture rectangle without width leaves nothing to divide by, so there is no point at all.
  EXPECT_FALSE(host_cursor_point(drawn, {{0.5f, 0}, {0.5f, 1}}, 1, 1));
  // Half of the 1000 pixels fill 1000 points, so each pixel takes 2. An unknown width of 0 gives
  // the scale 0 instead of a division by it.
  EXPECT_FLOAT_EQ(host_cursor_scale(drawn, zoomed, 1000), 2.0f);
  EXPECT_EQ(host_cursor_scale(drawn, zoomed, 0), 0.0f);
}

TEST(WatchGeometry, HdrPassthroughDecision) {
  tavimo::protocol::ColorSpec pq;
  pq.transfer = tavimo::protocol::ColorTransfer::Pq;
  tavimo::protocol::ColorSpec sdr;
  sdr.transfer = tavimo::protocol::ColorTransfer::Bt709;
  struct Case {
    bool display, sixteen;
    std::optional<tavimo::protocol::ColorSpec> decoded, announced;
    bool prepared, want;
  };
  // The first row has everything needed, and the next three each take one condition away. The
  // others settle which colour counts: the decoded one wins over the announced one, unless it is
  // absent or says nothing, and with neither there is no passthrough.
  const Case cases[] = {
      {true, true, pq, std::nullopt, true, true},   {false, true, pq, std::nullopt, true, false},
      {true, false, pq, std::nullopt, true, false}, {true, true, pq, std::nullopt, false, false},
      {true, true, sdr, pq, true, false},           {true, true, std::nullopt, pq, true, true},
      {true, true, tavimo::protocol::ColorSpec{}, pq, true, true},
      {true, true, std::nullopt, std::nullopt, true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(hdr_passthrough_allowed(c.display, c.sixteen, c.decoded, c.announced, c.prepared), c.want) << i;
  }
  EXPECT_EQ(watch_peak_nits(pq), 1000.0f);
  pq.mastering = tavimo::protocol::MasteringDisplay{};
  EXPECT_EQ(watch_peak_nits(pq), 1000.0f);  // a luminance of 0 is not known
  // The luminance is in steps of 0.0001 nits: 6,000,000 / 10,000 = 600. The 1000 above is the
  // value used when it isn't known.
  pq.mastering->max_luminance = 6'000'000;
  EXPECT_EQ(watch_peak_nits(pq), 600.0f);
  EXPECT_EQ(watch_color(tavimo::protocol::ColorSpec{}, sdr), sdr);
}

TEST(WatchGeometry, StatusCardAndCaptureHints) {
  using S = tavimo::session::ViewerState;
  EXPECT_FALSE(status_card_text(S{S::Playing{}}));
  EXPECT_EQ(status_card_text(S{S::Waiting{"Ana"}}), "Ana saiu da sala. Aguardando voltar…");
  // The message is shown exactly as it came, so braces and percent signs in it must not be taken
  // for formatting.
  EXPECT_EQ(status_card_text(S{S::Error{"falha {} 100%"}}), "falha {} 100%");
  EXPECT_EQ(status_card_text(S{S::UnsupportedCodec{"AV1"}}),
            "Este dispositivo não suporta o codec/perfil desta transmissão: AV1.");
  EXPECT_EQ(status_card_text(S{S::Recovering{}}), "A reprodução parou. Tentando recuperar…");
  // Being paused decides the badge ahead of the mode.
  auto h = capture_hint(true, CaptureMode::Relative, true);
  EXPECT_EQ(h.badge, "PAUSADA");
  EXPECT_EQ(h.text, "Captura pausada · clique no vídeo ou Ctrl+Alt+F9 retoma · Ctrl+Alt+F11 solta");
  h = capture_hint(false, CaptureMode::Auto, false);
  EXPECT_EQ(h.badge, "AUTO · ABSOLUTO");
  EXPECT_EQ(h.text, "Mouse no botão do topo abre o menu · Ctrl+Alt+F9 pausa · Ctrl+Alt+F11 solta");
  EXPECT_EQ(capture_hint(false, CaptureMode::Auto, true).badge, "AUTO · RELATIVO");
  // The last flag matters in Auto only: with Relative chosen the text speaks of the relative mode
  // although the flag is false.
  EXPECT_EQ(capture_hint(false, CaptureMode::Relative, false).text,
            "Ponteiro preso (modo relativo) · Ctrl+Alt+F9 pausa a captura e abre o menu · Ctrl+Alt+F11 solta");
}

}  // namespace

TEST(WatchGeometry, PointerHintRelativeOnlyForItsFirstValue) {
  EXPECT_TRUE(tavimo::ui::room::pointer_hint_relative(0));
  EXPECT_FALSE(tavimo::ui::room::pointer_hint_relative(1));
  EXPECT_FALSE(tavimo::ui::room::pointer_hint_relative(2));
  // Nothing fills the hint yet: a new entry starts absolute.
  EXPECT_FALSE(tavimo::ui::room::pointer_hint_relative(tavimo::session::WatchedStream{}.pointer_hint));
}

TEST(WatchGeometry, HostCursorRule) {
  using tavimo::settings::HostCursor;
  using tavimo::ui::room::host_cursor_drawn;
  // Auto: shown with a known shape.
  EXPECT_TRUE(host_cursor_drawn(HostCursor::Auto, true, true, false));
  // Auto needs both of the first two flags; dropping either one hides the cursor. Always gives way
  // only when the last flag is set and the first is not.
  EXPECT_FALSE(host_cursor_drawn(HostCursor::Auto, true, false, false));
  EXPECT_FALSE(host_cursor_drawn(HostCursor::Auto, false, true, false));
  // Always: shown, or not on another monitor.
  EXPECT_TRUE(host_cursor_drawn(HostCursor::Always, false, false, false));
  EXPECT_TRUE(host_cursor_drawn(HostCursor::Always, true, false, true));
  EXPECT_FALSE(host_cursor_drawn(HostCursor::Always, false, false, true));
  // Hidden: never.
  EXPECT_FALSE(host_cursor_drawn(HostCursor::Hidden, true, true, false));
}

TEST(WatchGeometry, ArrowCursorAtLeastHalfSize) {
  // The scale 0.25 is raised to 0.5, so the arrow stays legible on a small video. The first point
  // is the tip and stays at the given position, while the others are offsets from it times the
  // scale: 50 + 17 * 0.5 = 58.5.
  const auto pts = tavimo::ui::room::arrow_cursor_points({100, 50}, 0.25f);
  EXPECT_FLOAT_EQ(pts[0].x, 100);
  EXPECT_FLOAT_EQ(pts[1].y, 50 + 17 * 0.5f);
  EXPECT_FLOAT_EQ(pts[3].y, 50 + 19.5f * 0.5f);
  const auto big = tavimo::ui::room::arrow_cursor_points({0, 0}, 2);
  EXPECT_FLOAT_EQ(big[6].x, 24);
}

TEST(WatchGeometry, CaptureHintsShownPausedWithTheMenuOrInTheFirstFiveSeconds) {
  using tavimo::ui::room::capture_hints_shown;
  // The limit itself is excluded: at 5.0 seconds the hints are gone, unless the pause or the menu
  // keeps them.
  EXPECT_TRUE(capture_hints_shown(false, false, 4.9));
  EXPECT_FALSE(capture_hints_shown(false, false, 5.0));
  EXPECT_TRUE(capture_hints_shown(true, false, 60));
  EXPECT_TRUE(capture_hints_shown(false, true, 60));
}

TEST(WatchGeometry, KeyboardModeFromTabUntilThePointerActs) {
  using tavimo::ui::room::watch_keyboard_mode;
  struct Case {
    bool was, tab, moved, pressed, now;
  };
  // Without events the mode stays as it was. A move or a press ends it, but Tab in the same frame
  // wins over both, as the fifth row shows.
  const Case cases[] = {
      {false, true, false, false, true},  {true, false, false, false, true}, {true, false, true, false, false},
      {true, false, false, true, false},  {true, true, true, true, true},    {false, false, false, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(watch_keyboard_mode(c.was, c.tab, c.moved, c.pressed), c.now)
        << c.was << c.tab << c.moved << c.pressed;
}

TEST(WatchGeometry, PointerIconHiddenInFullscreenWithoutTheHudElseTheHands) {
  using tavimo::ui::CursorIcon;
  struct Case {
    bool fullscreen, hud, dragging, over;
    float zoom;
    std::optional<CursorIcon> icon;
  };
  // No value means the view leaves the pointer's icon alone. The open hand needs both a zoom above
  // 1 and the pointer over the video, because at zoom 1 there is nothing to drag.
  const Case cases[] = {
      {true, false, false, true, 1.0f, CursorIcon::None},
      {true, false, true, true, 2.0f, CursorIcon::None},  // hidden wins over the hands
      {true, true, false, true, 1.0f, std::nullopt},
      {false, false, false, true, 1.0f, std::nullopt},
      {false, false, false, true, 1.25f, CursorIcon::Grab},
      {false, false, false, false, 1.25f, std::nullopt},
      {false, true, true, true, 2.0f, CursorIcon::Grabbing},
      {true, true, false, true, 8.0f, CursorIcon::Grab},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(tavimo::ui::room::watch_pointer_icon(c.fullscreen, c.hud, c.dragging, c.over, c.zoom), c.icon) << i;
  }
}
