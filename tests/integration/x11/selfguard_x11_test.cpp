/*
 * Runs the cursor reader and the self-guard's test window against a private Xvfb, with a second X
 * connection acting as another program. The cursor test moves the pointer through that connection
 * and drains the reader's channel until the expected position and cursor image arrive. The guard
 * test runs the window loop on its own thread and compares a click injected by the app's backend
 * with one sent through the other connection. Results come from outside the test's thread, so they
 * are polled for with eventually, and both the reader and the window loop have to stop before the
 * server goes away.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/input/cursor_reader.hpp"
#include "app/input/selfguard.hpp"
#include "core/queue.hpp"
#include "platform/display.hpp"
#include "platform/x11_cursor.hpp"
#include "platform/x11_injection.hpp"
#include "platform/x11_test_window.hpp"
#include "tests/support/component.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::input {
// Named before Xlib comes in: X.h defines CursorShape.
using CursorPosMessage = protocol::ControlMessage::CursorPos;
using CursorShapeMessage = protocol::ControlMessage::CursorShape;
}  // namespace tavimo::input

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::eventually;

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes the whole image, not just its header, so a size is returned only when the pixel data is
// readable too. The format has to be set before PNG_IMAGE_SIZE, which works from it: RGBA takes 4
// bytes a pixel, so a 2x3 image needs 24.
std::optional<DecodedPng> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) return std::nullopt;
  return DecodedPng{image.width, image.height};
}

// Another client on the server: it moves the pointer and clicks through XTest itself.
class OtherClient {
public:
  explicit OtherClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~OtherClient() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  void move(int x, int y) {
    // Coordinates are absolute on the screen. The last argument of the XTest calls is a delay, and
    // CurrentTime is 0, so the event happens at once. XSync then waits until the server has
    // processed it; without that it could sit in Xlib's output buffer.
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XSync(d_, False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
    XSync(d_, False);
  }
  // The top-level window with our process id, and its geometry.
  std::optional<std::array<int, 4>> own_window_geometry() {
    for (std::uint64_t w : platform::own_viewable_windows(d_)) {
      Window root = 0;
      int x = 0, y = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      // A window can close between the listing and this question; a failed answer moves on to the
      // next candidate.
      if (!XGetGeometry(d_, w, &root, &x, &y, &width, &height, &border, &depth)) continue;
      // A top-level window: its position is on the root, at the outer corner of its border.
      return std::array<int, 4>{x, y, x + static_cast<int>(width + 2 * border), y + static_cast<int>(height + 2 * border)};
    }
    return std::nullopt;
  }

private:
  Display* d_;
};

class CursorReaderX11 : public ::testing::Test {
protected:
  void SetUp() override { TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("Xvfb"), "Xvfb"); }
};

TEST_F(CursorReaderX11, ReportsTheRootCursorAndTheCorners) {
  auto server = tavimo::testing::Xvfb::start("1280x720x24");
  ASSERT_NE(server, nullptr);
  platform::install_x11_error_handler();
  OtherClient other(server->display());
  ASSERT_NE(other.get(), nullptr);
  // Puts the pointer at a known place before the reader starts, so the first position it reports
  // can be predicted.
  other.move(0, 0);
  auto [tx, rx] = core::make_channel<session::CursorUpdate>(session::kCursorQueue);
  auto reader = start_cursor_reader(session::MonitorTarget{"screen", 0, 1280, 720, 0, 0},
                                    session::LoopSender(std::move(tx), session::LoopWaker{}),
                                    platform::make_x11_cursor_source(server->display()), {});
  ASSERT_TRUE(reader) << reader.error();

  std::vector<CursorPosMessage> positions;
  std::optional<CursorShapeMessage> shape;
  // Empties the channel without blocking: positions pile up in order, while a newer shape replaces
  // the older one.
  auto take = [&] {
    while (auto m = rx.try_recv()) {
      if (auto* p = std::get_if<CursorPosMessage>(&m->body)) positions.push_back(*p);
      if (auto* s = std::get_if<CursorShapeMessage>(&m->body)) shape = *s;
    }
  };
  // Compares the newest position only, so intermediate reports on the way to the wanted one do no
  // harm.
  auto saw = [&](CursorPosMessage want) {
    return eventually([&] {
      take();
      return !positions.empty() && positions.back() == want;
    });
  };
  EXPECT_TRUE(saw({0, 0, true, true}));
  ASSERT_TRUE(eventually([&] {
    take();
    return shape.has_value();
  }));
  EXPECT_EQ(shape->serial, 1);
  auto png = decode_png(shape->png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, shape->width);
  EXPECT_EQ(png->height, shape->height);
  EXPECT_LT(shape->hotspot_x, shape->width);
  EXPECT_LT(shape->hotspot_y, shape->height);
  other.move(1279, 719);
  // Positions are scaled so that the last pixel, not the width, maps to 65535: 1279 of 1279 and
  // 719 of 719 give the full value.
  EXPECT_TRUE(saw({65535, 65535, true, true}));
  other.move(640, 360);
  // 640 * 65535 / 1279 is 32793.1 and 360 * 65535 / 719 is 32813.1, so the middle of the screen
  // lands slightly above half of 65535.
  EXPECT_TRUE(saw({32793, 32813, true, true}));
  reader->reset();  // stops and joins before the server goes
}

// The test window's loop on a thread of the test, stopped before the server.
class SelfGuardX11 : public ::testing::Test {
protected:
  void SetUp() override { TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("Xvfb"), "Xvfb"); }
  // Runs after a failed assertion as well, and before server_ is destroyed, so the loop never
  // outlives its server. The joinable check covers a test that ended before open_window, where
  // join would throw.
  void TearDown() override {
    stop_ = true;
    if (window_.joinable()) window_.join();
  }
  void open_window(const std::string& display, const platform::TestWindowPlacement& placement) {
    // The display name and placement are captured by copy because the thread goes on after this
    // call has returned.
    window_ = std::thread([this, display, placement] {
      platform::run_x11_test_window(
          display, placement, "tavimo: janela de teste da guarda",
          [this](bool ok, bool foreground) {
            // Stored before created_: a test that has seen created_ turn true can then read
            // foreground_ without another wait.
            foreground_ = foreground;
            created_ = ok;
          },
          [](const GuardEvent& e) { test_window_event(e, core::system_clock().now()); }, [this] { return stop_.load(); });
    });
  }
  std::unique_ptr<tavimo::testing::Xvfb> server_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> created_{false};
  std::atomic<bool> foreground_{false};
  std::thread window_;
};

TEST_F(SelfGuardX11, TellsOwnInjectedClicksFromOthers) {
  server_ = tavimo::testing::Xvfb::start("3840x1080x24");
  ASSERT_NE(server_, nullptr);
  platform::install_x11_error_handler();
  OtherClient other(server_->display());
  ASSERT_NE(other.get(), nullptr);
  open_window(server_->display(), test_window_placement(1920, 0, 1920, 1080));
  ASSERT_TRUE(eventually([&] { return created_.load(); }));
  EXPECT_TRUE(foreground_.load());
  const auto geometry = other.own_window_geometry();
  ASSERT_TRUE(geometry);
  // The window is 480x320, centred on the monitor at x 1920: 1920 + (1920 - 480) / 2 = 2640 and
  // (1080 - 320) / 2 = 380. The motion below goes to its centre, 2880,540, so that the clicks land
  // on it.
  EXPECT_EQ(*geometry, (std::array<int, 4>{2640, 380, 3120, 700}));

  other.move(2880, 540);  // another client's motion over the window: never ours
  // Starting values; the checks below look at differences from these, not at absolute counts.
  const auto counters0 = test_window_counters();
  const auto own0 = own_injected_messages();
  auto backend = platform::make_x11_injection(server_->display());
  ASSERT_NE(backend, nullptr);
  const std::vector<platform::InjectionRecord> press = {platform::InjectionRecord::mouse_button(0, true)};
  ASSERT_EQ(backend->inject_inputs(press), 1u);
  EXPECT_TRUE(eventually([&] { return test_window_counters()[3] == counters0[3] + 1; })) << "filtered click";
  EXPECT_EQ(own_injected_messages(), own0 + 1);
  // Press and release are injected apart so that each can be awaited. Once the count reaches own0
  // + 2, nothing of ours is pending when the other client clicks.
  const std::vector<platform::InjectionRecord> release = {platform::InjectionRecord::mouse_button(0, false)};
  ASSERT_EQ(backend->inject_inputs(release), 1u);
  EXPECT_TRUE(eventually([&] { return own_injected_messages() == own0 + 2; })) << "the release is filtered too";

  other.click(1);
  EXPECT_TRUE(eventually([&] { return test_window_counters()[0] == counters0[0] + 1; })) << "dispatched click";
  // The other client's click must leave both filter counts alone. The click counter stands at one
  // although two own messages were filtered, because the release adds to the message count and not
  // to the clicks.
  EXPECT_EQ(test_window_counters()[3], counters0[3] + 1);
  EXPECT_EQ(own_injected_messages(), own0 + 2);
}

}  // namespace
}  // namespace tavimo::input
