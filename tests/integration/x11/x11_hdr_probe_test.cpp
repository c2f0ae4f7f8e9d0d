// "--probe-hdr" against a private Xvfb while the test draws on it: the BGRA8 frame is acquired, described
// and written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_process.hpp"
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
  return testing::run_program_output(TAVIMO_APP_BINARY, std::move(args), {"DISPLAY=" + display});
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
