// The real program's window run on a private Xvfb: the test screenshot switch writes the surface and the
// run ends as a close does (exit 0, settings saved).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings/storage.hpp"
#include "media/png_reader.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo {
namespace {

// What a run left behind. The shot stays empty when the program wrote no file or one that does not
// decode, so tests check it before reading pixels.
struct WindowRunResult {
  int status = -1;
  std::string out;
  std::optional<media::RgbaIcon> shot;
};

// Runs the program with a private HOME and XDG folders and the screenshot switch.
WindowRunResult run_with_screenshot(const testing::Xvfb& server, const test::TempDir& home) {
  // One temporary folder serves as HOME and as the root of the XDG folders, so the run neither
  // reads nor changes the settings of whoever runs the tests.
  std::string h = home.path().string();
  std::string shot = h + "/shot.png";
  auto [status, out] = testing::run_program_output(
      TAVIMO_APP_BINARY, {},
      {"DISPLAY=" + server.display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h, "XDG_DATA_HOME=" + h + "/data",
       "XDG_CONFIG_HOME=" + h + "/config", "NO_COLOR=1", "PATH=/usr/bin:/bin", "TAVIMO_TEST_SCREENSHOT=" + shot});
  WindowRunResult r{status, out, std::nullopt};
  // The file is read after the program's output and status are in. A missing file simply yields no
  // bytes.
  std::ifstream in(shot, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (auto icon = media::decode_icon_png(bytes)) r.shot = std::move(*icon);
  return r;
}

std::array<int, 3> pixel(const media::RgbaIcon& img, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, 4 bytes a pixel: in a 1280 wide image, (640, 360)
  // starts at (360 * 1280 + 640) * 4 = 1845760. The caller must keep x and y inside the image.
  // Alpha is left out.
  const std::uint8_t* p = img.rgba.data() + (std::size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Allows a difference of 2 per channel, so 0x10 (16) accepts 14 to 18.
void expect_colour(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2) << "channel " << i;
}

TEST(WindowRun, ScreenshotOfTheCentralPanelInBothThemesThenSavedAndExit0) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1920x1080x24");
  ASSERT_NE(server, nullptr);
  // No theme means that no settings are written beforehand and the program has to choose its own;
  // the stored result is then expected to be Dark.
  struct Case {
    std::optional<settings::ThemeMode> theme;
    std::array<int, 3> central;
  } cases[] = {{std::nullopt, {0x10, 0x12, 0x14}}, {settings::ThemeMode::Light, {0xF3, 0xF4, 0xF6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme ? "light" : "default");
    // A new home for each case, so the settings saved by the first run cannot reach the second.
    test::TempDir home;
    auto folder = home.path() / "config" / "tavimo-app";
    if (c.theme) {
      // Seeds the settings where the program will look, below its XDG_CONFIG_HOME. The flush has
      // to succeed before the program starts, or the run would test the default theme instead.
      std::filesystem::create_directories(folder);
      settings::Settings s;
      s.theme = *c.theme;
      auto storage = settings::FrameworkStorage::open(folder);
      storage.set(settings::kSettingsKey, *settings::write_settings_text(s));
      ASSERT_TRUE(storage.flush());
    }
    auto r = run_with_screenshot(*server, home);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.shot.has_value()) << r.out;
    // The shot has the size of the window's surface, not of the 1920x1080 screen.
    EXPECT_EQ(r.shot->width, 1280u);
    EXPECT_EQ(r.shot->height, 720u);
    // The central area's background right of the landing page's hero panel, away from its texts and toasts.
    for (auto [x, y] : {std::pair{640u, 360u}, std::pair{900u, 500u}, std::pair{1260u, 700u}})
      expect_colour(pixel(*r.shot, x, y), c.central);
    // In the default case nothing created this folder beforehand, so its presence shows that the
    // run itself saved.
    ASSERT_TRUE(std::filesystem::exists(folder / "app.ron"));
    auto stored = settings::preload_settings(folder, settings::real_file_system());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->theme, c.theme.value_or(settings::ThemeMode::Dark));
    EXPECT_EQ(stored->device_id.size(), 32u) << "the settings the App made were saved";
  }
}

// The top-level window whose WM_CLASS is "tavimo-app", or 0.
Window find_app_window(Display* display) {
  // Looks at direct children of the root only; a window manager that reparents windows would put
  // the app's window a level deeper. A failed query gives 0 as well, which the caller's polling
  // treats as not there yet.
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint)) {
      if (hint.res_class && std::string(hint.res_class) == "tavimo-app") found = children[i];
      // Xlib allocates both strings and the children array, and the caller frees them. The loop
      // ends through its condition, not a return, so a match still reaches the XFree below.
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// With the stand-in tray a close cannot hide the window: the window manager's close ends the run.
TEST(WindowRun, CloseFromTheWindowManagerEndsTheRunWithoutTray) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1920x1080x24");
  ASSERT_NE(server, nullptr);
  test::TempDir home;
  std::string h = home.path().string();
  std::vector<std::string> env{"DISPLAY=" + server->display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h,
                               "XDG_DATA_HOME=" + h + "/data", "XDG_CONFIG_HOME=" + h + "/config", "NO_COLOR=1",
                               "PATH=/usr/bin:/bin"};
  // The environment is built from nothing, so what the child still needs is passed on by hand: the
  // tester's own cache folder, which the private HOME would hide, and the sanitizer options when
  // set.
  if (const char* home_dir = std::getenv("HOME")) env.push_back(std::string("XDG_CACHE_HOME=") + home_dir + "/.cache");
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // These pointers lead into the strings of env, which must not change until the spawn is done.
  // The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TAVIMO_APP_BINARY;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns an error number directly, 0 for success, and takes argv[0] as a path
  // without searching PATH.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  Display* display = XOpenDisplay(server->display().c_str());
  ASSERT_NE(display, nullptr);
  Window window = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!window && std::chrono::steady_clock::now() < deadline) {
    window = find_app_window(display);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(window, 0u) << "the window did not appear";
  // Let the first frames run (the window shows itself), then ask it to close as a window manager would.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  XEvent e{};
  // A close request is a WM_PROTOCOLS message in 32-bit format, with WM_DELETE_WINDOW first and a
  // timestamp second. With an empty event mask the server delivers it to the client that created
  // the window.
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &e);
  XFlush(display);
  XCloseDisplay(display);

  int status = -1;
  bool ended = false;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG the call returns 0 while the program runs and its pid once it has ended; status
    // means something only in the second case.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Kills and reaps a run that hangs before the assertion below can leave the test, so no process
  // stays behind using the server and the temporary home.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the close did not end the run";
  // A death by signal fails here; the exit code can be read only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "tavimo-app" / "app.ron"));
}

}  // namespace
}  // namespace tavimo
