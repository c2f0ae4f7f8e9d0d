// The room view's feeds and bit-rate history, and the repaint diagnostics with the pacing sleep.
#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/repaint_diagnostics.hpp"
#include "app/ui/room_view_state.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::StatusBuilder;
using Phase = session::SessionPhase;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds made-up statuses and instants straight into the room view's state and checks which feed it
// selects and what each feed's bit-rate history holds. The later tests drive the repaint
// diagnostics with made-up frame times and causes, and the pacing with a sleeper that records a
// sleep instead of waiting. Time is passed in as a value or advanced on a manual clock, so the
// outcome does not depend on the machine's speed. The state objects keep what earlier calls left
// in them, so the order of calls within a test matters.
session::SessionStatus transmitting(std::uint64_t own, std::uint64_t bps) {
  StatusBuilder b;
  b.in_room(own).phase(Phase::Transmitting);
  b.edit().transmission = session::TransmissionStatus{};
  b.edit().transmission->stats_at = core::Instant{};
  b.edit().bitrate_bps = bps;
  return b;
}

TEST(RoomViewState, StartingATransmissionResetsAndSelectsTheOwnFeed) {
  RoomViewState v;
  core::Instant t{};
  StatusBuilder room;
  room.in_room(1).stream(7).watching(7, "Ana", 2'000'000);
  v.sync(room, t);
  EXPECT_EQ(v.stats_target, FeedKey::of_stream(7));
  // Samples are kept in Mb/s: 2,000,000 bit/s becomes 2.0.
  EXPECT_EQ(v.bitrate_history.at(FeedKey::of_stream(7)).back(), (BitrateSample{true, 2.0f}));
  auto tx = transmitting(1, 3'000'000);
  // Stream 7 stays in the room and so remains a feed. A full second has passed, so its history
  // would hold two samples had it not been restarted.
  tx.streams = {7};
  v.sync(tx, t + seconds(1));
  EXPECT_EQ(v.own_stream, 1u);
  EXPECT_EQ(v.stats_target, FeedKey::own());
  EXPECT_EQ(v.bitrate_history.at(FeedKey::of_stream(7)).size(), 1u) << "histories restart";
  EXPECT_EQ(v.bitrate_history.at(FeedKey::own()).back(), (BitrateSample{true, 3.0f}));
}

TEST(RoomViewState, UnwatchedStreamsGetUnmeasuredSamplesAndSyncsWithinASecondAddOne) {
  RoomViewState v;
  core::Instant t{};
  StatusBuilder room;
  room.in_room(1).stream(7).stream(9).watching(7, "Ana", 1'000'000);
  v.sync(room, t);
  // One millisecond short of a second, so no sample is added; the sync at exactly one second adds
  // the next.
  v.sync(room, t + milliseconds(999));
  EXPECT_EQ(v.bitrate_history.at(FeedKey::of_stream(9)), (std::deque<BitrateSample>{{false, 0}}));
  EXPECT_EQ(v.bitrate_history.at(FeedKey::of_stream(7)).size(), 1u);
  v.sync(room, t + seconds(1));
  EXPECT_EQ(v.bitrate_history.at(FeedKey::of_stream(7)).size(), 2u);
}

TEST(RoomViewState, FortyFiveSecondsAwayGiveThirtyUnmeasuredAndTheNewSampleKeepingThirty) {
  RoomViewState v;
  core::Instant t{};
  StatusBuilder room;
  room.in_room(1).stream(7).watching(7, "Ana", 1'000'000);
  v.sync(room, t);
  // The gap is longer than the 30 samples a history keeps. The measured sample from t is pushed
  // out, indexes 0 and 28 are unmeasured and the new measured one sits at index 29.
  v.sync(room, t + seconds(45));
  const auto& ring = v.bitrate_history.at(FeedKey::of_stream(7));
  ASSERT_EQ(ring.size(), 30u);
  EXPECT_FALSE(ring.front().measured);
  EXPECT_TRUE(ring.back().measured);
  EXPECT_FALSE(ring[28].measured);
}

TEST(RoomViewState, SelectionMovesWhenItsStreamLeavesAndIdleResets) {
  RoomViewState v;
  core::Instant t{};
  StatusBuilder room;
  room.in_room(1).stream(7).stream(9);
  v.sync(room, t);
  // Selects the stream that is about to leave, so that the next sync has to move the selection.
  v.stats_target = FeedKey::of_stream(9);
  StatusBuilder left;
  left.in_room(1).stream(7);
  v.sync(left, t + seconds(1));
  EXPECT_EQ(v.stats_target, FeedKey::of_stream(7));
  EXPECT_FALSE(v.bitrate_history.contains(FeedKey::of_stream(9)));
  v.sync(StatusBuilder().phase(Phase::Idle), t + seconds(2));
  EXPECT_FALSE(v.stats_target.has_value());
  EXPECT_TRUE(v.bitrate_history.empty());
  // Reconnecting with a transmission to resume keeps the own feed first.
  StatusBuilder again;
  again.in_room(1).phase(Phase::Reconnecting).stream(7);
  again.edit().reconnect = session::ReconnectStatus{};
  again.edit().reconnect->resume_transmission = true;
  EXPECT_EQ(RoomViewState::feeds(again).front(), FeedKey::own());
}

// A list with a single cause; without a reason the report names it as file:line, such as a.cpp:1.
std::vector<ui::RepaintCause> cause(std::string file, std::uint32_t line, std::string reason = {}) {
  return {ui::RepaintCause{std::move(file), line, std::move(reason)}};
}

// Runs `fps` frames a second for `secs` seconds; returns the reports.
std::vector<RepaintReport> run(RepaintDiagnostics& d, core::Instant& t, int fps, double secs, float video, bool active,
                               const std::vector<ui::RepaintCause>& causes) {
  std::vector<RepaintReport> out;
  auto step = std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / fps));
  for (int i = 0; i < static_cast<int>(fps * secs); ++i) {
    // t belongs to the caller and keeps its value, so several runs in a row form one timeline.
    t += step;
    if (auto r = repaint_diagnostics(d, t, video, active, causes)) out.push_back(*r);
  }
  return out;
}

TEST(RepaintDiagnostics, QuietRateAgainstTheVideoRate) {
  // 120 quiet frames a second are reported. 100 beside a video of 60 are not, nor are 49 without a
  // video, nor 120 while active is true.
  struct Case {
    int fps;
    float video;
    bool active;
    bool reported;
  } cases[] = {{120, 0, false, true}, {100, 60, false, false}, {49, 0, false, false}, {120, 0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    RepaintDiagnostics d;
    core::Instant t{};
    auto reports = run(d, t, c.fps, 2.5, c.video, c.active, cause("a.cpp", 1));
    EXPECT_EQ(!reports.empty(), c.reported);
    if (c.reported) {
      EXPECT_NEAR(reports[0].quiet_fps, c.fps, 2);
      ASSERT_EQ(reports[0].causes.size(), 1u);
      EXPECT_EQ(reports[0].causes[0].first, "a.cpp:1");
    }
  }
}

TEST(RepaintDiagnostics, ASecondReportOnlyAfterSixtySeconds) {
  RepaintDiagnostics d;
  core::Instant t{};
  // The runs add up: the first report falls within 2.1 s, none follows up to 59.1 s, and the last
  // run reaches 63.1 s, where the sixty seconds since the first report are over.
  EXPECT_EQ(run(d, t, 120, 2.1, 0, false, cause("a.cpp", 1)).size(), 1u);
  EXPECT_EQ(run(d, t, 120, 57, 0, false, cause("a.cpp", 1)).size(), 0u);
  EXPECT_EQ(run(d, t, 120, 4, 0, false, cause("a.cpp", 1)).size(), 1u);
}

TEST(RepaintDiagnostics, TopThreeCausesByCountThenText) {
  RepaintDiagnostics d;
  core::Instant t{};
  // The number is how many frames carry the cause. a.cpp and b.cpp tie at 9, so their text decides
  // the order, and d.cpp with 2 drops out of the top three.
  std::vector<std::pair<std::string, int>> counts{{"d.cpp:4", 2}, {"b.cpp:2", 9}, {"c.cpp:3 camera", 5}, {"a.cpp:1", 9}};
  for (int i = 0; i < 300; ++i) {
    t += milliseconds(8);
    std::vector<ui::RepaintCause> causes;
    for (auto& [text, n] : counts) {
      // Frame i carries a cause while i is below its count, so the first nine frames, 72 ms,
      // contain them all.
      if (i < n) {
        auto colon = text.find(':');
        auto space = text.find(' ');
        std::string reason = space == std::string::npos ? "" : text.substr(space + 1);
        // Without a space, space is npos and the length becomes huge; substr then stops at the end
        // of the text, so "a.cpp:1" still gives 1.
        std::uint32_t line = static_cast<std::uint32_t>(std::stoi(text.substr(colon + 1, space - colon - 1)));
        causes.push_back(ui::RepaintCause{text.substr(0, colon), line, reason});
      }
    }
    if (auto r = repaint_diagnostics(d, t, 0, false, causes)) {
      ASSERT_EQ(r->causes.size(), 3u);
      EXPECT_EQ(r->causes[0], (std::pair<std::string, std::uint32_t>{"a.cpp:1", 9}));
      EXPECT_EQ(r->causes[1], (std::pair<std::string, std::uint32_t>{"b.cpp:2", 9}));
      EXPECT_EQ(r->causes[2], (std::pair<std::string, std::uint32_t>{"c.cpp:3 camera", 5}));
      return;
    }
  }
  // Reached only when 300 frames of 8 ms, 2.4 s in all, bring no report.
  FAIL() << "no report";
}

TEST(RepaintDiagnostics, PacingSleepsTheRestOfThePeriodAndNeverWithVsync) {
  test::NoWaitSleeper sleeper;
  RepaintDiagnostics d;
  d.cadence = milliseconds(16);
  core::Instant t{};
  pace_frame(d, t, sleeper);
  EXPECT_TRUE(sleeper.slept.empty()) << "no last frame yet";
  d.last_frame = t;
  // 6 ms of the 16 ms period have passed, which leaves 10 to sleep.
  pace_frame(d, t + milliseconds(6), sleeper);
  ASSERT_EQ(sleeper.slept.size(), 1u);
  EXPECT_EQ(sleeper.slept[0], milliseconds(10));
  // The period is already over after 20 ms, so no further sleep is recorded.
  pace_frame(d, t + milliseconds(20), sleeper);
  EXPECT_EQ(sleeper.slept.size(), 1u);
  d.vsync = true;
  // Without vsync this call would have 15 ms left to sleep.
  pace_frame(d, t + milliseconds(1), sleeper);
  EXPECT_EQ(sleeper.slept.size(), 1u);

  // The same rule through whole App frames only 1 ms apart.
  test::TestApp app;
  app->vsync = true;
  for (int i = 0; i < 3; ++i) {
    app.clock().advance(milliseconds(1));
    app.frame();
  }
  EXPECT_TRUE(app.sleeper.slept.empty()) << "vsync never sleeps";
}

}  // namespace
}  // namespace tavimo::app
