/*
 * Drives start_driver_installer with a fake elevated launcher and checks the status it publishes,
 * its log entries and its repaint requests. The launched process is a shared block: the watcher
 * waits on it through FakeProcess while the test ends it through FakeLauncher. The 30-minute limit
 * runs on a manual clock, and real time only bounds the waits for the watcher's thread. The last
 * test covers the counting of timer-resolution requests.
 */
#include "app/driver_installer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/timer_resolution.hpp"
#include "core/log.hpp"
#include "platform/elevated_launch.hpp"

using namespace tavimo;
using namespace std::chrono_literals;

namespace {

// A launched installer that ends when the test says so.
struct FakeProcess : platform::LaunchedProcess {
  // Owned jointly by the launcher and the process it hands out, so the test can still reach it
  // after the watcher has destroyed its process. The mutex guards the two flags and the code.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;
    bool waiting = false;
    std::optional<std::uint32_t> code;
  };
  std::shared_ptr<Shared> shared;

  // Returns true once the test has ended the process and false once the manual clock reaches the
  // deadline. The exit flag is tested first, so an exit seen at the deadline still counts as an
  // exit.
  bool wait_until(const core::Clock& clock, core::Instant deadline) override {
    std::unique_lock lock(shared->m);
    // Tells wait_until_watched that the watcher has arrived. Its deadline is already fixed by
    // then, so the test may advance the clock without shifting it.
    shared->waiting = true;
    shared->cv.notify_all();
    while (!shared->exited) {
      if (clock.now() >= deadline) return false;
      // Nothing signals the condition variable when the manual clock advances, so the wait wakes
      // every millisecond to compare the deadline again.
      shared->cv.wait_for(lock, 1ms);
    }
    return true;
  }
  std::optional<std::uint32_t> exit_code() override {
    std::lock_guard lock(shared->m);
    return shared->code;
  }
};

struct FakeLauncher : platform::ElevatedLauncher {
  std::optional<platform::LaunchFailure> failure;
  int launches = 0;
  std::filesystem::path program;
  std::string parameters;
  // A block that has exited stays exited, so a test that launches a second time must put a fresh
  // one here first.
  std::shared_ptr<FakeProcess::Shared> process = std::make_shared<FakeProcess::Shared>();

  std::expected<std::unique_ptr<platform::LaunchedProcess>, platform::LaunchFailure> launch(
      const std::filesystem::path& p, const std::string& params) override {
    // Counted before the failure is looked at, so a refused launch also adds one; the failure
    // table relies on this.
    ++launches;
    program = p;
    parameters = params;
    if (failure) return std::unexpected(*failure);
    auto proc = std::make_unique<FakeProcess>();
    proc->shared = process;
    return proc;
  }

  void exit_with(std::optional<std::uint32_t> code) {
    std::lock_guard lock(process->m);
    // The flag and the code change under one lock, so a watcher that sees the exit also finds its
    // code.
    process->exited = true;
    process->code = code;
    process->cv.notify_all();
  }
  bool wait_until_watched() {
    std::unique_lock lock(process->m);
    return process->cv.wait_for(lock, 10s, [&] { return process->waiting; });
  }
};

struct InstallerFixture : ::testing::Test {
  app::SharedDriverStatus status = std::make_shared<core::LatestCell<app::DriverSetupStatus>>();
  FakeLauncher launcher;
  core::ManualClock clock;
  // Atomic because the watcher's thread raises it while the test's thread reads it.
  std::atomic<int> repaints{0};
  bool present_after = false;

  // The probe reads present_after when it is called, not when the job is built. Set the flag
  // before start(), since it is a plain bool that the watcher's thread may read.
  app::DriverInstallerJob job() {
    return {"/opt/tavimo/drivers/setup.exe", "--install-surround-driver", [this] { return present_after; },
            "surround-driver-setup", "dispositivo de áudio virtual"};
  }
  void start(app::DriverInstallerJob j) {
    app::start_driver_installer(status, std::move(j), [this] { ++repaints; }, launcher, clock);
  }
  // Waits (bounded, real time) for the watcher to publish something other than Running and then to ask
  // for its repaint, the last thing it does with this fixture.
  app::DriverSetupStatus outcome() {
    // One deadline covers both loops, so the whole call is bounded by about 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    app::DriverSetupStatus value;
    while (true) {
      auto [v, version] = status->snapshot();
      value = v;
      // The version belongs to the snapshot just read. When the wait reports nothing newer, the
      // loop ends with Running still in value and the caller's comparison fails.
      if (!std::holds_alternative<app::DriverRunning>(value) || !status->wait_newer(version, deadline)) break;
    }
    while (repaints <= seen_repaints && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    seen_repaints = repaints;
    return value;
  }
  // Kept between calls, so a second outcome() waits for a further repaint instead of accepting the
  // one from the first run.
  int seen_repaints = 0;
};

}  // namespace

TEST_F(InstallerFixture, DoubleClickStartsOneInstallerAndTheProbeDecides) {
  core::log::Capture logs;
  start(job());
  start(job());
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_EQ(launcher.parameters, "--install-surround-driver");
  EXPECT_TRUE(std::holds_alternative<app::DriverRunning>(status->get()));
  ASSERT_TRUE(launcher.wait_until_watched());
  // Exit code 0 still ends as not installed, because the probe answers false.
  launcher.exit_with(0);
  auto done = outcome();
  EXPECT_EQ(done, app::DriverSetupStatus(app::DriverDone{false, 0}));
  EXPECT_EQ(app::driver_status_debug(done), "Done { installed: false, exit_code: 0 }");
  EXPECT_EQ(repaints, 1);
  auto closed = logs.find("instalador do driver fechou");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(*closed[0].field("next"), "Done { installed: false, exit_code: 0 }");
  EXPECT_EQ(*closed[0].field("driver"), "dispositivo de áudio virtual");

  // A later request starts again from Done.
  launcher.process = std::make_shared<FakeProcess::Shared>();
  present_after = true;
  start(job());
  ASSERT_TRUE(launcher.wait_until_watched());
  // The reverse of the first run: no exit code at all, yet installed, because the probe now
  // answers true.
  launcher.exit_with(std::nullopt);
  EXPECT_EQ(outcome(), app::DriverSetupStatus(app::DriverDone{true, std::nullopt}));
  EXPECT_EQ(launcher.launches, 2);
}

TEST_F(InstallerFixture, GivesUpWatchingAfter30Minutes) {
  start(job());
  ASSERT_TRUE(launcher.wait_until_watched());
  clock.advance(29min);
  EXPECT_TRUE(std::holds_alternative<app::DriverRunning>(status->get()));
  // 29 + 1 lands exactly on the limit, which already counts as expired.
  clock.advance(1min);
  EXPECT_EQ(outcome(), app::DriverSetupStatus(app::DriverFailed{"O instalador do driver não terminou em 30 minutos."}));
}

TEST_F(InstallerFixture, FailuresBeforeAnyWatcher) {
  using Kind = platform::LaunchFailure::Kind;
  struct Case {
    std::optional<platform::LaunchFailure> failure;
    // False clears the installer path, and the request must then fail without reaching the
    // launcher.
    bool has_installer;
    const char* text;
  } cases[] = {
      {std::nullopt, false,
       "O instalador do driver não veio com este app. Reinstale com o instalador completo do site."},
      {platform::LaunchFailure{Kind::Cancelled, ""}, true, "Instalação cancelada no pedido de permissão do Windows."},
      {platform::LaunchFailure{Kind::Failed, "Acesso negado."}, true,
       "Não foi possível abrir o instalador do driver: Acesso negado."},
      {platform::LaunchFailure{Kind::NoProcess, ""}, true,
       "Não foi possível abrir o instalador do driver: o Windows não devolveu o processo."},
  };
  for (const auto& c : cases) {
    core::log::Capture logs;
    status->store(app::DriverIdle{});
    launcher.failure = c.failure;
    auto j = job();
    if (!c.has_installer) j.installer.reset();
    int before = launcher.launches;
    start(std::move(j));
    EXPECT_EQ(status->get(), app::DriverSetupStatus(app::DriverFailed{c.text}));
    EXPECT_EQ(launcher.launches, before + (c.has_installer ? 1 : 0));
    auto warn = logs.find("instalador do driver");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("failure"), c.text);
  }
  // One repaint for each of the four rows, read without waiting since no watcher was started.
  EXPECT_EQ(repaints, 4);
}

TEST(DriverInstaller, ThisPlatformCannotElevate) {
  auto status = std::make_shared<core::LatestCell<app::DriverSetupStatus>>();
  // Leaves out the launcher and the clock so that the defaults apply, and passes a null repaint
  // callback. The probe would answer true, but the failed launch settles the status.
  app::start_driver_installer(status, {"/bin/true", "", [] { return true; }, "pad-driver-setup", "driver de controle"},
                              nullptr);
  EXPECT_EQ(app::driver_status_debug(status->get()),
            std::string("Failed(\"Não foi possível abrir o instalador do driver: ") + platform::kNoElevation + "\")");
}

TEST(TimerResolution, RequestsStayBalanced) {
  // The count may already be above zero here, so the test compares with its starting value.
  auto base = app::outstanding_timer_requests();
  EXPECT_TRUE(app::raise_timer_resolution());
  EXPECT_TRUE(app::raise_timer_resolution());
  EXPECT_EQ(app::outstanding_timer_requests(), base + 2);
  app::release_timer_resolution();
  app::release_timer_resolution();
  EXPECT_EQ(app::outstanding_timer_requests(), base);
  // Tried only from zero; otherwise the extra release would take away a request that something
  // else still holds.
  if (base == 0) {
    app::release_timer_resolution();
    EXPECT_EQ(app::outstanding_timer_requests(), 0u) << "an unmatched release never goes below zero";
  }
}
