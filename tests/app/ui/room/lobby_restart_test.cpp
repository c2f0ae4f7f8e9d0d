// "Reiniciar agora": the click asks for a restart through the ordinary exit; the restart closes the
// single-instance listener before the new copy starts, so that copy becomes the primary one.
#include "app/restart.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/notifications.hpp"
#include "app/single_instance.hpp"
#include "app/ui/app.hpp"
#include "platform/spawn.hpp"
#include "app/ui/room/lobby.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "core/env.hpp"
#include "tests/app/ui/support/test_app.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tavimo;

// The paths reach the child through the environment, because its command line holds only test
// runner options.
constexpr const char* kRestartChildSocket = "TAVIMO_RESTART_CHILD_SOCKET";
constexpr const char* kRestartChildOut = "TAVIMO_RESTART_CHILD_OUT";

// A listener stand-in that runs until stopped, without polling.
core::WorkerThread waiting_listener(std::atomic<bool>& ended) {
  return core::WorkerThread("restart-test", [&ended](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a stop request is the only way out of this wait, and
    // spurious wake-ups go back to sleep.
    cv.wait(lock, stop, [] { return false; });
    // Set after the wait, so true means the thread's work has come to its end and not merely that
    // a stop was requested. The flag is held by reference and must outlive the thread.
    ended = true;
  });
}

TEST(LobbyRestart, RestartNowRequestsARestartAndClosesTheWindow) {
  // The request is shared by the whole process, so it is cleared here and again at the end to keep
  // other tests from seeing it.
  app::clear_restart_request();
  test::TestApp t;
  // The restart button is offered once an update is installed, so this state has to be published
  // before the first frame.
  t.publish_update(update::status::Installed{"2.1.0", "/opt/x"});
  auto draw = [](app::App& a, ui::UiContext& ctx) {
    ui::PanelScope panel(ctx, "restart-test", ctx.screen_rect());
    ui::room::lobby_card(a, ctx, 400);
  };
  t.frame(draw);
  ASSERT_TRUE(t.runner().click("Reiniciar agora", ui::AccessRole::Button));
  bool closed = false;
  // The close command may come in any frame after the click, so the result is gathered over all
  // three.
  for (int i = 0; i < 3; ++i)
    for (const auto& c : t.frame(draw).commands) closed = closed || std::holds_alternative<ui::viewport::Close>(c);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(t->quitting);
  EXPECT_TRUE(app::restart_requested());
  app::clear_restart_request();
}

TEST(LobbyRestart, TheSpawnerRunsOnlyAfterTheListenerClosed) {
  test::TestApp t;  // for its log capture
  std::atomic<bool> ended{false};
  core::WorkerThread listener = waiting_listener(ended);
  bool ended_at_spawn = false;
  std::vector<std::filesystem::path> started;
  EXPECT_TRUE(app::restart_program(listener, std::filesystem::path("/opt/tavimo/tavimo-app"),
                                   [&](const std::filesystem::path& p) -> std::expected<int, std::string> {
                                     // Sampled inside the spawner, since a check after
                                     // restart_program returns could not tell whether the listener
                                     // closed before or after the start.
                                     ended_at_spawn = ended && !listener.joinable();
                                     started.push_back(p);
                                     // A made-up process id is enough to count as a successful
                                     // start; no process is created.
                                     return 42;
                                   }));
  EXPECT_TRUE(ended_at_spawn);
  EXPECT_EQ(started, std::vector<std::filesystem::path>{"/opt/tavimo/tavimo-app"});

  // Failures are logged with their error and report no start.
  core::WorkerThread none;
  // The target is already an error here, so the spawner must not be reached at all.
  EXPECT_FALSE(app::restart_program(none, std::unexpected(std::string("sem /proc")), [&](const auto&) {
    ADD_FAILURE() << "no target, no start";
    return std::expected<int, std::string>(1);
  }));
  EXPECT_FALSE(app::restart_program(none, std::filesystem::path("/x"), [](const auto&) {
    return std::expected<int, std::string>(std::unexpected(std::string("No such file or directory")));
  }));
  const auto logged = t.log().find("reinício");
  // The first line belongs to the successful restart above, which is why the errors are looked up
  // at 1 and 2.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(*logged[1].field("err"), "sem /proc");
  EXPECT_EQ(*logged[2].field("err"), "No such file or directory");
}

TEST(LobbyRestart, SpawnProgramReportsAMissingProgram) {
  EXPECT_FALSE(platform::spawn_in_session("/nonexistent/tavimo-app"));
}

// Starts this test program as the "new copy": it acquires the instance on `socket` and reports.
std::string run_restart_child(const std::filesystem::path& socket, const std::filesystem::path& out,
                              core::WorkerThread& listener, bool close_first) {
  ::setenv(kRestartChildSocket, socket.c_str(), 1);
  ::setenv(kRestartChildOut, out.c_str(), 1);
  // The child is this same test binary, so the new copy runs the real acquisition code in a
  // separate process.
  auto self = app::running_executable();
  EXPECT_TRUE(self) << self.error();
  int pid = -1;
  // Keeps the process id, because restart_program reports only whether the start worked and the
  // child must be waited for later.
  auto spawn = [&](const std::filesystem::path& p) {
    // The filter selects the child test alone, and the second option is needed because its suite
    // name starts with DISABLED_.
    auto r = platform::spawn_in_session(p, {"--gtest_filter=DISABLED_LobbyRestartChild.*", "--gtest_also_run_disabled_tests"});
    if (r) pid = *r;
    return r;
  };
  if (close_first) {
    EXPECT_TRUE(app::restart_program(listener, *self, spawn));
  } else {
    // Starts the child without touching the listener, so this copy still owns the socket.
    EXPECT_TRUE(spawn(*self));
  }
  ::unsetenv(kRestartChildSocket);
  ::unsetenv(kRestartChildOut);
  // Stops here because waitpid with -1 or 0 would wait for some other child instead of this one.
  if (pid <= 0) return "not started";
  int status = 0;
  // The report is read only after the child has exited, so the file is complete by then.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return tavimo::testing::slurp(out);
}

TEST(LobbyRestart, TheNewCopyBecomesPrimaryOnlyOnceTheListenerClosed) {
  test::TempDir dir;
  const auto socket = dir.path() / "instance.sock";
  auto first = app::acquire_single_instance(std::nullopt, std::make_shared<app::LinkInbox>(), socket);
  ASSERT_TRUE(first) << first.error();
  // The pointer refers into first, which therefore has to stay alive through both child runs.
  auto* primary = std::get_if<app::Primary>(&*first);
  ASSERT_NE(primary, nullptr);
  // While this copy listens, a new one hands over; after the restart's close it takes the socket.
  EXPECT_EQ(run_restart_child(socket, dir.path() / "a.txt", primary->listener, false), "handed-over");
  // This run stops the listener for good, so it must come after the one that expects a hand-over.
  EXPECT_EQ(run_restart_child(socket, dir.path() / "b.txt", primary->listener, true), "primary");
}

// Only run as the child above (disabled in ordinary runs).
TEST(DISABLED_LobbyRestartChild, AcquireAndReport) {
  const auto socket = core::env_value(kRestartChildSocket);
  const auto out = core::env_value(kRestartChildOut);
  // Without both variables there is no socket to try and nowhere to report, so running this by
  // hand fails here.
  ASSERT_TRUE(socket && out);
  auto r = app::acquire_single_instance(std::nullopt, std::make_shared<app::LinkInbox>(), *socket);
  std::string result = !r                                        ? "error: " + r.error()
                       : std::holds_alternative<app::Primary>(*r) ? "primary"
                       : std::holds_alternative<app::HandedOver>(*r) ? "handed-over"
                                                                     : "not-delivered";
  // The temporary stream closes at the end of this statement, which writes the result out before
  // the process ends.
  std::ofstream(*out) << result;
}

}  // namespace
