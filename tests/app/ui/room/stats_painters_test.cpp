/*
 * Checks the arithmetic behind the statistics drawing without painting anything: when a value fits
 * beside its label, where the history line and its fill go, and which colours and bitrate text are
 * used. The chart tests choose sizes that give round numbers, so the expected points can be worked
 * out by hand.
 */
#include "app/ui/room/stats_painters.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/toolkit/context.hpp"

namespace {

using namespace tavimo::ui;
using namespace tavimo::ui::room;

TEST(StatsPainters, ValueStaysInlineUpToFiftyEightPercent) {
  EXPECT_TRUE(stat_row_fits_inline(58.0f, 100.0f));
  EXPECT_FALSE(stat_row_fits_inline(59.0f, 100.0f));
  // A row with no width and an empty value still counts as fitting.
  EXPECT_TRUE(stat_row_fits_inline(0.0f, 0.0f));
}

TEST(StatsPainters, FiveEqualSamplesSitInTheRightmostSlots) {
  // Thirty slots leave 29 steps across 290 points, so each is 10 wide. Five samples take slots 25
  // to 29 and make four segments.
  const Rect chart{{0, 0}, {290, 108}};  // inner height 100
  const std::vector<std::optional<float>> samples(5, 0.4f);
  const auto g = history_chart_geometry(chart, samples, false);
  ASSERT_EQ(g.segments.size(), 4u);
  EXPECT_FLOAT_EQ(g.segments.front().from.x, 250.0f);  // slot 25 of 0..29
  EXPECT_FLOAT_EQ(g.segments.back().to.x, 290.0f);
  for (const auto& s : g.segments) {
    EXPECT_FLOAT_EQ(s.from.y, 108.0f - 4.0f - 40.0f);  // 0.4 of the inner height: the scale floor of 1.0
    EXPECT_FLOAT_EQ(s.to.y, s.from.y);
  }
  EXPECT_TRUE(g.fills.empty());
}

TEST(StatsPainters, GapsBreakTheLineAndFillsFollowSegments) {
  const Rect chart{{10, 20}, {300, 60}};
  // The gap leaves the first sample without a neighbour, so 3 to 4 is the one segment. The inner
  // height is 32, which puts 3 at three quarters of it, 24.
  const std::vector<std::optional<float>> samples{2.0f, std::nullopt, 3.0f, 4.0f};
  const auto g = history_chart_geometry(chart, samples, true);
  ASSERT_EQ(g.segments.size(), 1u);
  ASSERT_EQ(g.fills.size(), 1u);
  EXPECT_FLOAT_EQ(g.segments[0].to.y, 60.0f - 4.0f - 32.0f);  // the largest sample, 4, reaches the top margin
  EXPECT_FLOAT_EQ(g.segments[0].from.y, 60.0f - 4.0f - 24.0f);
  // The fill runs from the segment's start to its end, then down to the chart's bottom edge and
  // back.
  EXPECT_EQ(g.fills[0][0], g.segments[0].from);
  EXPECT_EQ(g.fills[0][2], (Vec2{g.segments[0].to.x, 60.0f}));
  EXPECT_EQ(g.fills[0][3], (Vec2{g.segments[0].from.x, 60.0f}));
  // More than 30 samples: only the newest 30 are drawn.
  const std::vector<std::optional<float>> many(40, 1.0f);
  // Thirty points joined without a gap make 29 segments.
  EXPECT_EQ(history_chart_geometry(chart, many, false).segments.size(), 29u);
  EXPECT_TRUE(history_chart_geometry(chart, {}, true).segments.empty());
}

TEST(StatsPainters, FillAndThemeColours) {
  const Color32 line = Color32::rgb(0x9BAFF4);
  // Each channel is scaled by the alpha of 89 out of 255: 155 gives 54, 175 gives 61 and 244 gives
  // 85.
  const auto pm = chart_fill_premultiplied(line);
  EXPECT_EQ(pm, (std::array<std::uint8_t, 4>{54, 61, 85, 89}));
  EXPECT_EQ(chart_fill_color(line), line.with_alpha(89));
  // This code has its own colour in both themes, so even the dark theme does not return it as
  // given.
  EXPECT_EQ(stats_color(Theme::Dark, 0xADC6FF), Color32::rgb(0x9BAFF4));
  EXPECT_EQ(stats_color(Theme::Light, 0xADC6FF), Color32::rgb(0x3157C6));
  EXPECT_EQ(stats_color(Theme::Dark, 0xC2C6D6), Color32::rgb(0xA6ADB8));  // an ordinary design code
}

TEST(StatsPainters, BitrateValueText) {
  tavimo::session::WatchedStream w;
  EXPECT_EQ(bitrate_value_text(w), "—");
  w.packets = 10;
  w.video_bitrate_bps = 12'345'678;
  EXPECT_EQ(bitrate_value_text(w), "12.3 Mb/s");
}

}  // namespace
