#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/input/keyhook.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "platform/display.hpp"
#include "tests/support/component.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::eventually;
using KeyCM = protocol::ControlMessage;

// A local window with the focus, and XTest keys from this other client.
class FocusedWindow {
public:
  explicit FocusedWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask);
    XMapWindow(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~FocusedWindow() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(d_, keycode, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  // Key events that reached the window within `wait`.
  int keys_seen(std::chrono::milliseconds wait) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if ((e.type == KeyPress || e.type == KeyRelease) && e.xkey.window == w_) ++n;
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    return n;
  }

private:
  Display* d_;
  Window w_ = 0;
};

class KeyHookX11 : public ::testing::Test {
protected:
  void SetUp() override { TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("Xvfb"), "Xvfb"); }
};

TEST_F(KeyHookX11, GrabbedKeysGoToTheHostOnly) {
  auto server = tavimo::testing::Xvfb::start();
  ASSERT_NE(server, nullptr);
  platform::install_x11_error_handler();
  FocusedWindow window(server->display());
  ASSERT_TRUE(window.ok());
  core::log::Capture log;
  std::optional<std::string> marker = "1";
  KeyHookOptions options;
  options.test_marker_env = [&] { return marker; };
  auto hook = start_keyhook(x11_key_source(server->display()), options);
  ASSERT_NE(hook, nullptr);
  auto [tx, rx] = core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
  hook->arm(HookArmRequest{{}, session::LoopSender(tx, session::LoopWaker{}), 7, {}, true});
  ASSERT_TRUE(eventually([&] { return !log.find("hook de teclado instalado").empty(); }));

  window.key(38, true);  // "a" from another client's XTest: marked as physical in test mode
  std::optional<session::RemoteInputBatch> batch;
  ASSERT_TRUE(eventually([&] {
    if (auto b = rx.try_recv()) batch = std::move(*b);
    return batch.has_value();
  }));
  EXPECT_EQ(batch->stream, 7u);
  EXPECT_EQ(batch->events, (std::vector<KeyCM>{KeyCM{KeyCM::KeyDown{0, 0x1E, false}}}));
  window.key(38, false);
  EXPECT_EQ(window.keys_seen(300ms), 0) << "the grab keeps keys from local windows";

  // Without the variable the same key is passed: under the grab it is counted and goes nowhere.
  while (rx.try_recv()) {
  }
  hook->arm(std::nullopt);
  marker.reset();
  log.clear();
  hook->arm(HookArmRequest{{}, session::LoopSender(tx, session::LoopWaker{}), 8, {}, true});
  ASSERT_TRUE(eventually([&] { return !log.find("hook de teclado instalado").empty(); }));
  window.key(38, true);
  window.key(38, false);
  EXPECT_TRUE(eventually([&] { return keyhook_counters().injected_passed.load() == 2; }));
  EXPECT_EQ(window.keys_seen(300ms), 0);
  EXPECT_FALSE(rx.try_recv().has_value());
  hook.reset();  // ungrabs before the server goes
}

}  // namespace
}  // namespace tavimo::input
