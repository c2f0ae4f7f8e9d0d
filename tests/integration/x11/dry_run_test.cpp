#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo {
namespace {

// Runs the program with only the given environment and returns its standard output and exit status.
std::pair<int, std::string> run_app(std::vector<std::string> args, std::vector<std::string> env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  std::vector<std::string> argv_text{TAVIMO_APP_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizers' settings (leak suppressions) pass through, and GStreamer's registry cache, which a
  // fresh HOME would rebuild for seconds.
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
    env.push_back(std::string("XDG_CACHE_HOME=") + cache);
  } else if (const char* home = std::getenv("HOME")) {
    env.push_back(std::string("XDG_CACHE_HOME=") + home + "/.cache");
  }
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(X11DryRun, ReportListsTheXvfbMonitor) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1024x768x24");
  ASSERT_NE(server, nullptr);
  test::TempDir home;
  std::string h = home.path().string();
  auto [status, out] = run_app({"--dry-run"}, {"DISPLAY=" + server->display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h,
                                               "XDG_DATA_HOME=" + h + "/data", "XDG_CONFIG_HOME=" + h + "/config",
                                               "NO_COLOR=1", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("fontes:\n  1: screen (1024x768)\nelementos obrigatórios:\n", 0), 0u) << out;
  EXPECT_NE(out.find("telas:\n  screen (0, 0): SDR · 8 bits\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("telas: (nenhuma)"), std::string::npos);
}

}  // namespace
}  // namespace tavimo
