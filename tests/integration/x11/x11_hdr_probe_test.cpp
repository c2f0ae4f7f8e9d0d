// "--probe-hdr" against a private Xvfb while the test draws on it: the BGRA8 frame is acquired, described
// and written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/component.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros clash with names in the headers above (and, batched, in later files: this file
// sorts after the X11 test files that include none).
#include <X11/Xlib.h>

namespace tavimo::app {
namespace {

// Runs the program on `display` and returns its exit status and standard output.
std::pair<int, std::string> run_probe_program(std::vector<std::string> args, const std::string& display) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  std::vector<std::string> argv_text{TAVIMO_APP_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"DISPLAY=" + display};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("XDG_CACHE_HOME=") + home + "/.cache");
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "XDG_CACHE_HOME"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

TEST(X11HdrProbe, ProbesTheScreenWhileSomethingDraws) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("640x360x24");
  ASSERT_NE(server, nullptr);
  test::TempDir dir;

  std::atomic<bool> done{false};
  std::thread painter([&] {
    Display* d = XOpenDisplay(server->display().c_str());
    if (!d) return;
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    for (unsigned long i = 0; !done; ++i) {
      XSetForeground(d, gc, 0x204080 + (i % 16));
      XFillRectangle(d, DefaultRootWindow(d), gc, 300, 160, 40, 40);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  auto [status, out] = run_probe_program({"--probe-hdr", "0", "0", dir.path().string()}, server->display());
  done = true;
  painter.join();

  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("telas:\n  screen (0, 0): SDR · 8 bits\n"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor sondado: (0, 0) screen · SDR · 8 bits\n"), std::string::npos) << out;
  EXPECT_NE(out.find("formato da duplicação: B8G8R8A8_UNORM (BGRA8) (640×360, DesktopImageInSystemMemory=true)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("quadro adquirido após"), std::string::npos) << out;
  EXPECT_NE(out.find("BGRA8: máx B,G,R,A = ["), std::string::npos) << out;
  // The centre (320, 180) lies in the painted square.
  EXPECT_NE(out.find(" G=64 R=32 A="), std::string::npos) << out;
  EXPECT_EQ(out.find("ERRO"), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "desktop-bgra8.raw"), 640u * 360 * 4);
  EXPECT_EQ(testing::slurp(dir.path() / "desktop-bgra8.txt"),
            "formato=B8G8R8A8_UNORM (BGRA8) largura=640 altura=360 bytes_por_pixel=4 ordem=linhas sem padding\n");
}

}  // namespace
}  // namespace tavimo::app
