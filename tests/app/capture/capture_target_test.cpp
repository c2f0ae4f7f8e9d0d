/*
 * Checks how monitors and windows become capture targets, how a chosen target is found again after
 * the display changes, and how labels, sizes and refresh rates are derived. The tests edit a fake
 * display between calls, and unset fields or lists stand for values the system could not read.
 * Listing is strict about what it offers, whereas validity is looser, so a capture can go on with
 * a window that would no longer be listed. A monitor is found again by its position and size, not
 * by its index.
 */
#include "app/capture/capture_target.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/app/capture/fake_display.hpp"

namespace tavimo::capture {
namespace {

using session::CameraTarget;
using session::CaptureTarget;
using session::MonitorTarget;
using session::WindowTarget;
using testing::FakeDisplay;
using testing::monitor;
using testing::window;

// Stands for a process other than the test, whose own windows are left out of the list.
constexpr std::uint32_t kOtherPid = 4242;

TEST(CaptureTargetLabel, FormsOfEveryKind) {
  session::CameraDevice cam{.path = "/dev/video0", .name = "Cam", .modes = {}, .mode = {1280, 720, 30, true}};
  session::CameraDevice raw = cam;
  raw.mode.jpeg = false;
  // Monitor numbers in labels count from 1, so index 0 reads "1:". Without an app name the window
  // label drops the dash as well, and the MJPEG note appears only for a JPEG mode.
  struct Case {
    CaptureTarget target;
    const char* label;
  } cases[] = {
      {MonitorTarget{.name = "DP-1", .index = 0, .width = 1920, .height = 1080}, "1: DP-1 (1920x1080)"},
      {MonitorTarget{.name = "screen", .index = 4, .width = 800, .height = 600}, "5: screen (800x600)"},
      {WindowTarget{.title = "title", .app_name = "app"}, "title — app"},
      {WindowTarget{.title = "only title", .app_name = ""}, "only title"},
      {CameraTarget{cam}, "Cam (1280×720 · 30 fps (MJPEG))"},
      {CameraTarget{raw}, "Cam (1280×720 · 30 fps)"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_target_label(c.target), c.label);
}

TEST(CaptureTargets, MonitorIndexCountsSkippedMonitors) {
  FakeDisplay d;
  auto broken = monitor("B", 1920, 0, 1280, 720);
  // A monitor without a width cannot be captured and is skipped, whereas one without a position is
  // still offered.
  broken.width.reset();
  auto no_pos = monitor("C", 3200, 0, 1024, 768);
  no_pos.x.reset();
  no_pos.y.reset();
  d.monitor_list = {monitor("A", 0, 0, 1920, 1080), broken, no_pos};
  auto targets = list_capture_targets(d);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(std::get<MonitorTarget>(targets[0]), (MonitorTarget{"A", 0, 1920, 1080, 0, 0}));
  // The unreadable position reads as 0; the index still counts the skipped monitor.
  EXPECT_EQ(std::get<MonitorTarget>(targets[1]), (MonitorTarget{"C", 2, 1024, 768, 0, 0}));
  EXPECT_EQ(capture_target_label(targets[1]), "3: C (1024x768)");
}

TEST(CaptureTargets, WindowsAreFilteredAndFollowMonitors) {
  FakeDisplay d;
  d.monitor_list = {monitor("screen", 0, 0, 1280, 720)};
  auto no_title = window(5, "x", "app", kOtherPid);
  no_title.title.reset();
  // The handle needs more than 32 bits, and its low half is 6. With no pid it cannot be matched to
  // this process, so it stays in the list.
  auto no_pid = window(0x1'0000'0006, "Editor", "", 0);
  no_pid.pid.reset();
  auto empty_frame = window(7, "Empty", "app", kOtherPid);
  // Left equals right and top equals bottom, so the frame has no area and the window is not
  // offered.
  empty_frame.frame_bounds = platform::WindowRect{5, 5, 5, 5};
  // Only "Player" and "Editor" survive, which with the monitor makes three targets. The blank
  // title includes U+3000, the ideographic space, so the test for white space has to go beyond
  // ASCII.
  d.window_list = {
      window(1, "Player", "mpv", kOtherPid),
      window(2, "Hidden", "app", kOtherPid, /*minimised=*/true),
      window(3, " \t\u3000", "app", kOtherPid),                       // only white space
      window(4, "Mine", "tavimo", static_cast<std::uint32_t>(getpid())),  // this process
      no_title,
      no_pid,
      empty_frame,
  };
  auto targets = list_capture_targets(d);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<MonitorTarget>(targets[0]));
  EXPECT_EQ(std::get<WindowTarget>(targets[1]), (WindowTarget{"Player", "mpv", 1, kOtherPid}));
  // The id keeps the low 32 bits of the handle; an unreadable pid is 0.
  EXPECT_EQ(std::get<WindowTarget>(targets[2]), (WindowTarget{"Editor", "", 6, 0}));
}

TEST(CaptureTargets, FailedEnumerationsEmptyTheirHalf) {
  FakeDisplay d;
  // An unset list stands for a failed enumeration. It empties only its own half, so the window is
  // still offered.
  d.monitor_list.reset();
  d.window_list = {window(1, "Player", "mpv", kOtherPid)};
  EXPECT_EQ(list_capture_targets(d).size(), 1u);
  d.monitor_list = {monitor("screen", 0, 0, 1280, 720)};
  d.window_list.reset();
  EXPECT_EQ(list_capture_targets(d).size(), 1u);
  // When the list cannot be read, a target of that kind counts as gone. A camera target, checked
  // last, does not depend on the display at all.
  EXPECT_FALSE(capture_target_valid(WindowTarget{"Player", "mpv", 1, kOtherPid}, d));
  d.monitor_list.reset();
  EXPECT_FALSE(capture_target_valid(MonitorTarget{"screen", 0, 1280, 720, 0, 0}, d));
  EXPECT_TRUE(capture_target_valid(CameraTarget{}, d));
}

TEST(CaptureTargetValid, WindowStaysValidWhileListedEvenMinimised) {
  FakeDisplay d;
  d.window_list = {window(9, "Game", "game", kOtherPid)};
  auto target = list_capture_targets(d).at(0);
  // Either change, minimised or a blank title, keeps the window out of the list. For a window
  // already chosen only its disappearance matters.
  d.window_list->at(0).minimised = true;
  d.window_list->at(0).title = "   ";
  EXPECT_TRUE(list_capture_targets(d).empty());
  EXPECT_TRUE(capture_target_valid(target, d));
  d.window_list->clear();
  EXPECT_FALSE(capture_target_valid(target, d));
}

TEST(LocateMonitor, AnUnplugNeverHandsTheIndexToAnotherScreen) {
  FakeDisplay d;
  d.monitor_list = {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 2560, 1440),
                    monitor("C", 4480, 0, 1920, 1080)};
  // The target holds index 1, position 1920,0 and size 2560x1440. The checks below change the list
  // around these values.
  auto b = std::get<MonitorTarget>(list_capture_targets(d).at(1));
  EXPECT_TRUE(capture_target_valid(b, d));

  // B unplugged: index 1 now names C, which the user did not choose.
  d.monitor_list = {monitor("A", 0, 0, 1920, 1080), monitor("C", 4480, 0, 1920, 1080)};
  // C sits at x 4480 and B was at 1920, so the monitor now at index 1 does not match.
  EXPECT_FALSE(capture_target_valid(b, d));
  EXPECT_FALSE(locate_monitor(b, d));

  // B back, enumerated first: found at its new index.
  d.monitor_list = {monitor("B", 1920, 0, 2560, 1440), monitor("A", 0, 0, 1920, 1080)};
  auto found = locate_monitor(b, d);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 0u);
  EXPECT_EQ(found->name, "B");

  // Same place but another size (a mode change): not the chosen picture any more.
  d.monitor_list = {monitor("B", 1920, 0, 1920, 1080)};
  EXPECT_FALSE(capture_target_valid(b, d));
}

TEST(LocateMonitor, DeviceNameBreaksATieOfEqualGeometry) {
  FakeDisplay d;
  d.monitor_list = {monitor("X", 0, 0, 1920, 1080), monitor("Y", 0, 0, 1920, 1080)};
  // Both monitors match by position and size, and the stored index 0 would point to X. The name
  // decides for Y, and the result carries Y's real index 1.
  auto y = locate_monitor(MonitorTarget{"Y", 0, 1920, 1080, 0, 0}, d);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->name, "Y");
  EXPECT_EQ(y->index, 1u);
  // No monitor is called Z and index 7 is out of range, but the geometry still matches. With no
  // name to decide, the first match is taken, so a renamed monitor is not lost.
  auto renamed = locate_monitor(MonitorTarget{"Z", 7, 1920, 1080, 0, 0}, d);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "X");
}

TEST(RefreshRate, WholeHzOfTheLocatedMonitor) {
  FakeDisplay d;
  d.monitor_list = {monitor("A", 0, 0, 1920, 1080, 59.94), monitor("B", 1920, 0, 1920, 1080, 23.9),
                    monitor("C", 3840, 0, 1920, 1080)};
  EXPECT_EQ(monitor_refresh_hz(MonitorTarget{"A", 0, 1920, 1080, 0, 0}, d), 60u);
  // 23.9 gives no rate at all, not 24. An unset rate, a monitor that cannot be located and a
  // window target give none either.
  EXPECT_EQ(monitor_refresh_hz(MonitorTarget{"B", 1, 1920, 1080, 1920, 0}, d), std::nullopt);
  EXPECT_EQ(monitor_refresh_hz(MonitorTarget{"C", 2, 1920, 1080, 3840, 0}, d), std::nullopt);
  EXPECT_EQ(monitor_refresh_hz(MonitorTarget{"gone", 0, 640, 480, 9, 9}, d), std::nullopt);
  EXPECT_EQ(monitor_refresh_hz(WindowTarget{}, d), std::nullopt);
  // Rounding half to even would give 74 here.
  d.monitor_list->at(0).refresh_hz = 74.5;  // half away from zero
  EXPECT_EQ(monitor_refresh_hz(MonitorTarget{"A", 0, 1920, 1080, 0, 0}, d), 75u);
}

TEST(RefreshRate, MaxOverMonitors) {
  // The first two rows hold the same rates in both orders, so the result cannot depend on which
  // monitor comes first. Rates that are unset or too low are left out. 1e12 does not fit 32 bits
  // and is held at the largest value, 4294967295, since converting it directly would be undefined.
  struct Case {
    std::vector<std::optional<double>> rates;
    std::optional<std::uint32_t> max;
  } cases[] = {
      {{60.0, 143.9}, 144u},
      {{143.9, 60.0}, 144u},
      {{23.0, 12.0}, std::nullopt},
      {{std::nullopt, 75.0, 23.0}, 75u},
      {{}, std::nullopt},
      {{1e12}, 4294967295u},
  };
  for (const auto& c : cases) {
    FakeDisplay d;
    for (std::size_t i = 0; i < c.rates.size(); ++i)
      d.monitor_list->push_back(monitor("M" + std::to_string(i), static_cast<int>(i) * 100, 0, 100, 100, c.rates[i]));
    EXPECT_EQ(max_refresh_hz(d), c.max) << c.rates.size();
  }
  // A failed enumeration gives the same answer as a display with no monitors.
  FakeDisplay failed;
  failed.monitor_list.reset();
  EXPECT_EQ(max_refresh_hz(failed), std::nullopt);
}

TEST(MonitorRows, NamesAndSkippedRows) {
  auto named = monitor("DP-1", 0, 0, 2560, 1440);
  named.friendly_name = "DELL U2720Q";
  named.primary = true;
  auto blank = monitor("HDMI-1", 2560, 0, 1920, 1080);
  // A friendly name of only white space is replaced by the device name, and an unset primary flag
  // reads as false.
  blank.friendly_name = "  ";
  blank.primary.reset();
  auto no_y = monitor("DP-2", 0, 1440, 1920, 1080);
  // A row needs its position, so this monitor is dropped, unlike in list_capture_targets, where an
  // unreadable position reads as 0.
  no_y.y.reset();
  auto rows = collect_monitor_rows({named, blank, no_y});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MonitorRow{"DP-1", "DELL U2720Q", 0, 0, 2560, 1440, true}));
  EXPECT_EQ(rows[1], (MonitorRow{"HDMI-1", "HDMI-1", 2560, 0, 1920, 1080, false}));
  FakeDisplay failed;
  failed.monitor_list.reset();
  EXPECT_TRUE(monitor_rows(failed).empty());
}

TEST(WindowGeometry, SizeOfListedWindowsAndBoundsOfLiveOnes) {
  FakeDisplay d;
  auto tiny = window(3, "Tiny", "app", kOtherPid);
  // The corners coincide, which gives a frame of 0x0.
  tiny.frame_bounds = platform::WindowRect{4, 4, 4, 4};
  auto unreadable = window(4, "NoFrame", "app", kOtherPid);
  unreadable.frame_bounds.reset();
  d.window_list = {window(1, "Game", "game", kOtherPid), window(2, "Min", "app", kOtherPid, true), tiny, unreadable};
  // window_size goes by the listed targets, so a window that is filtered out has no size.
  EXPECT_EQ(window_size(1, d), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_EQ(window_size(3, d), std::nullopt);  // not listed: empty frame
  EXPECT_EQ(window_size(4, d), std::nullopt);
  EXPECT_EQ(window_size(99, d), std::nullopt);
  // Bounds give the left and top corner, then width and height, so this is a window of 800x600 at
  // 10,20.
  EXPECT_EQ(window_bounds(1, d), (WindowBounds{10, 20, 800, 600}));
  EXPECT_EQ(window_bounds(2, d), std::nullopt);  // minimised
  EXPECT_EQ(window_bounds(3, d), std::nullopt);  // 0x0
  EXPECT_EQ(window_bounds(4, d), std::nullopt);
  EXPECT_EQ(window_bounds(99, d), std::nullopt);  // destroyed
}

}  // namespace
}  // namespace tavimo::capture
