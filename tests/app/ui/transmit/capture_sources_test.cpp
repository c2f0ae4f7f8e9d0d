// Refreshing the capture sources: re-listing, the UI cadence, one camera scan at a time, the re-pick,
// and an App that ends while a scan still runs.
#include "app/ui/transmit/capture_sources.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/capture/capture_target.hpp"
#include "app/ui/app.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;

std::vector<session::CaptureTarget> source_targets() {
  return {session::MonitorTarget{"DP-1", 0, 1920, 1080, 0, 0}, session::MonitorTarget{"HDMI-1", 1, 1280, 720, 1920, 0},
          session::WindowTarget{"Notas", "editor", 7, 70}, session::WindowTarget{"Sem dono", "", 8, 0}};
}

session::CameraDevice source_camera(std::string path) {
  session::CameraDevice d;
  d.path = std::move(path);
  d.name = "Cam " + d.path;
  d.mode = {1280, 720, 30, true};
  d.modes = {d.mode};
  return d;
}

// A camera listing that waits until the test lets it go.
struct ScanGate {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false, done = false;
  int calls = 0;
  std::vector<session::CameraDevice> cameras{source_camera("/dev/video0")};

  std::vector<session::CameraDevice> list() {
    std::unique_lock lock(m);
    ++calls;
    started = true;
    cv.notify_all();
    cv.wait(lock, [this] { return release; });
    done = true;
    return cameras;
  }
  void open() {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  void wait_started() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return started; });
  }
};

CaptureSourceLister source_lister(ScanGate* gate, std::optional<std::uint32_t> hz = 60) {
  CaptureSourceLister l;
  l.list_targets = [] { return source_targets(); };
  l.max_refresh_hz = [hz] { return hz; };
  if (gate) l.list_cameras = [gate] { return gate->list(); };
  return l;
}

TEST(SourcePageRefresh, PicksTheStoredLabelElseTheFirstMonitor) {
  test::TestApp t;
  refresh_capture_sources(t.app(), source_lister(nullptr));
  ASSERT_EQ(t->capture_targets.size(), 4u);
  EXPECT_EQ(t->chosen_target, source_targets()[0]);
  EXPECT_EQ(t->chosen_source_kind, 0);
  t->user_settings.source_label = capture::capture_target_label(source_targets()[2]);
  refresh_capture_sources(t.app(), source_lister(nullptr));
  EXPECT_EQ(t->chosen_target, source_targets()[2]);
  EXPECT_EQ(t->chosen_source_kind, 1);
  t->user_settings.source_label = "uma janela que fechou";
  refresh_capture_sources(t.app(), source_lister(nullptr));
  EXPECT_EQ(t->chosen_target, source_targets()[0]);
  // A window without an application name is labelled by its title alone.
  EXPECT_EQ(capture::capture_target_label(source_targets()[3]), "Sem dono");
}

TEST(SourcePageRefresh, CadenceFromTheFastestMonitor) {
  const std::pair<std::optional<std::uint32_t>, std::int64_t> cases[] = {
      {144, 1'000'000'000 / 144}, {1200, 16'666'666}, {std::nullopt, 16'666'666}, {24, 1'000'000'000 / 24}};
  for (const auto& [hz, ns] : cases) {
    test::TestApp t;
    refresh_capture_sources(t.app(), source_lister(nullptr, hz));
    EXPECT_NEAR(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t->ui_cadence).count()),
                static_cast<double>(ns), 1000.0)
        << (hz ? *hz : 0);
  }
}

TEST(SourcePageRefresh, OneScanAtATimeAndItsListArrivesWithoutAPick) {
  ScanGate gate;
  test::TestApp t;
  refresh_capture_sources(t.app(), source_lister(&gate));
  gate.wait_started();
  ASSERT_TRUE(t->camera_scan);
  refresh_capture_sources(t.app(), source_lister(&gate));  // monitors again, no second scan
  gate.open();
  t->camera_scan_thread.join();
  EXPECT_EQ(gate.calls, 1);
  t.frame();  // the frame takes the scan's result
  EXPECT_FALSE(t->camera_scan);
  ASSERT_EQ(t->capture_targets.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<session::CameraTarget>(t->capture_targets[4]));
  EXPECT_EQ(t->chosen_target, source_targets()[0]);  // the cameras are offered, not picked
  // A refresh keeps the listed cameras behind the re-listed monitors and windows.
  gate.cameras.clear();
  refresh_capture_sources(t.app(), source_lister(nullptr));
  ASSERT_EQ(t->capture_targets.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<session::CameraTarget>(t->capture_targets[4]));
}

TEST(SourcePageRefresh, TheAppsEndWaitsForARunningScan) {
  ScanGate gate;
  auto t = std::make_unique<test::TestApp>();
  refresh_capture_sources(t->app(), source_lister(&gate));
  gate.wait_started();
  EXPECT_TRUE(t->app().camera_scan_thread.joinable());  // kept, not detached
  // The listing is let go while the App ends; the end must wait for it.
  std::thread releaser([&] {
    gate.open();
  });
  t.reset();
  {
    std::lock_guard lock(gate.m);
    EXPECT_TRUE(gate.done);
  }
  releaser.join();
}

}  // namespace
