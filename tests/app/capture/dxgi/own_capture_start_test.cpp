/*
 * Starts the own DXGI capture with every outside dependency replaced by a fake and checks what the
 * caller gets back and what the worker thread leaves behind. The fixture fills deps_ with
 * factories, start() hands them over, and a promise fulfilled by the source's destructor tells
 * when the worker has let go. Timed rules run on a manual clock that moves only when a hook or a
 * wait moves it, so a 10 s limit takes no real 10 s. The remaining tests check that a monitor is
 * found by its position after the list was reordered.
 */
#include "app/capture/dxgi/own_capture_start.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <thread>

#include "app/capture/dxgi/capture_counters.hpp"
#include "app/capture/dxgi/first_frame.hpp"
#include "tests/app/capture/fake_display.hpp"
#include "tests/support/scripted_duplicator.hpp"

namespace tavimo::capture::dxgi {
namespace {

using namespace std::chrono_literals;

// An appsrc that is never played: it answers no running time, so the worker pushes nothing.
class StartIdleSource final : public CaptureSource {
public:
  // The promise is borrowed and has to outlive the source, which may be destroyed on the worker
  // thread.
  explicit StartIdleSource(std::promise<void>* gone) : gone_(gone) {}
  ~StartIdleSource() override {
    // A promise can be fulfilled only once, and a second call would throw out of this destructor.
    // This is why copying is deleted and why a promise serves one source only.
    if (gone_) gone_->set_value();
  }
  StartIdleSource(const StartIdleSource&) = delete;
  StartIdleSource& operator=(const StartIdleSource&) = delete;
  std::expected<void, std::string> set_caps(const std::string&) override { return {}; }
  std::optional<std::uint64_t> running_time() override { return std::nullopt; }
  std::uint64_t current_level_buffers() override { return 0; }
  PushResult push(GstBuffer*) override { return {}; }
  void post_error(const std::string&) override {}

private:
  std::promise<void>* gone_;
};

// A playing appsrc that keeps the first pixel of the first push.
class StartPlayingSource final : public CaptureSource {
public:
  StartPlayingSource(const core::Clock& clock, std::promise<std::uint32_t>* first) : clock_(clock), first_(first) {}
  std::expected<void, std::string> set_caps(const std::string&) override { return {}; }
  std::optional<std::uint64_t> running_time() override {
    // The manual clock doubles as the running time, so it moves only as fast as the test's waits
    // move it.
    return static_cast<std::uint64_t>(clock_.now().time_since_epoch().count());
  }
  std::uint64_t current_level_buffers() override { return 0; }
  // Owns the buffer it is given and has to release it. The pixel stays 0 if the buffer holds no
  // bytes to extract.
  PushResult push(GstBuffer* buffer) override {
    std::uint32_t pixel = 0;
    gst_buffer_extract(buffer, 0, &pixel, 4);
    gst_buffer_unref(buffer);
    // The pointer is cleared before the promise is set, so later pushes skip this step. Setting
    // the same promise twice would throw.
    if (first_) std::exchange(first_, nullptr)->set_value(pixel);
    return {};
  }
  void post_error(const std::string&) override {}

private:
  const core::Clock& clock_;
  std::promise<std::uint32_t>* first_;
};

// Moves the manual clock by each wait (and breathes a little in real time).
class StartAdvancingWait final : public FrameWait {
public:
  explicit StartAdvancingWait(core::ManualClock& clock) : clock_(clock) {}
  // The requested time passes on the manual clock at once, so timed rules come due after a few
  // real microseconds. The short sleep lets other threads run between turns.
  void wait(core::Duration d) override {
    std::this_thread::sleep_for(20us);
    clock_.advance(d);
  }

private:
  core::ManualClock& clock_;
};

// Real time only to let the loop breathe: no rule is timed here.
class StartYieldWait final : public FrameWait {
public:
  void wait(core::Duration) override { std::this_thread::sleep_for(100us); }
};

// A duplicator whose open runs a hook first (to stall or move the clock).
class StartHookedDuplicator final : public platform::Duplicator {
public:
  StartHookedDuplicator(std::function<void()> hook, std::expected<platform::DuplicationMode, std::string> answer)
      : hook_(std::move(hook)), answer_(std::move(answer)) {}
  // The hook runs on the thread that calls open, before the answer is given, so a test can hold
  // that thread inside the open. The answer is kept and can be given again.
  std::expected<platform::DuplicationMode, std::string> open(const platform::DuplicationRect&, bool) override {
    if (hook_) hook_();
    return answer_;
  }
  // No frame ever comes from duplication, so a picture pushed by a capture using this fake has to
  // come from somewhere else.
  platform::AcquireResult acquire() override { return platform::AcquireTimeout{}; }
  std::expected<platform::PointerShape, std::string> pointer_shape() override { return std::unexpected(std::string()); }
  std::expected<void, std::string> release_frame() override { return {}; }
  void close() override {}

private:
  std::function<void()> hook_;
  std::expected<platform::DuplicationMode, std::string> answer_;
};

// Provides a pipeline with a named appsrc and a full set of fake dependencies. A test changes
// deps_ before it calls start(), and the members named in the lambdas have to live as long as the
// worker uses them.
class OwnCaptureStart : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    pipeline_ = gst_parse_launch("appsrc name=capture_source ! identity name=enc ! fakesink", nullptr);
    ASSERT_NE(pipeline_, nullptr);
    // The lookup returns a reference of its own, which TearDown gives back separately from the
    // pipeline's.
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "capture_source");
    deps_.clock = &clock_;
    deps_.wait = [] { return std::make_unique<StartYieldWait>(); };
    deps_.source = [this](GstElement*, GstElement*) { return std::make_unique<StartIdleSource>(&source_gone_); };
    // Echoes the target's rectangle, so these tests need no real display. Choosing among several
    // monitors is tested further down.
    deps_.output = [](const session::MonitorTarget& m) -> std::expected<DxgiOutput, std::string> {
      return DxgiOutput{m.name, {m.x, m.y, m.width, m.height}, 0};
    };
    deps_.monitor = [](std::int32_t, std::int32_t) { return std::optional<MonitorInfo>{}; };
    deps_.latency_trace = false;
    answer(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Bgra8});
  }
  void TearDown() override {
    if (appsrc_) gst_object_unref(appsrc_);
    if (pipeline_) gst_object_unref(pipeline_);
  }
  // Replaces the duplicator factory, so it has to be called before start(). The mode and hook are
  // copied into the lambda, and each duplicator made from it is counted.
  void answer(std::expected<platform::DuplicationMode, std::string> mode, std::function<void()> hook = {}) {
    deps_.duplicator = [this, mode, hook] {
      ++duplicators_;
      return std::make_unique<StartHookedDuplicator>(hook, mode);
    };
  }
  auto start(const session::CaptureTarget& target, std::uint32_t fps = 30) {
    return start_dxgi_capture(target, pipeline_, appsrc_, fps, true, protocol::ColorSpec{}, deps_);
  }

  core::ManualClock clock_;
  DxgiCaptureDeps deps_;
  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
  std::promise<void> source_gone_;
  // Atomic, because the factory may run on another thread than the test that reads the count.
  std::atomic<int> duplicators_{0};
  const session::MonitorTarget monitor_{"screen", 0, 64, 32, 0, 0};
};

// A window target is refused before any duplicator is made, which the zero count shows.
TEST_F(OwnCaptureStart, OnlyMonitorsAreCaptured) {
  auto started = start(session::WindowTarget{"title", "app", 7});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "a captura DXGI própria só cobre monitores");
  EXPECT_EQ(duplicators_.load(), 0);
}

TEST_F(OwnCaptureStart, ReadyCaptureSharesItsCursorFlagAndJoinsOnStop) {
  // A frame rate of 0 is passed on purpose and still has to give a running capture.
  auto started = start(monitor_, 0);
  ASSERT_TRUE(started) << started.error();
  auto& capture = **started;
  EXPECT_EQ(capture.color().depth, protocol::ColorDepth::Eight);
  ASSERT_NE(capture.cursor_flag(), nullptr);
  EXPECT_TRUE(capture.cursor_flag()->load());
  capture.cursor_flag()->store(false);
  ASSERT_NE(capture.counters(), nullptr);
  EXPECT_TRUE(capture.running());
  capture.stop();
  EXPECT_FALSE(capture.running());
  // A wait of 0 s gives no grace: the source has to be destroyed by the time stop() returns, which
  // holds only if stop() waits for the worker.
  EXPECT_EQ(source_gone_.get_future().wait_for(0s), std::future_status::ready);  // the worker let go of it
}

TEST_F(OwnCaptureStart, WorkerErrorIsReturnedAfterTheThreadEnded) {
  answer(std::unexpected(std::string("duplicação recusada")));
  auto started = start(monitor_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "duplicação recusada");
  // As above, no grace is given: the failed start may return only after the worker has released
  // its source.
  EXPECT_EQ(source_gone_.get_future().wait_for(0s), std::future_status::ready);
}

TEST_F(OwnCaptureStart, NoReadinessIn10SecondsAndTheWorkerStopsAtItsNextLook) {
  std::promise<void> release;
  // Shared because the hook is kept in a std::function, which needs a copyable callable, and a
  // plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  answer(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Bgra8}, [this, released] {
    // Runs inside the worker's open. The manual clock jumps to the limit and the worker then
    // blocks, so it cannot report ready before the starter gives up.
    clock_.advance(10s);  // the starter's wait runs out while the open stalls
    released.wait();
  });
  auto started = start(monitor_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "a captura DXGI não respondeu em 10 s");
  // Comes only after start() has returned. Released earlier, the open could finish in time; never
  // released, the worker would stay blocked and the wait below would run out.
  release.set_value();
  // The detached worker finishes its start, sees stop and lets go of everything.
  EXPECT_EQ(source_gone_.get_future().wait_for(60s), std::future_status::ready);
}

// Adds nothing to the fixture and only gives the test a suite name of its own.
class FirstFrameStart : public OwnCaptureStart {};

// The duplicator answers with timeouts alone, so the first pushed pixel has to come from the
// copied monitor. Position (128, 0) selects "b", while index 1 would give "a", whose equal size
// would not reveal the mix-up.
TEST_F(FirstFrameStart, TheFirstFrameIsCopiedFromTheMonitorAtTheCapturesPosition) {
  testing::FakeDisplay display;
  // "b" was index 1 when chosen; now it is listed first, and index 1 names "a", of the same size.
  display.monitor_list = std::vector{testing::monitor("b", 128, 0, 64, 32), testing::monitor("a", 64, 0, 64, 32)};
  deps_.display = &display;
  std::promise<std::uint32_t> first;
  auto pixel = first.get_future();
  // The source writes to the local promise, which is declared before the started capture and so
  // outlives it.
  deps_.source = [&](GstElement*, GstElement*) { return std::make_unique<StartPlayingSource>(clock_, &first); };
  deps_.wait = [this] { return std::make_unique<StartAdvancingWait>(clock_); };
  auto started = start(session::MonitorTarget{"b", 1, 64, 32, 128, 0});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(pixel.wait_for(30s), std::future_status::ready);
  // The expected word is built as the bytes lie in memory on a little-endian machine: b[2] first,
  // then b[1], b[0] and a filler of 0xFF.
  const auto b = testing::FakeDisplay::area_pixel(128, 0);
  // BGRx of the copy of "b".
  EXPECT_EQ(pixel.get(), std::uint32_t{b[2]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[0]} << 16 | 0xFF000000u);
  (*started)->stop();
}

// Target "c" sits at (128, 0), where no monitor is left, although its index 1 is valid and names
// one of the same size. Target "b" carries the stale index 0 and is still found at x 64.
TEST(FirstFrameImage, AGoneMonitorGivesNoCopy) {
  testing::FakeDisplay display;
  display.monitor_list = std::vector{testing::monitor("a", 0, 0, 64, 32), testing::monitor("b", 64, 0, 64, 32)};
  auto copy = first_frame_image(session::MonitorTarget{"c", 1, 64, 32, 128, 0}, display);
  ASSERT_FALSE(copy);
  auto b = first_frame_image(session::MonitorTarget{"b", 0, 64, 32, 64, 0}, display);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->width, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(b->pixels.begin(), b->pixels.begin() + 4),
            (std::vector<std::uint8_t>{64, 0, 0x80, 0xFF}));
}

TEST(OwnCaptureStartOutput, TheMonitorAtThePositionIsPickedAfterAReorder) {
  testing::FakeDisplay display;
  // "left" was index 0 when chosen; now the right screen is listed first.
  display.monitor_list = std::vector{testing::monitor("right", 1920, 0, 1920, 1080), testing::monitor("left", 0, 0, 1920, 1080)};
  const session::MonitorTarget left{"left", 0, 1920, 1080, 0, 0};
  auto output = dxgi_output_for_monitor(left, display);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->name, "left");
  EXPECT_EQ(output->rect.x, 0);

  // Unplugged: the index would name another screen, so nothing is picked.
  const session::MonitorTarget gone{"gone", 3, 1920, 1080, -1920, 0};
  // Makes the list four long, so index 3 exists and names a screen of the right size. Only the
  // position check can refuse it.
  display.monitor_list->push_back(testing::monitor("a", 3840, 0, 1920, 1080));
  display.monitor_list->push_back(testing::monitor("b", 5760, 0, 1920, 1080));
  auto missing = dxgi_output_for_monitor(gone, display);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "nenhuma saída DXGI em (-1920, 0) nem de índice 3");
}

}  // namespace
}  // namespace tavimo::capture::dxgi
