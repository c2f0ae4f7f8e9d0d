/*
 * Checks the text, colours and geometry of the HUD over a watched stream by calling its functions
 * with plain values and comparing what they return, so no window or UI context is needed. A stream
 * built by playing_stream feeds the health pill and HDR checks, while a fixed text measure makes
 * title widths countable by hand. The control bar tests search the returned pills and items, first
 * against exact numbers for known views, then for containment and overlap over many widths. The
 * tests share constants and helpers but no changing state, so their order does not matter.
 */
#include "app/ui/room/watch_hud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/session_status.hpp"
#include "app/session/state_names.hpp"

namespace {

using namespace tavimo::ui;
using namespace tavimo::ui::room;
using tavimo::session::ViewerState;
using tavimo::session::WatchedStream;

// Every code point 7 points wide at 12 points.
float hud_test_measure(std::string_view text, float size, bool) {
  float n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "ção" counts as 3 although
  // it takes 5 bytes. "Ana" at size 12 measures 3 * 7 = 21.
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n * 7 * size / 12;
}

// The two parameters are the inputs that the quality tests vary. The rate of 59.6 is deliberately
// not whole: the expected texts show 60, so a change from rounding to truncation would fail them.
WatchedStream playing_stream(float rtt, float loss) {
  WatchedStream s;
  s.stream = 7;
  s.state.value = ViewerState::Playing{};
  s.rtt_ms = rtt;
  s.video_loss_pct = loss;
  s.width = 1920;
  s.height = 1080;
  s.decoded_fps = 59.6f;
  s.codec = "H264";
  return s;
}

TEST(WatchHud, HealthPillTable) {
  WatchedStream s = playing_stream(20, 0.1f);
  s.color_announced = tavimo::protocol::ColorSpec{};
  s.color_announced->transfer = tavimo::protocol::ColorTransfer::Pq;
  WatchedStream unsized = s;
  unsized.height = 0;
  // Same data as s. The separate name marks the row that passes no video latency, where the pill
  // falls back to the round trip time of 20 ms.
  WatchedStream rtt_only = s;
  WatchedStream bare = s;
  bare.rtt_ms.reset();
  struct Case {
    const WatchedStream* stream;
    bool fullscreen;
    bool shown;
    std::optional<float> video;
    std::string text;
  };
  // In fullscreen the video latency wins over the round trip time (41.4 becomes 41 although rtt is
  // 20), then rtt is used, then a dash. In a window the text comes from the picture size, so a
  // height of 0 gives the dash even with codec and HDR known.
  const std::vector<Case> cases{
      {&s, false, false, {}, "1080p"},
      {&s, false, true, {}, "1080p60 · H264 · HDR10"},
      {&unsized, false, false, {}, "—"},
      {&unsized, false, true, {}, "—"},
      {&s, true, true, 41.4f, "vídeo 41 ms"},
      {&rtt_only, true, true, {}, "rede 20 ms"},
      {&bare, true, true, {}, "—"},
  };
  for (const auto& c : cases) {
    const HealthPill pill = health_pill(*c.stream, c.fullscreen, c.shown, c.video);
    EXPECT_EQ(pill.text, c.text);
    // The quality accent is used only in the rows with shown set; the others expect white whatever
    // the stream's quality is.
    EXPECT_EQ(pill.text_colour, c.shown ? quality_colours(stream_quality(*c.stream)).accent : Color32::rgb(0xFFFFFF))
        << c.text;
  }
}

TEST(WatchHud, ClassTwoShowsTheIconAndGreenText) {
  WatchedStream s = playing_stream(50, 0.5f);
  ASSERT_EQ(stream_quality(s), 2);
  const HealthPill pill = health_pill(s, false, true, {});
  EXPECT_TRUE(pill.icon);
  EXPECT_EQ(pill.text_colour, Color32::rgb(0x10B981));
  // Class 4 draws the bars: the first in red, the others dim.
  const HealthPill bad = health_pill(playing_stream(20, 9), false, true, {});
  ASSERT_FALSE(bad.icon);
  EXPECT_EQ(bad.bars[0], Color32::rgb(0xF87171));
  EXPECT_EQ(bad.bars[1], Color32::rgb(0x475569));
  // Not playing: class 0, all bars grey.
  WatchedStream connecting = s;
  // The copy keeps rtt 50 and loss 0.5, which gave class 2 above, so the state alone must turn the
  // bars grey.
  connecting.state.value = ViewerState::Connecting{};
  const HealthPill grey = health_pill(connecting, false, true, {});
  EXPECT_EQ(grey.bars[2], Color32::rgb(0x94A3B8));
}

TEST(WatchHud, HdrSuffixPrefersTheDecodedTransfer) {
  WatchedStream s = playing_stream(20, 0);
  EXPECT_EQ(hdr_suffix(s), "");
  s.color_announced = tavimo::protocol::ColorSpec{};
  s.color_announced->transfer = tavimo::protocol::ColorTransfer::Hlg;
  EXPECT_EQ(hdr_suffix(s), " · HLG");
  // A decoded Bt709 does not hide the announced HLG, so the suffix stays. Only when the decoded
  // side reports Pq does it replace the announced value.
  s.color_decoded = tavimo::protocol::ColorSpec{};
  s.color_decoded->transfer = tavimo::protocol::ColorTransfer::Bt709;
  EXPECT_EQ(hdr_suffix(s), " · HLG");
  s.color_decoded->transfer = tavimo::protocol::ColorTransfer::Pq;
  EXPECT_EQ(hdr_suffix(s), " · HDR10");
  EXPECT_EQ(hud_fullscreen_line(s), "1920×1080 • 60 FPS • H264 · HDR10");
}

TEST(WatchHud, TitleChipNeverPassesTheHealthPill) {
  const TextMeasure measure = hud_test_measure;
  const std::string long_name(300, 'a');
  for (const bool fullscreen : {false, true}) {
    for (const float width : {320.0f, 640.0f, 1920.0f}) {
      // The long name measures 300 * 7 = 2100, wider than even the 1920 view. The third has 153
      // code points, 1071 wide, and ends in multi-byte letters, so it has to be cut in the smaller
      // views but not by its bare width in the largest.
      for (const std::string& name : {std::string("Ana"), long_name, std::string(150, 'b') + "ção"}) {
        const Rect view{{0, 0}, {width, width * 9 / 16}};
        const HudTop top = hud_top_layout(measure, view, name, fullscreen, true, true, "1080p60 · H264");
        // A view too small for the chip may leave it out, and then there is nothing to compare.
        // The optional parts below are likewise checked only where the layout returned them.
        if (!top.chip_shown) continue;
        EXPECT_LE(top.chip.max.x, top.pill.min.x) << width << " " << fullscreen;
        if (top.live) {
          EXPECT_LE(top.live->max.x, top.pill.min.x);
        }
        if (top.controlling) {
          EXPECT_LE(top.controlling->max.x, top.pill.min.x);
        }
        // The chip's rectangle could end in time while its text runs on, so the title's own end is
        // measured too, at the size of 12 used for the title.
        EXPECT_LE(top.title_pos.x + measure(top.title, 12, false), top.pill.min.x);
        if (top.exit) {
          EXPECT_LE(top.pill.max.x, top.exit->min.x);
        }
      }
    }
  }
  const Rect wide{{0, 0}, {1920, 1080}};
  EXPECT_EQ(hud_top_layout(measure, wide, "Ana", true, true, false, "—").title, "Transmissão de Ana");
  EXPECT_FALSE(hud_top_layout(measure, {{0, 0}, {200, 112}}, "Ana", true, true, false, "vídeo 40 ms").chip_shown);
  const HudTop cut = hud_top_layout(measure, {{0, 0}, {640, 360}}, long_name, false, false, false, "—");
  EXPECT_TRUE(cut.title.ends_with("…"));
}

const Rect kTile{{0, 0}, {640, 360}};

bool has_button(const ControlBarLayout& l, HudButton b) {
  for (const auto& i : l.items)
    if (i.kind == b) return true;
  return false;
}

// Shared edges count as inside, so an item may touch the border of its pill.
bool inside(const Rect& outer, const Rect& r) {
  return r.min.x >= outer.min.x && r.max.x <= outer.max.x && r.min.y >= outer.min.y && r.max.y <= outer.max.y;
}

TEST(ControlBarLayout, OneStreamInFullscreenUsesTheBaseWidth) {
  const Rect full{{0, 0}, {1920, 1080}};
  const ControlBarLayout l = control_bar_layout(full, true, true, {});
  ASSERT_EQ(l.pills.size(), 1u);
  // The sum is 637. The 162 is the volume group, which is why the silent bar below expects the
  // same sum without it, 475.
  EXPECT_FLOAT_EQ(l.pills[0].width(), 303 + 162 + 108 + 64);
  EXPECT_FLOAT_EQ(l.pills[0].center().x, 960);
  EXPECT_FLOAT_EQ(l.pills[0].center().y, 1080 - 51);
  EXPECT_FALSE(has_button(l, HudButton::Pip));
  EXPECT_FALSE(has_button(l, HudButton::Expand));
  EXPECT_TRUE(has_button(l, HudButton::Close));
  const ControlBarLayout silent = control_bar_layout(full, true, false, {});
  EXPECT_FLOAT_EQ(silent.pills[0].width(), 303 + 108 + 64);
}

TEST(ControlBarLayout, WindowedGroups) {
  const ControlBarLayout l = control_bar_layout(kTile, false, true, {});
  ASSERT_EQ(l.pills.size(), 3u);
  EXPECT_TRUE(l.zoom);
  EXPECT_FLOAT_EQ(l.pills[0].width(), 162);
  EXPECT_FLOAT_EQ(l.pills[2].width(), 152);
  // The last pill keeps 12 points to the tile's right edge: it ends at 628 and, being 152 wide,
  // starts at 476.
  EXPECT_FLOAT_EQ(l.pills[2].max.x, 640 - 12);
  EXPECT_TRUE(has_button(l, HudButton::Expand));
  EXPECT_TRUE(has_button(l, HudButton::Hide));
  // Without audio: no volume group.
  const ControlBarLayout silent = control_bar_layout(kTile, false, false, {});
  EXPECT_FALSE(has_button(silent, HudButton::Mute));
  EXPECT_FALSE(has_button(silent, HudButton::Volume));
  EXPECT_EQ(silent.pills.size(), 2u);
  // A narrow tile drops the zoom group and keeps the others.
  const ControlBarLayout narrow = control_bar_layout({{0, 0}, {400, 225}}, false, true, {});
  EXPECT_FALSE(narrow.zoom);
  EXPECT_FALSE(has_button(narrow, HudButton::ZoomIn));
  EXPECT_TRUE(has_button(narrow, HudButton::Mute));
  EXPECT_TRUE(has_button(narrow, HudButton::Hide));
}

// Keeps the order of the items, so comparing the result also checks that the pips follow the order
// of the list passed in.
std::vector<std::uint64_t> pip_streams(const ControlBarLayout& l) {
  std::vector<std::uint64_t> out;
  for (const auto& i : l.items)
    if (i.kind == HudButton::Pip) out.push_back(i.stream);
  return out;
}

TEST(ControlBarLayout, PipsFitTheBar) {
  const Rect hd{{0, 0}, {1280, 720}};
  const ControlBarLayout four = control_bar_layout(hd, true, true, std::vector<std::uint64_t>{2, 3, 4});
  const Rect bar = four.pills.at(0);
  EXPECT_LE(bar.width(), 1280 - 32);
  for (const auto& i : four.items) EXPECT_TRUE(inside(bar, i.rect)) << int(i.kind);
  EXPECT_EQ(pip_streams(four), (std::vector<std::uint64_t>{2, 3, 4}));
  // Ten streams: the pips that fit, in list order, the rest left out.
  const std::vector<std::uint64_t> nine{2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The nine others do not all fit at 1280, and the same three as in the shorter list remain. At
  // 3840 the whole list fits.
  const ControlBarLayout ten = control_bar_layout(hd, true, true, nine);
  EXPECT_EQ(pip_streams(ten), (std::vector<std::uint64_t>{2, 3, 4}));
  for (const auto& i : ten.items) EXPECT_TRUE(inside(ten.pills.at(0), i.rect)) << int(i.kind);
  EXPECT_EQ(pip_streams(control_bar_layout({{0, 0}, {3840, 2160}}, true, true, nine)), nine);
}

TEST(ControlBarLayout, NoButtonOutsideTheBarForAnyWidthOrCount) {
  for (std::size_t streams = 1; streams <= 10; ++streams) {
    std::vector<std::uint64_t> others;
    // With streams at 1 the loop adds nothing, which covers the bar without pips.
    for (std::uint64_t s = 2; s <= streams; ++s) others.push_back(s);
    // Steps of 32 are exact in float, so the last width is 3840 itself.
    for (float w = 640; w <= 3840; w += 32) {
      const Rect view{{0, 0}, {w, w * 9 / 16}};
      for (const bool audio : {false, true}) {
        for (const bool fullscreen : {false, true}) {
          const ControlBarLayout l = control_bar_layout(view, fullscreen, audio, others);
          if (fullscreen) {
            // At 640 the limit is 608, less than the 637 that one stream with audio takes at 1920,
            // so the narrowest views also test a reduced bar.
            EXPECT_LE(l.pills.at(0).width(), w - 32);
          }
          for (const auto& item : l.items) {
            bool held = false;
            // A windowed layout has several pills, so an item passes if one of them holds it
            // completely.
            for (const auto& pill : l.pills) held = held || inside(pill, item.rect);
            EXPECT_TRUE(held) << streams << " streams, width " << w << ", item " << int(item.kind);
          }
          // Each pair is compared once, and only along x: two buttons one above the other would
          // count as an overlap.
          for (std::size_t i = 0; i < l.items.size(); ++i)
            for (std::size_t j = i + 1; j < l.items.size(); ++j) {
              const Rect& a = l.items[i].rect;
              const Rect& b = l.items[j].rect;
              EXPECT_TRUE(a.max.x <= b.min.x || b.max.x <= a.min.x) << "overlap at width " << w;
            }
        }
      }
    }
  }
}

}  // namespace
