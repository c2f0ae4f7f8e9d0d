// The X11 duplicator on a private Xvfb screen: damage gives frames, a quiet screen timeouts, the pointer
// and its XFixes shape arrive apart from the image.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "core/clock.hpp"
#include "platform/duplicator.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace tavimo::platform {
namespace {

using namespace std::chrono_literals;

// Acquires until something other than a timeout comes, for up to `tries` polls a millisecond apart
// (the server's events travel over a socket).
AcquireResult acquire_next(Duplicator& dup, int tries = 2000) {
  // The last result comes back even when it is still a timeout, so callers must check which
  // alternative they got. With the default of 2000 tries, a quiet screen costs about two seconds
  // of sleeping before that happens.
  for (int i = 0;; ++i) {
    AcquireResult r = dup.acquire();
    if (!std::holds_alternative<AcquireTimeout>(r) || i >= tries) return r;
    usleep(1000);
  }
}

// The tests draw and move the pointer through `x_`, a connection of their own, while the
// duplicator is given only the display name. What one side does therefore reaches the other
// through the server, with a delay.
class X11Duplicator : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
    server_ = testing::Xvfb::start("1280x720x24");
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    x_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(x_, nullptr);
    gc_ = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
    // Time starts at one second because a present time of 0 means "no new image" in these tests. A
    // frame stamped at clock zero could not be told from that.
    clock_.advance(1s);
    dup_ = make_x11_duplicator(clock_, server_->display());
  }
  void TearDown() override {
    // The duplicator goes while the server still runs, since `server_` is only destroyed with the
    // fixture. `x_` is null when `SetUp` stopped early, and then there is no GC to free either.
    dup_.reset();
    if (x_) {
      XFreeGC(x_, gc_);
      XCloseDisplay(x_);
    }
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(x_, gc_, rgb);
    // The coordinates are those of the root window, not of the duplicated rectangle. XSync returns
    // once the server has carried out the drawing, but the resulting events may still be on their
    // way to the duplicator, hence `acquire_next`.
    XFillRectangle(x_, DefaultRootWindow(x_), gc_, x, y, w, h);
    XSync(x_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(x_, 0, DefaultRootWindow(x_), 0, 0, 0, 0, x, y);
    XSync(x_, False);
  }
  // Takes the pointer report every new duplication starts with.
  void settle() {
    auto r = acquire_next(*dup_);
    ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
    ASSERT_TRUE(dup_->release_frame());
  }

  std::unique_ptr<testing::Xvfb> server_;
  Display* x_ = nullptr;
  GC gc_{};
  core::ManualClock clock_;
  std::unique_ptr<Duplicator> dup_;
};

// Coordinates count from the corner of the duplicated rectangle and are not checked against its
// size. Rows are `stride` bytes apart; the copy avoids an unaligned read, and the mask drops the
// fourth byte. On a little-endian machine, B, G, R in memory read as 0xRRGGBB, the form `fill`
// takes.
std::uint32_t pixel_at(const DuplicatedFrame& f, std::uint32_t x, std::uint32_t y) {
  std::uint32_t v;
  std::memcpy(&v, f.pixels.data() + y * f.stride + std::size_t{x} * 4, 4);
  return v & 0xFFFFFFu;
}

TEST_F(X11Duplicator, DrawnRectangleIsReadBackAtTheOffset) {
  auto mode = dup_->open({100, 50, 400, 300}, true);
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(mode->width, 400u);
  EXPECT_EQ(mode->format, DuplicationFormat::Bgra8);  // never FP16
  settle();
  // 1 s from `SetUp` plus these 5 ms gives the 1005 ms expected as the present time.
  clock_.advance(5ms);
  fill(150, 80, 20, 10, 0xFF0000);
  auto r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  const auto& f = std::get<DuplicatedFrame>(r);
  EXPECT_EQ(f.last_present_time, std::chrono::nanoseconds(1005ms).count());
  EXPECT_EQ(f.width, 400u);
  EXPECT_EQ(f.height, 300u);
  // The fill starts at root (150, 80) and the rectangle at (100, 50), so it shows up at (50, 30).
  // At 20x10 its last pixel is (69, 39); columns 49 and 70 lie just outside it and keep the black
  // background.
  EXPECT_EQ(pixel_at(f, 50, 30), 0xFF0000u);
  EXPECT_EQ(pixel_at(f, 69, 39), 0xFF0000u);
  EXPECT_EQ(pixel_at(f, 70, 30), 0u);
  EXPECT_EQ(pixel_at(f, 49, 30), 0u);
  EXPECT_TRUE(dup_->release_frame());
}

TEST_F(X11Duplicator, OneFramePerDamageAndATimeoutOtherwise) {
  ASSERT_TRUE(dup_->open({0, 0, 1280, 720}, false));
  settle();
  int frames = 0, timeouts = 0;
  for (int i = 0; i < 20; ++i) {
    fill(10 * i, 10, 8, 8, 0x00FF00 + static_cast<unsigned long>(i));
    auto r = acquire_next(*dup_);
    if (auto* f = std::get_if<DuplicatedFrame>(&r)) {
      ++frames;
      EXPECT_NE(f->last_present_time, 0);
      ASSERT_TRUE(dup_->release_frame());
    }
    // A single acquire, without retries: the frame above must have used up all the damage of this
    // round, or a second frame would come here and the count would fall short of 20.
    if (std::holds_alternative<AcquireTimeout>(dup_->acquire())) ++timeouts;
  }
  EXPECT_EQ(frames, 20);
  EXPECT_EQ(timeouts, 20);
}

TEST_F(X11Duplicator, DamageOutsideTheRectangleIsNothingNew) {
  ASSERT_TRUE(dup_->open({0, 0, 640, 360}, false));
  settle();
  // The rectangle ends at (640, 360), so this fill misses it entirely.
  fill(700, 400, 50, 50, 0xFFFFFF);
  fill(10, 10, 5, 5, 0xFFFFFF);  // then one inside, so the events have surely arrived
  auto r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  ASSERT_TRUE(dup_->release_frame());
  EXPECT_TRUE(std::holds_alternative<AcquireTimeout>(dup_->acquire()));
}

TEST_F(X11Duplicator, PointerMoveWithoutDrawingHasNoPresentTime) {
  ASSERT_TRUE(dup_->open({100, 100, 640, 360}, false));
  settle();
  clock_.advance(7ms);
  warp(300, 200);
  auto r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  const auto& f = std::get<DuplicatedFrame>(r);
  EXPECT_EQ(f.last_present_time, 0);
  EXPECT_EQ(f.last_mouse_update_time, std::chrono::nanoseconds(1007ms).count());
  EXPECT_TRUE(f.pointer_visible);
  auto shape = dup_->pointer_shape();
  ASSERT_TRUE(shape);
  // Root (300, 200) less the rectangle's corner (100, 100) is (200, 100). The reported position is
  // that of the shape's top left corner, so the hot spot is subtracted from it.
  EXPECT_EQ(f.pointer_x, 200 - shape->info.hot_x);
  EXPECT_EQ(f.pointer_y, 100 - shape->info.hot_y);
  ASSERT_TRUE(dup_->release_frame());

  warp(20, 20);  // off the rectangle
  r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  EXPECT_FALSE(std::get<DuplicatedFrame>(r).pointer_visible);
  ASSERT_TRUE(dup_->release_frame());
}

TEST_F(X11Duplicator, CursorShapeArrivesAndItsVersionGrows) {
  ASSERT_TRUE(dup_->open({0, 0, 1280, 720}, false));
  auto r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  // A copy, because `r` is assigned again below while the version and size of this frame are still
  // needed.
  const auto first = std::get<DuplicatedFrame>(r);
  EXPECT_GT(first.pointer_shape_size, 0u);
  auto shape = dup_->pointer_shape();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->info.type, kPointerColor);
  EXPECT_EQ(shape->info.pitch, shape->info.width * 4);
  EXPECT_EQ(shape->bytes.size(), std::size_t{shape->info.pitch} * shape->info.height);
  EXPECT_EQ(first.pointer_shape_size, shape->bytes.size());
  ASSERT_TRUE(dup_->release_frame());

  Cursor watch = XCreateFontCursor(x_, XC_watch);
  // The pointer stays where it is and nothing is drawn, so the change of cursor alone has to
  // produce the next frame.
  XDefineCursor(x_, DefaultRootWindow(x_), watch);
  XSync(x_, False);
  r = acquire_next(*dup_);
  ASSERT_TRUE(std::holds_alternative<DuplicatedFrame>(r));
  const auto second = std::get<DuplicatedFrame>(r);
  EXPECT_GT(second.pointer_shape_size, 0u);
  EXPECT_GT(second.shape_version, first.shape_version);
  EXPECT_NE(second.last_mouse_update_time, 0);
  ASSERT_TRUE(dup_->release_frame());
  XFreeCursor(x_, watch);
}

TEST_F(X11Duplicator, RectangleOutsideTheScreenIsAFailureText) {
  // 1200 + 200 and 600 + 200 go past 1280 and 720, although the corner itself is on the screen.
  // The next case fails on its negative x.
  auto outside = dup_->open({1200, 600, 200, 200}, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "retângulo (1200, 600) 200x200 fora da tela 1280x720");
  EXPECT_FALSE(dup_->open({-10, 0, 100, 100}, false));
  EXPECT_TRUE(std::holds_alternative<std::string>(dup_->acquire()));  // nothing open
  EXPECT_TRUE(dup_->open({0, 0, 100, 100}, false));  // and the duplicator is still usable
}

}  // namespace
}  // namespace tavimo::platform
