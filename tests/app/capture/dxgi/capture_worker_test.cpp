/*
 * Runs dxgi_capture_worker on the test's own thread against a scripted duplicator, a fake appsrc
 * and a manual clock, so seconds of capture pass without sleeping. The worker's waits advance the
 * clock, and reaching the end time raises the stop flag. What the worker pushed, posted or
 * reported is read from the fixture after it returns. The clock keeps its time between runs of one
 * test, so a later run offsets its script and end by the current time and clears the stop flag
 * first. The tests cover pacing, recovery from a lost duplication, the first image, statistics,
 * frame dumps and caps.
 */
#include "app/capture/dxgi/capture_worker.hpp"
#include "app/capture/dxgi/recovery.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <array>
#include <filesystem>
#include <functional>

#include "app/capture/dxgi/capture_stats.hpp"
#include "app/capture/dxgi/first_frame.hpp"
#include "app/capture/hdr_convert/half_float.hpp"
#include "core/log.hpp"
#include "tests/support/scripted_duplicator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::capture::dxgi {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDuplicator;

// What the fake appsrc saw: one entry a push.
struct WorkerSourceLog {
  // Must be set before the worker runs, because running_time() and push() dereference it.
  // Replacing the whole log clears it, so each reset sets it again.
  const core::ManualClock* clock = nullptr;
  // While false, running_time() is empty, and the worker sees a source that is not playing.
  bool playing = true;
  // A fixed answer that pushes do not change; a test sets it to imitate a filled queue.
  std::uint64_t level = 0;
  PushFlow answer = PushFlow::Accepted;
  std::shared_ptr<InFlight> feed;  // frames pushed enter this queue (an encoder that never outputs)
  std::string caps;
  // pts, at and first_pixel grow together, so one index means the same push in all three. Refused
  // pushes are recorded too.
  std::vector<std::uint64_t> pts;
  std::vector<core::Instant> at;
  // The buffer's first four bytes read as one integer. A BGRA pixel therefore reads as 0xAARRGGBB
  // on a little-endian machine, and a P010 frame gives its first two Y samples.
  std::vector<std::uint32_t> first_pixel;
  std::vector<std::string> errors;
};

// The worker owns and destroys this object, so everything a test wants to see afterwards goes to
// the log, which the fixture owns.
class WorkerFakeSource final : public CaptureSource {
public:
  explicit WorkerFakeSource(WorkerSourceLog& log) : log_(log) {}
  std::expected<void, std::string> set_caps(const std::string& caps) override {
    log_.caps = caps;
    return {};
  }
  std::optional<std::uint64_t> running_time() override {
    if (!log_.playing) return std::nullopt;
    // Running time and virtual clock are the same here, which lets a test derive the expected PTS
    // from the recorded instant.
    return static_cast<std::uint64_t>(ScriptedDuplicator::ticks(log_.clock->now()));
  }
  std::uint64_t current_level_buffers() override { return log_.level; }
  PushResult push(GstBuffer* buffer) override {
    log_.pts.push_back(GST_BUFFER_PTS(buffer));
    log_.at.push_back(log_.clock->now());
    std::uint32_t pixel = 0;
    gst_buffer_extract(buffer, 0, &pixel, 4);
    log_.first_pixel.push_back(pixel);
    if (log_.feed) record_frame_entered(*log_.feed, GST_BUFFER_PTS(buffer));
    // push() owns the buffer whatever it answers, so it is released before the answer is looked
    // at; a refused buffer would leak otherwise.
    gst_buffer_unref(buffer);
    if (log_.answer == PushFlow::Accepted) return {};
    return {log_.answer, "refused"};
  }
  void post_error(const std::string& text) override { log_.errors.push_back(text); }

private:
  WorkerSourceLog& log_;
};

// Advances the manual clock by each wait; `tick` runs after each wait, and the capture stops at `end`.
class WorkerVirtualWait final : public FrameWait {
public:
  WorkerVirtualWait(core::ManualClock& clock, std::atomic<bool>& stop, core::Instant end,
                    std::function<void(core::Instant)> tick)
      : clock_(clock), stop_(stop), end_(end), tick_(std::move(tick)) {}
  void wait(core::Duration d) override {
    clock_.advance(d);
    // Runs before the stop check, so the tick also sees the last instant. What it changes is
    // visible to the worker as soon as the wait returns.
    if (tick_) tick_(clock_.now());
    if (clock_.now() >= end_) stop_.store(true);
  }

private:
  core::ManualClock& clock_;
  std::atomic<bool>& stop_;
  core::Instant end_;
  std::function<void(core::Instant)> tick_;
};

class CaptureWorker : public ::testing::Test {
protected:
  // GStreamer must be initialised before the worker makes its first buffer; once for the suite is
  // enough.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override { source_.clock = &clock_; }

  // Runs the worker on the scripted duplicator until `end` (virtual time) on this thread.
  void run(core::Duration end, std::uint32_t fps = 30, std::function<void(core::Instant)> tick = {},
           bool in_flight_enabled = false) {
    // The worker reports its readiness on this same thread, before anything receives, so the
    // channel needs room for one value.
    auto [tx, rx] = core::make_channel<Readiness>(1);
    WorkerStart s;
    s.ready = std::move(tx);
    s.source = std::make_unique<WorkerFakeSource>(source_);
    // The end is counted from the clock's epoch, not from the start of this run. A second run that
    // passed a plain length could end at its first wait.
    s.wait = std::make_unique<WorkerVirtualWait>(clock_, *stop_, core::Instant{} + end, std::move(tick));
    // The first lookup of a run gives adapter 0 and later ones give next_adapter_, so a test can
    // move the monitor to another adapter between the start and a reopening. outputs_ has to be
    // reset to zero to repeat this.
    s.output = [this] {
      ++outputs_;
      return std::expected<DxgiOutput, std::string>(DxgiOutput{"screen", {0, 0, 64, 32}, outputs_ > 1 ? next_adapter_ : 0u});
    };
    s.duplicator = [this] { return std::make_unique<Forwarding>(duplicator_, clock_, open_times_); };
    s.clock = &clock_;
    s.stop = stop_;
    s.show_cursor = show_cursor_;
    s.keyframe = keyframe_;
    // Without a queue set by the test, each run gets a new one that is disabled by default.
    s.in_flight = in_flight_ ? in_flight_ : std::make_shared<InFlight>(clock_, in_flight_enabled);
    s.counters = counters_;
    s.fps = fps;
    s.hdr = hdr_;
    s.first_image = first_image_;
    s.dump_path = dump_path_;
    s.ages = ages_;
    // Blocks until the stop flag is raised or the worker gives up by itself.
    dxgi_capture_worker(std::move(s));
    // The worker has already returned, so a value is either there now or will not come. A missing
    // one becomes an error text instead of blocking.
    ready_ = rx.try_recv().value_or(std::unexpected(std::string("nenhuma prontidão")));
  }

  // The worker owns its duplicator; the test keeps the script.
  struct Forwarding final : platform::Duplicator {
    Forwarding(ScriptedDuplicator& d, const core::Clock& c, std::vector<core::Instant>& t) : d(d), clock(c), times(t) {}
    std::expected<platform::DuplicationMode, std::string> open(const platform::DuplicationRect& r, bool f) override {
      // Noted before the call is passed on, so failed openings are in the list as well.
      times.push_back(clock.now());
      return d.open(r, f);
    }
    platform::AcquireResult acquire() override { return d.acquire(); }
    std::expected<platform::PointerShape, std::string> pointer_shape() override { return d.pointer_shape(); }
    std::expected<void, std::string> release_frame() override { return d.release_frame(); }
    void close() override { d.close(); }
    ScriptedDuplicator& d;
    const core::Clock& clock;
    std::vector<core::Instant>& times;
  };

  // Counts pushes in the half-open range from `from` up to but not including `to`, both measured
  // from the clock's epoch.
  std::size_t pushes_between(core::Duration from, core::Duration to) const {
    std::size_t n = 0;
    for (auto t : source_.at) n += t >= core::Instant{} + from && t < core::Instant{} + to;
    return n;
  }

  core::ManualClock clock_;
  // Takes a reference to clock_ and must stay declared after it. The mode given here is what an
  // opening yields when open_results has nothing queued.
  ScriptedDuplicator duplicator_{clock_, {64, 32, platform::DuplicationFormat::Bgra8}};
  WorkerSourceLog source_;
  // Stays true after a run that reached its end; a test that runs again has to clear it.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> show_cursor_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KeyframeRequest> keyframe_ = std::make_shared<KeyframeRequest>(false);
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
  bool hdr_ = false;
  int outputs_ = 0;
  std::uint32_t next_adapter_ = 0;
  std::vector<core::Instant> open_times_;
  std::function<std::expected<platform::RgbaImage, std::string>()> first_image_;
  std::optional<std::string> dump_path_;
  std::vector<std::shared_ptr<AgeSamples>> ages_;
  Readiness ready_ = std::unexpected(std::string());
};

// A screen image of the capture's 64 x 32 filled with one RGBA pixel.
std::function<std::expected<platform::RgbaImage, std::string>()> worker_screen(std::array<std::uint8_t, 4> rgba,
                                                                             std::uint32_t w = 64, std::uint32_t h = 32,
                                                                             int* calls = nullptr) {
  // Captures by value, so the function can outlive this call; the object behind `calls` must live
  // as long as the function is used.
  return [=]() -> std::expected<platform::RgbaImage, std::string> {
    if (calls) ++*calls;
    platform::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = rgba[i % 4];
    return image;
  };
}

TEST_F(CaptureWorker, StaticDesktopSendsAHeartbeatASecondWithANewPts) {
  // The frame comes at 10 ms and the heartbeats at about 1.01, 2.01 and 3.01 s, so an end at 3.5 s
  // leaves exactly four pushes.
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF112233u));
  run(3500ms);
  ASSERT_TRUE(ready_);
  EXPECT_EQ(ready_->depth, protocol::ColorDepth::Eight);
  EXPECT_EQ(source_.caps, "video/x-raw,format=BGRx,width=64,height=32,framerate=30/1");
  ASSERT_EQ(source_.pts.size(), 4u);  // the frame, then 1, 2 and 3 s later
  for (std::size_t i = 0; i < source_.pts.size(); ++i) {
    // A repeated frame gets the time of its own push and not that of the original frame, so the
    // PTS keeps rising.
    EXPECT_EQ(source_.pts[i], kPtsBase + static_cast<std::uint64_t>(ScriptedDuplicator::ticks(source_.at[i])));
    EXPECT_EQ(source_.first_pixel[i], 0xFF112233u);
    if (i > 0) {
      // The 2 ms of slack allow for the worker noticing the deadline only after a wait.
      EXPECT_NEAR(std::chrono::duration<double>(source_.at[i] - source_.at[i - 1]).count(), 1.0, 0.002);
    }
  }
  EXPECT_EQ(counters_->pushed.load(), 4u);
  // Each acquired frame must be given back, and none may still be held when the worker ends.
  EXPECT_EQ(duplicator_.frames, duplicator_.releases);
  EXPECT_FALSE(duplicator_.held());
}

TEST_F(CaptureWorker, KeyframeRequestIsAnsweredAtOnce) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  bool requested = false;
  // The run ends at 700 ms, before the first heartbeat at about 1.01 s, so a second push can only
  // come from the request.
  run(700ms, 30, [&](core::Instant now) {
    if (!requested && now >= core::Instant{} + 500ms) {
      requested = true;
      keyframe_->store(true);
    }
  });
  ASSERT_EQ(source_.at.size(), 2u);
  EXPECT_LT(source_.at[1] - (core::Instant{} + 500ms), 2ms);
  EXPECT_FALSE(keyframe_->load());  // cleared by the push
}

TEST_F(CaptureWorker, AHoldingEncoderGetsUpToThreeRetries) {
  in_flight_ = std::make_shared<InFlight>(clock_, true);
  source_.feed = in_flight_;  // every frame stays inside the encoder
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  // Ends before the one-second heartbeat, so the three pushes after the first are all retries.
  run(900ms, 30);
  ASSERT_EQ(source_.at.size(), 4u);
  const double interval = 1.0 / 30;
  for (std::size_t i = 1; i < 4; ++i) {
    const double after = std::chrono::duration<double>(source_.at[i] - source_.at[0]).count();
    // Retry i comes i + 0.5 frame intervals after the first push: at 30 fps about 50, 83 and 117
    // ms.
    EXPECT_NEAR(after, (static_cast<double>(i) + 0.5) * interval, 0.002) << i;
  }
}

TEST_F(CaptureWorker, A144HzDesktopAt60FpsGives60PushesASecond) {
  // 144 * 3 presents at 6.944 ms fill the three seconds of the run.
  duplicator_.every(1ms, std::chrono::nanoseconds(6'944'444), 144 * 3, ScriptedDuplicator::bgra_present(0xFF000000u));
  run(3s, 60);
  // The first second is left out as a settling time; the other two at 60 fps make 120 pushes.
  EXPECT_NEAR(static_cast<double>(pushes_between(1s, 3s)), 120.0, 2.0);
  EXPECT_EQ(duplicator_.frames, duplicator_.releases);
}

TEST_F(CaptureWorker, PointerOnlyMovesMakeFramesOnlyWhenTheCursorIsDrawn) {
  for (bool drawn : {true, false}) {
    SCOPED_TRACE(drawn);
    // Both rounds share one fixture, so the log, its clock pointer and the stop flag are renewed,
    // and the script is shifted by t0 because the clock goes on.
    source_ = WorkerSourceLog{};
    source_.clock = &clock_;
    stop_->store(false);
    show_cursor_->store(drawn);
    const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
    duplicator_.at(t0 + 10ms, ScriptedDuplicator::ShapeChange{ScriptedDuplicator::color_shape(4, 4, 0xFF0000FFu)});
    duplicator_.at(t0 + 10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
    duplicator_.every(t0 + 100ms, 100ms, 5, ScriptedDuplicator::PointerMove{0, 0, true});
    run(t0 + 800ms);
    // One present plus five pointer moves make six frames with the cursor drawn. Without it only
    // the present counts, and the run ends before a heartbeat could add another.
    EXPECT_EQ(source_.at.size(), drawn ? 6u : 1u);
    if (drawn) {
      EXPECT_EQ(source_.first_pixel.back(), 0xFF0000FFu);  // the cursor over the top-left pixel
    }
  }
}

TEST_F(CaptureWorker, InFlightLimitDropsWhileTheEncoderWorksAndPassesWhenItStalls) {
  in_flight_ = std::make_shared<InFlight>(clock_, true);
  // A constant level of 3 keeps the limit exceeded throughout, so it is the time since the
  // encoder's last output that decides whether a frame passes.
  source_.level = 3;
  duplicator_.every(10ms, 40ms, 25, ScriptedDuplicator::bgra_present(0xFF000000u));
  // The encoder answers until 500 ms, then stalls.
  run(1s, 30, [&](core::Instant now) {
    // Called after each wait, so the encoder seems to have produced output just now until 500 ms,
    // and never again after that.
    if (now < core::Instant{} + 500ms) record_frame_encoded(*in_flight_, std::nullopt);
  });
  EXPECT_EQ(pushes_between(0ms, 500ms), 0u);
  // Two intervals at 30 fps are about 67 ms, so frames pass again from roughly 567 ms. The script
  // has eleven presents from 570 to 970 ms.
  EXPECT_GT(pushes_between(570ms, 1s), 8u);  // two intervals after the last output frames pass again
  // Thirteen presents fall between 10 and 490 ms, all of them while the encoder is working.
  EXPECT_GE(counters_->dropped.load(), 12u);
}

TEST_F(CaptureWorker, NotPlayingDropsSilentlyAndARefusedPushEndsTheWorker) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  source_.playing = false;
  run(200ms);
  EXPECT_TRUE(source_.at.empty());
  // A source that is not playing yet is not backpressure, so its frames do not show up as dropped.
  EXPECT_EQ(counters_->dropped.load(), 0u);

  source_.playing = true;
  source_.answer = PushFlow::Flushing;
  stop_->store(false);
  duplicator_.every(210ms, 40ms, 10, ScriptedDuplicator::bgra_present(0xFF000000u));
  run(10s);
  EXPECT_EQ(source_.at.size(), 1u);  // ended at the first refusal, long before the 10 s
  EXPECT_LT(clock_.now(), core::Instant{} + 1s);
  // Flushing means the pipeline is shutting down, so the worker ends without posting an element
  // error.
  EXPECT_TRUE(source_.errors.empty());
}

TEST_F(CaptureWorker, AcquireFailurePostsTheElementError) {
  // Unlike a Loss, a Failure is not recovered from: the worker posts one error that names the
  // failing call and carries the scripted text.
  duplicator_.at(10ms, ScriptedDuplicator::Failure{"E_FAIL"});
  run(1s);
  ASSERT_EQ(source_.errors.size(), 1u);
  EXPECT_EQ(source_.errors[0], "captura DXGI: AcquireNextFrame: E_FAIL");
}

TEST_F(CaptureWorker, StartFailuresAreTheReadinessValue) {
  // Just this one opening fails, so a worker that tried again at the start would succeed and
  // ready_ would hold a value. The text is passed on unchanged.
  duplicator_.open_results.push_back(std::unexpected(std::string("sem duplicação")));
  run(1s);
  ASSERT_FALSE(ready_);
  EXPECT_EQ(ready_.error(), "sem duplicação");
}

TEST_F(CaptureWorker, Fp16FramesBecomeP010WithHdrCaps) {
  hdr_ = true;
  // The duplicator opens with BGRA unless told otherwise, so an HDR run has to queue its FP16
  // mode.
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Fp16});
  // 0x3C00 is 1.0 as a half float, which scRGB defines as 80 nits.
  duplicator_.at(10ms, ScriptedDuplicator::fp16_present({0x3C00, 0x3C00, 0x3C00, 0x3C00}));
  run(100ms);
  ASSERT_TRUE(ready_);
  EXPECT_EQ(ready_->transfer, protocol::ColorTransfer::Pq);
  EXPECT_EQ(source_.caps,
            "video/x-raw,format=P010_10LE,width=64,height=32,framerate=30/1,colorimetry=bt2100-pq,chroma-site=mpeg2");
  ASSERT_EQ(source_.at.size(), 1u);
  EXPECT_NE(source_.first_pixel[0], 0u);  // 80-nit white is a PQ code well above black
}

class CaptureRecovery : public CaptureWorker {
protected:
  void SetUp() override {
    CaptureWorker::SetUp();
    // Giving up is remembered for the whole process, so state left by another test would change
    // these results; the reset after each test protects the tests that follow.
    reset_give_up_for_tests();
  }
  void TearDown() override { reset_give_up_for_tests(); }
};

TEST_F(CaptureRecovery, FailedReopeningsBackOffUpTo250MsThenTheDuplicationComesBack) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  duplicator_.at(100ms, ScriptedDuplicator::Loss{});
  // Results are used up in order: the first serves the start, the next nine the failed reopenings.
  // After that the default mode lets the tenth reopening succeed.
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Bgra8});
  for (int i = 0; i < 9; ++i) duplicator_.open_results.push_back(std::unexpected(std::string("E_ACCESSDENIED")));
  duplicator_.at(2500ms, ScriptedDuplicator::bgra_present(0xFF0000FFu));
  run(3s);
  ASSERT_EQ(open_times_.size(), 11u);  // the start, nine failures, the reopening
  // The wait before a reopening doubles from 2 ms and stops at 250 ms. Entry 0 is the wait from
  // the loss to the first reopening, which no pair of openings shows, so the loop starts at 2: the
  // gap from opening 1 to opening 2 is 4 ms.
  const std::int64_t expected_ms[] = {2, 4, 8, 16, 32, 64, 128, 250, 250, 250};
  for (std::size_t i = 2; i < open_times_.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(open_times_[i] - open_times_[i - 1]).count(),
              expected_ms[i - 1])
        << i;
  EXPECT_TRUE(source_.errors.empty());
  EXPECT_GE(pushes_between(1s, 2s), 1u);                  // the last frame kept flowing
  EXPECT_EQ(source_.first_pixel.back(), 0xFF0000FFu);     // and new ones after the reopening
}

TEST_F(CaptureRecovery, AFlappingDuplicationIsGivenUpOncePer60SecondsInTheProcess) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  // 4000 losses a millisecond apart last until 4.1 s, longer than the run, so no reopening can
  // hold.
  duplicator_.every(100ms, 1ms, 4000, ScriptedDuplicator::Loss{});  // every reopened duplication is lost at once
  run(4s);
  ASSERT_EQ(source_.errors.size(), 1u);
  EXPECT_TRUE(source_.errors[0].starts_with("captura DXGI: duplicação reaberta ")) << source_.errors[0];
  const auto given_up = clock_.now();
  // More than 2 whole seconds after the loss at 100 ms: 3 s.
  EXPECT_GE(given_up, core::Instant{} + 3100ms);
  // Reopenings are up to 250 ms apart by then, so the decision may come that much after the 3 s
  // have passed.
  EXPECT_LT(given_up, core::Instant{} + 3400ms);
  EXPECT_TRUE(source_.errors[0].ends_with("em 3.0 s")) << source_.errors[0];

  // Another capture flapping within 60 s keeps trying.
  source_.errors.clear();
  stop_->store(false);
  const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
  // The clock still reads less than 60 s since the first giving up, so this capture may not give
  // up even though its duplication flaps just as long.
  duplicator_.every(t0 + 100ms, 1ms, 4000, ScriptedDuplicator::Loss{});
  run(t0 + 4s);
  EXPECT_TRUE(source_.errors.empty());
}

TEST_F(CaptureRecovery, AReopeningThatNoLongerFitsEndsTheCapture) {
  struct Case {
    platform::DuplicationMode start, reopened;
    std::uint32_t adapter;
    const char* text;
  } cases[] = {
      {{64, 32, platform::DuplicationFormat::Bgra8}, {128, 64, platform::DuplicationFormat::Bgra8}, 0,
       "captura DXGI: a saída mudou de modo (64x32 → 128x64)"},
      {{64, 32, platform::DuplicationFormat::Fp16}, {64, 32, platform::DuplicationFormat::Bgra8}, 0,
       "captura DXGI: o monitor saiu do HDR durante a transmissão"},
      {{64, 32, platform::DuplicationFormat::Bgra8}, {64, 32, platform::DuplicationFormat::Fp16}, 0,
       "captura DXGI: o monitor entrou em HDR durante a transmissão"},
      {{64, 32, platform::DuplicationFormat::Bgra8}, {64, 32, platform::DuplicationFormat::Bgra8}, 1,
       "captura DXGI: o monitor passou para outro adaptador (0 → 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    source_ = WorkerSourceLog{};
    source_.clock = &clock_;
    stop_->store(false);
    // Makes the next lookup the first one again, so the capture starts on adapter 0 and finds
    // c.adapter when it reopens.
    outputs_ = 0;
    next_adapter_ = c.adapter;
    // The capture is started in the mode of its first opening, so the mismatch appears only at the
    // reopening.
    hdr_ = c.start.format == platform::DuplicationFormat::Fp16;
    duplicator_.open_results = {c.start, c.reopened};
    const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
    duplicator_.at(t0 + 50ms, ScriptedDuplicator::Loss{});
    run(t0 + 1s);
    ASSERT_EQ(source_.errors.size(), 1u);
    EXPECT_EQ(source_.errors[0], c.text);
    // The loss is at 50 ms and the first reopening about 2 ms later. Ending before 100 ms shows
    // that a mismatch is final and not retried with the back-off.
    EXPECT_LT(clock_.now(), core::Instant{} + t0 + 100ms);
  }
}

TEST_F(CaptureRecovery, TheStillLostWarningComesEveryTenSecondsWithTheLastError) {
  core::log::Capture log;
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  duplicator_.at(100ms, ScriptedDuplicator::Loss{});
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Bgra8});
  // At up to 250 ms apart, 200 failures last well beyond the 25 s of the run, so the duplication
  // does not come back.
  for (int i = 0; i < 200; ++i) duplicator_.open_results.push_back(std::unexpected(std::string("E_ACCESSDENIED")));
  run(25s);
  EXPECT_EQ(log.find("captura DXGI: duplicação perdida (").size(), 1u);
  const auto still = log.find("captura DXGI: duplicação ainda perdida");
  // The time counts from the loss at 100 ms; a third warning would be due at 30.1 s, after the
  // end.
  ASSERT_EQ(still.size(), 2u);  // at 10.1 and 20.1 s
  EXPECT_EQ(*still[0].field("secs"), "10");
  EXPECT_EQ(*still[1].field("secs"), "20");
  EXPECT_EQ(*still[1].field("last_error"), "E_ACCESSDENIED");
  EXPECT_EQ(*still[1].field("reopened"), "0");
  EXPECT_GE(pushes_between(10s, 20s), 9u);  // the last frame once a second meanwhile
  EXPECT_TRUE(source_.errors.empty());
}

TEST_F(CaptureRecovery, ADuplicationLostRightAfterItsReopeningContinuesTheBackOff) {
  core::log::Capture log;
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  // The waits add up to 2 + 4 + 8 + 16 = 30 ms. Each of the first three reopenings meets a loss
  // already due, and the fourth finds none left.
  duplicator_.every(100ms, 1ms, 4, ScriptedDuplicator::Loss{});  // the first three reopenings are lost at once
  run(1s);
  ASSERT_EQ(open_times_.size(), 5u);
  // A reopening alone does not reset the wait: it goes on to 4, 8 and 16 ms instead of starting
  // again at 2.
  const std::int64_t expected_ms[] = {2, 4, 8, 16};
  for (std::size_t i = 2; i < open_times_.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(open_times_[i] - open_times_[i - 1]).count(),
              expected_ms[i - 1])
        << i;
  const auto back = log.find("captura DXGI: duplicação de volta");
  // The return is logged once, for the reopening that held, with the number of reopenings it took.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*back[0].field("reopened"), "4");
  EXPECT_TRUE(source_.errors.empty());
}

class FirstFrame : public CaptureWorker {
protected:
  // A fresh capture on the same clock, `offset` from now.
  core::Duration again() {
    // Only the log and the stop flag are renewed. first_image_, the script and the open results
    // stay as the test left them.
    source_ = WorkerSourceLog{};
    source_.clock = &clock_;
    stop_->store(false);
    return std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
  }
};

TEST_F(FirstFrame, AStaticDesktopGetsTheScreenCopyAt300MsThenHeartbeats) {
  core::log::Capture log;
  first_image_ = worker_screen({0x11, 0x22, 0x33, 0x00});
  // The copy goes out at 300 ms and its heartbeat at about 1.3 s, so two pushes fit before the
  // end.
  run(1500ms);
  ASSERT_EQ(source_.at.size(), 2u);
  EXPECT_GE(source_.at[0], core::Instant{} + 300ms);
  EXPECT_LT(source_.at[0], core::Instant{} + 302ms);
  // The fourth byte is masked off because the caps say BGRx, where it has no meaning.
  EXPECT_EQ(source_.first_pixel[0] & 0x00FFFFFFu, 0x112233u);  // RGBA became BGRA
  EXPECT_EQ(source_.pts[0], kPtsBase + static_cast<std::uint64_t>(ScriptedDuplicator::ticks(source_.at[0])));
  EXPECT_EQ(source_.first_pixel[1], source_.first_pixel[0]);  // the heartbeat repeats it
  const auto lines = log.find("captura DXGI: primeiro quadro por GDI (o desktop ainda não apresentou)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("hdr"), "false");
}

TEST_F(FirstFrame, NoneWhenTheDesktopPresentsFirstAndNoneBeforeTheSourcePlays) {
  int calls = 0;
  first_image_ = worker_screen({1, 2, 3, 4}, 64, 32, &calls);
  duplicator_.at(100ms, ScriptedDuplicator::bgra_present(0xFF445566u));
  run(1000ms);
  // The desktop presented at 100 ms, before the 300 ms were over, so no screen copy was even
  // taken.
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(source_.at.size(), 1u);
  EXPECT_EQ(source_.first_pixel[0], 0xFF445566u);

  // Not playing until 800 ms after the start: the copy waits for it, however late.
  const auto t0 = again();
  source_.playing = false;
  run(t0 + 1500ms, 30, [&](core::Instant now) {
    if (now >= core::Instant{} + t0 + 800ms) source_.playing = true;
  });
  // The copy is taken once the source can use it, not at 300 ms and not repeatedly while waiting.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(source_.at.size(), 1u);
  EXPECT_LT(source_.at[0] - (core::Instant{} + t0 + 800ms), 2ms);
}

TEST_F(FirstFrame, AFailedOrMisfitCopyIsGivenUpAfterOneWarning) {
  struct Case {
    std::function<std::expected<platform::RgbaImage, std::string>()> image;
    const char* warning;
    const char* w;
  } cases[] = {
      {worker_screen({1, 2, 3, 4}, 1920, 1080), "captura DXGI: o primeiro quadro (GDI) não tem o tamanho da duplicação",
       "1920"},
      {[] { return std::expected<platform::RgbaImage, std::string>(std::unexpected(std::string("sem tela"))); },
       "captura DXGI: o primeiro quadro (GDI) falhou; esperando o desktop apresentar", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    core::log::Capture log;
    const auto t0 = again();
    first_image_ = c.image;
    run(t0 + 2s);
    // Without a first frame there is nothing to repeat, so the two seconds pass without a
    // heartbeat as well.
    EXPECT_TRUE(source_.at.empty());
    const auto lines = log.find(c.warning);
    ASSERT_EQ(lines.size(), 1u);
    // A failed copy has no size to report, so this check is for the misfit alone.
    if (c.w) {
      EXPECT_EQ(*lines[0].field("w"), c.w);
      EXPECT_EQ(*lines[0].field("h"), "1080");
    }
  }
}

TEST_F(FirstFrame, InHdrTheCopyBecomesTheP010OfItsScRgbValue) {
  hdr_ = true;
  // The P010 of a desktop frame at scRGB 3.0 (the SDR white scale without a known level) …
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Fp16});
  // 0x4200 is 3.0 as a half float, which is 240 nits in scRGB.
  duplicator_.at(10ms, ScriptedDuplicator::fp16_present({0x4200, 0x4200, 0x4200, 0x3C00}));
  run(100ms);
  ASSERT_EQ(source_.first_pixel.size(), 1u);
  const std::uint32_t white = source_.first_pixel[0];
  // … is what a white screen copy gives; black is the narrow-range floor (64 << 6 in both Y samples).
  for (auto [rgba, expected] : {std::pair{std::array<std::uint8_t, 4>{255, 255, 255, 0}, white},
                                std::pair{std::array<std::uint8_t, 4>{0, 0, 0, 255}, 0x10001000u}}) {
    core::log::Capture log;
    const auto t0 = again();
    duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Fp16});
    first_image_ = worker_screen(rgba);
    run(t0 + 500ms);
    ASSERT_EQ(source_.first_pixel.size(), 1u);
    EXPECT_EQ(source_.first_pixel[0], expected);
    ASSERT_EQ(log.find("primeiro quadro por GDI").size(), 1u);
    EXPECT_EQ(*log.find("primeiro quadro por GDI")[0].field("hdr"), "true");
  }
}

TEST(FirstFrameSrgb, CodeTenIsOnTheLinearSegmentAndElevenOnThePowerOne) {
  const auto table = srgb_table(1.0f);
  EXPECT_EQ(table[0], 0u);
  // The sRGB curve changes formula at about 0.04045: 10/255 is 0.0392 and stays on the linear
  // part, 11/255 is 0.0431 and is already on the power part.
  EXPECT_EQ(table[10], float_to_half(static_cast<float>(10.0 / 255.0 / 12.92)));
  EXPECT_EQ(table[11], float_to_half(static_cast<float>(std::pow((11.0 / 255.0 + 0.055) / 1.055, 2.4))));
  EXPECT_NE(table[11], float_to_half(static_cast<float>(11.0 / 255.0 / 12.92)));
  EXPECT_EQ(table[255], 0x3C00u);
  EXPECT_EQ(srgb_table(3.0f)[255], 0x4200u);  // white at the default SDR white scale
  // The largest finite half float is 65504, so a million becomes infinity, 0x7C00.
  EXPECT_EQ(srgb_table(1e6f)[255], 0x7C00u);  // beyond the half range
  // A 2 x 2 image with four values a pixel needs 16 values, so ten must be refused instead of
  // being read past their end.
  const std::vector<std::uint16_t> wrong(10);
  auto view = fp16_frame_view(wrong, 2, 2);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "quadro FP16 inicial com o tamanho errado");
}

// The statistics report as the worker writes it.
class CaptureStatsWorker : public CaptureWorker {
protected:
  // Compares the whole message, because log.find also matches part of one and other messages begin
  // with the same words.
  static std::vector<core::log::Record> reports(const core::log::Capture& log) {
    std::vector<core::log::Record> out;
    for (auto& r : log.records())
      if (r.message == "captura DXGI") out.push_back(r);
    return out;
  }
};

TEST_F(CaptureStatsWorker, AStaticDesktopReportsJustUnderOneFpsWithoutPresentFields) {
  core::log::Capture log;
  first_image_ = worker_screen({9, 9, 9, 255});
  // The copy at 0.3 s and heartbeats from 1.3 to 9.3 s make ten pushes in the first window, nine
  // of them heartbeats. The last half second goes to the final report.
  run(10500ms);
  const auto lines = reports(log);
  ASSERT_EQ(lines.size(), 2u);  // at 10 s, and the final one
  const auto& r = lines[0];
  const double fps = std::stod(*r.field("fps"));
  EXPECT_LE(fps, 1.0);
  EXPECT_GE(fps, 0.9);
  EXPECT_EQ(*r.field("initial_grabs"), "1");
  EXPECT_EQ(*r.field("heartbeats"), "9");
  EXPECT_EQ(*r.field("presents_per_s"), "0.0");
  // Without a present there is nothing to measure, so these fields are left out instead of showing
  // a zero.
  EXPECT_EQ(r.field("present_interval_ms"), nullptr);
  EXPECT_EQ(r.field("present_to_acquire_ms"), nullptr);
  ASSERT_NE(r.field("acquire_to_push_ms"), nullptr);
  // The manual clock does not move between taking a frame and pushing it, hence exactly zero.
  EXPECT_EQ(*r.field("acquire_to_push_ms"), "0.00 / 0.00");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"fps", "pushed", "keyframe_repeats", "heartbeats", "presents_per_s",
                                             "rate_limited", "backpressure", "poll_repeats", "initial_grabs",
                                             "pointer_only", "dropped", "access_lost", "acquire_to_push_ms"}));
  // The next window starts empty.
  EXPECT_EQ(*lines[1].field("initial_grabs"), "0");
}

TEST_F(CaptureStatsWorker, ABusyDesktopReportsItsPresentsAndAStoppedCaptureItsFinalLine) {
  core::log::Capture log;
  duplicator_.every(10ms, 10ms, 1000, ScriptedDuplicator::bgra_present(0xFF000000u));  // 100 presents a second
  run(2s, 30);
  const auto lines = reports(log);
  ASSERT_EQ(lines.size(), 1u);  // only the final line, over the 2 s
  const auto& r = lines[0];
  EXPECT_NEAR(std::stod(*r.field("fps")), 30.0, 1.0);
  EXPECT_NEAR(std::stod(*r.field("presents_per_s")), 100.0, 1.0);
  // 200 presents in two seconds less the 60 pushed at 30 fps leave about 140.
  EXPECT_NEAR(std::stod(*r.field("rate_limited")), 140.0, 3.0);
  EXPECT_EQ(*r.field("present_interval_ms"), "10.00 / 10.00");
  ASSERT_NE(r.field("present_to_acquire_ms"), nullptr);
}

TEST(CaptureStats, ElementAgesAreReportedOnceAndANothingCaptureReportsNothing) {
  core::log::Capture log;
  auto appsrc = std::make_shared<AgeSamples>("appsrc");
  auto enc = std::make_shared<AgeSamples>("enc");
  // Unsorted on purpose: in order they are 1, 2, 30, which gives a median of 2 and a 95th
  // percentile of 30. The appsrc entry has no samples and is left out of the line.
  enc->ages_ms = {30.0f, 1.0f, 2.0f};
  const std::vector<std::shared_ptr<AgeSamples>> ages{appsrc, enc};
  CaptureStats stats;
  const core::Instant t0{};
  element_age_report(false, stats, ages, t0 + 9999ms);  // not yet: 9 whole seconds
  EXPECT_TRUE(log.records().empty());
  element_age_report(false, stats, ages, t0 + 10s);  // nothing at all happened: nothing, and the window grows
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(stats.window_start, t0);

  // One counter above zero is enough to make the same instant reportable. The report then clears
  // the counters and the samples and starts the next window at its own time.
  stats.timeouts = 1;
  element_age_report(false, stats, ages, t0 + 10s);
  auto lines = log.find("captura DXGI: idade na saída de cada elemento (ms, p50 / p95)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("ages"), "enc 2.00 / 30.00");
  EXPECT_TRUE(enc->ages_ms.empty());
  EXPECT_EQ(stats.window_start, t0 + 10s);
  EXPECT_EQ(stats.timeouts, 0u);

  log.clear();
  stats.pushed = 1;
  // The window began at 10 s, so one push in one second gives 1.0 fps.
  element_age_report(true, stats, ages, t0 + 11s);  // final: however short; no new samples, no ages line
  EXPECT_TRUE(log.find("idade na saída").empty());
  EXPECT_EQ(log.find("captura DXGI").size(), 1u);
  EXPECT_EQ(*log.find("captura DXGI")[0].field("fps"), "1.0");
}

class DxgiFrameDumpWorker : public CaptureWorker {
protected:
  test::TempDir dir_;
};

TEST_F(DxgiFrameDumpWorker, OneComposedFrameWithItsCursorIsDumpedPerCapture) {
  core::log::Capture log;
  const auto path = dir_.path() / "frame";
  dump_path_ = path.string();
  show_cursor_->store(true);
  // The shape and the pointer position are scripted before the present of the same instant, so the
  // first composed frame already contains the cursor.
  duplicator_.at(10ms, ScriptedDuplicator::ShapeChange{ScriptedDuplicator::color_shape(4, 4, 0xFF0000FFu)});
  duplicator_.at(10ms, ScriptedDuplicator::PointerMove{10, 10, true});
  duplicator_.every(10ms, 100ms, 5, ScriptedDuplicator::bgra_present(0xFF000000u));
  run(600ms);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "frame.cursor.png"));
  const auto done = log.find("captura DXGI: quadro com cursor gravado");
  // Five frames are composed but one is written; later frames leave the dump alone.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].field("path"), path.string());
  EXPECT_EQ(source_.at.size(), 5u);  // and the capture went on
}

TEST_F(DxgiFrameDumpWorker, AP010FrameIsNeverDumped) {
  core::log::Capture log;
  hdr_ = true;
  dump_path_ = (dir_.path() / "frame").string();
  show_cursor_->store(true);
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Fp16});
  duplicator_.every(10ms, 100ms, 3, ScriptedDuplicator::fp16_present({0x3C00, 0x3C00, 0x3C00, 0x3C00}));
  run(400ms);
  // The refusal is logged once for the capture, not for each of its three frames.
  EXPECT_EQ(log.find("captura DXGI: TAVIMO_DXGI_DUMP ignorado (quadro P010 em HDR)").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(source_.at.size(), 3u);
}

TEST(CaptureCaps, MasteringAndContentLightFollowTheMonitor) {
  MonitorInfo m;
  m.red_primary = {0.708f, 0.292f};
  m.green_primary = {0.170f, 0.797f};
  m.blue_primary = {0.131f, 0.046f};
  m.white_point = {0.3127f, 0.329f};
  m.max_luminance = 1000.4f;
  m.min_luminance = 0.05f;
  m.max_full_frame_luminance = 1500.0f;  // above the maximum: the maximum is taken
  auto caps = capture_caps(3840, 2160, 0, true, m);
  // Chromaticities are scaled by 50000 and luminances by 10000: 0.708 becomes 35400, 1000.4 nits
  // becomes 10004000 and 0.05 nits becomes 500. A frame rate of 0 is written as 1/1.
  EXPECT_EQ(caps.caps,
            "video/x-raw,format=P010_10LE,width=3840,height=2160,framerate=1/1,colorimetry=bt2100-pq,chroma-site=mpeg2,"
            "mastering-display-info=35400:14600:8500:39850:6550:2300:15635:16450:10004000:500,"
            "content-light-level=(string)1000:1000");
  ASSERT_TRUE(caps.color.mastering);
  EXPECT_EQ(caps.color.mastering->red.x, 35400);
  EXPECT_EQ(caps.color.mastering->max_luminance, 10004000u);
  // Content light is in whole nits, so 1000.4 becomes 1000; the full-frame value of 1500 is first
  // lowered to the maximum.
  EXPECT_EQ(caps.color.light, (protocol::ContentLight{1000, 1000}));

  // Luminances that are zero or negative carry no information, so the content light is left out of
  // both the caps string and the colour description.
  m.max_luminance = 0;
  m.max_full_frame_luminance = -3;
  caps = capture_caps(64, 32, 60, true, m);
  EXPECT_EQ(caps.caps.find("content-light-level"), std::string::npos);
  EXPECT_FALSE(caps.color.light);
  EXPECT_FALSE(capture_caps(64, 32, 60, true, std::nullopt).color.mastering);
}

}  // namespace
}  // namespace tavimo::capture::dxgi
