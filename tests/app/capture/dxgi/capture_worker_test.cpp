#include "app/capture/dxgi/capture_worker.hpp"
#include "app/capture/dxgi/recovery.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/scripted_duplicator.hpp"

namespace tavimo::capture::dxgi {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDuplicator;

// What the fake appsrc saw: one entry a push.
struct WorkerSourceLog {
  const core::ManualClock* clock = nullptr;
  bool playing = true;
  std::uint64_t level = 0;
  PushFlow answer = PushFlow::Accepted;
  std::shared_ptr<InFlight> feed;  // frames pushed enter this queue (an encoder that never outputs)
  std::string caps;
  std::vector<std::uint64_t> pts;
  std::vector<core::Instant> at;
  std::vector<std::uint32_t> first_pixel;
  std::vector<std::string> errors;
};

class WorkerFakeSource final : public CaptureSource {
public:
  explicit WorkerFakeSource(WorkerSourceLog& log) : log_(log) {}
  std::expected<void, std::string> set_caps(const std::string& caps) override {
    log_.caps = caps;
    return {};
  }
  std::optional<std::uint64_t> running_time() override {
    if (!log_.playing) return std::nullopt;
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
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override { source_.clock = &clock_; }

  // Runs the worker on the scripted duplicator until `end` (virtual time) on this thread.
  void run(core::Duration end, std::uint32_t fps = 30, std::function<void(core::Instant)> tick = {},
           bool in_flight_enabled = false) {
    auto [tx, rx] = core::make_channel<Readiness>(1);
    WorkerStart s;
    s.ready = std::move(tx);
    s.source = std::make_unique<WorkerFakeSource>(source_);
    s.wait = std::make_unique<WorkerVirtualWait>(clock_, *stop_, core::Instant{} + end, std::move(tick));
    s.output = [this] {
      ++outputs_;
      return std::expected<DxgiOutput, std::string>(DxgiOutput{"screen", {0, 0, 64, 32}, outputs_ > 1 ? next_adapter_ : 0u});
    };
    s.duplicator = [this] { return std::make_unique<Forwarding>(duplicator_, clock_, open_times_); };
    s.clock = &clock_;
    s.stop = stop_;
    s.show_cursor = show_cursor_;
    s.keyframe = keyframe_;
    s.in_flight = in_flight_ ? in_flight_ : std::make_shared<InFlight>(clock_, in_flight_enabled);
    s.counters = counters_;
    s.fps = fps;
    s.hdr = hdr_;
    dxgi_capture_worker(std::move(s));
    ready_ = rx.try_recv().value_or(std::unexpected(std::string("nenhuma prontidão")));
  }

  // The worker owns its duplicator; the test keeps the script.
  struct Forwarding final : platform::Duplicator {
    Forwarding(ScriptedDuplicator& d, const core::Clock& c, std::vector<core::Instant>& t) : d(d), clock(c), times(t) {}
    std::expected<platform::DuplicationMode, std::string> open(const platform::DuplicationRect& r, bool f) override {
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

  std::size_t pushes_between(core::Duration from, core::Duration to) const {
    std::size_t n = 0;
    for (auto t : source_.at) n += t >= core::Instant{} + from && t < core::Instant{} + to;
    return n;
  }

  core::ManualClock clock_;
  ScriptedDuplicator duplicator_{clock_, {64, 32, platform::DuplicationFormat::Bgra8}};
  WorkerSourceLog source_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> show_cursor_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KeyframeRequest> keyframe_ = std::make_shared<KeyframeRequest>(false);
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
  bool hdr_ = false;
  int outputs_ = 0;
  std::uint32_t next_adapter_ = 0;
  std::vector<core::Instant> open_times_;
  Readiness ready_ = std::unexpected(std::string());
};

TEST_F(CaptureWorker, StaticDesktopSendsAHeartbeatASecondWithANewPts) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF112233u));
  run(3500ms);
  ASSERT_TRUE(ready_);
  EXPECT_EQ(ready_->depth, protocol::ColorDepth::Eight);
  EXPECT_EQ(source_.caps, "video/x-raw,format=BGRx,width=64,height=32,framerate=30/1");
  ASSERT_EQ(source_.pts.size(), 4u);  // the frame, then 1, 2 and 3 s later
  for (std::size_t i = 0; i < source_.pts.size(); ++i) {
    EXPECT_EQ(source_.pts[i], kPtsBase + static_cast<std::uint64_t>(ScriptedDuplicator::ticks(source_.at[i])));
    EXPECT_EQ(source_.first_pixel[i], 0xFF112233u);
    if (i > 0) {
      EXPECT_NEAR(std::chrono::duration<double>(source_.at[i] - source_.at[i - 1]).count(), 1.0, 0.002);
    }
  }
  EXPECT_EQ(counters_->pushed.load(), 4u);
  EXPECT_EQ(duplicator_.frames, duplicator_.releases);
  EXPECT_FALSE(duplicator_.held());
}

TEST_F(CaptureWorker, KeyframeRequestIsAnsweredAtOnce) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  bool requested = false;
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
  run(900ms, 30);
  ASSERT_EQ(source_.at.size(), 4u);
  const double interval = 1.0 / 30;
  for (std::size_t i = 1; i < 4; ++i) {
    const double after = std::chrono::duration<double>(source_.at[i] - source_.at[0]).count();
    EXPECT_NEAR(after, (static_cast<double>(i) + 0.5) * interval, 0.002) << i;
  }
}

TEST_F(CaptureWorker, A144HzDesktopAt60FpsGives60PushesASecond) {
  duplicator_.every(1ms, std::chrono::nanoseconds(6'944'444), 144 * 3, ScriptedDuplicator::bgra_present(0xFF000000u));
  run(3s, 60);
  EXPECT_NEAR(static_cast<double>(pushes_between(1s, 3s)), 120.0, 2.0);
  EXPECT_EQ(duplicator_.frames, duplicator_.releases);
}

TEST_F(CaptureWorker, PointerOnlyMovesMakeFramesOnlyWhenTheCursorIsDrawn) {
  for (bool drawn : {true, false}) {
    SCOPED_TRACE(drawn);
    source_ = WorkerSourceLog{};
    source_.clock = &clock_;
    stop_->store(false);
    show_cursor_->store(drawn);
    const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
    duplicator_.at(t0 + 10ms, ScriptedDuplicator::ShapeChange{ScriptedDuplicator::color_shape(4, 4, 0xFF0000FFu)});
    duplicator_.at(t0 + 10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
    duplicator_.every(t0 + 100ms, 100ms, 5, ScriptedDuplicator::PointerMove{0, 0, true});
    run(t0 + 800ms);
    EXPECT_EQ(source_.at.size(), drawn ? 6u : 1u);
    if (drawn) {
      EXPECT_EQ(source_.first_pixel.back(), 0xFF0000FFu);  // the cursor over the top-left pixel
    }
  }
}

TEST_F(CaptureWorker, InFlightLimitDropsWhileTheEncoderWorksAndPassesWhenItStalls) {
  in_flight_ = std::make_shared<InFlight>(clock_, true);
  source_.level = 3;
  duplicator_.every(10ms, 40ms, 25, ScriptedDuplicator::bgra_present(0xFF000000u));
  // The encoder answers until 500 ms, then stalls.
  run(1s, 30, [&](core::Instant now) {
    if (now < core::Instant{} + 500ms) record_frame_encoded(*in_flight_, std::nullopt);
  });
  EXPECT_EQ(pushes_between(0ms, 500ms), 0u);
  EXPECT_GT(pushes_between(570ms, 1s), 8u);  // two intervals after the last output frames pass again
  EXPECT_GE(counters_->dropped.load(), 12u);
}

TEST_F(CaptureWorker, NotPlayingDropsSilentlyAndARefusedPushEndsTheWorker) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  source_.playing = false;
  run(200ms);
  EXPECT_TRUE(source_.at.empty());
  EXPECT_EQ(counters_->dropped.load(), 0u);

  source_.playing = true;
  source_.answer = PushFlow::Flushing;
  stop_->store(false);
  duplicator_.every(210ms, 40ms, 10, ScriptedDuplicator::bgra_present(0xFF000000u));
  run(10s);
  EXPECT_EQ(source_.at.size(), 1u);  // ended at the first refusal, long before the 10 s
  EXPECT_LT(clock_.now(), core::Instant{} + 1s);
  EXPECT_TRUE(source_.errors.empty());
}

TEST_F(CaptureWorker, AcquireFailurePostsTheElementError) {
  duplicator_.at(10ms, ScriptedDuplicator::Failure{"E_FAIL"});
  run(1s);
  ASSERT_EQ(source_.errors.size(), 1u);
  EXPECT_EQ(source_.errors[0], "captura DXGI: AcquireNextFrame: E_FAIL");
}

TEST_F(CaptureWorker, StartFailuresAreTheReadinessValue) {
  duplicator_.open_results.push_back(std::unexpected(std::string("sem duplicação")));
  run(1s);
  ASSERT_FALSE(ready_);
  EXPECT_EQ(ready_.error(), "sem duplicação");
}

TEST_F(CaptureWorker, Fp16FramesBecomeP010WithHdrCaps) {
  hdr_ = true;
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Fp16});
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
    reset_give_up_for_tests();
  }
  void TearDown() override { reset_give_up_for_tests(); }
};

TEST_F(CaptureRecovery, FailedReopeningsBackOffUpTo250MsThenTheDuplicationComesBack) {
  duplicator_.at(10ms, ScriptedDuplicator::bgra_present(0xFF000000u));
  duplicator_.at(100ms, ScriptedDuplicator::Loss{});
  duplicator_.open_results.push_back(platform::DuplicationMode{64, 32, platform::DuplicationFormat::Bgra8});
  for (int i = 0; i < 9; ++i) duplicator_.open_results.push_back(std::unexpected(std::string("E_ACCESSDENIED")));
  duplicator_.at(2500ms, ScriptedDuplicator::bgra_present(0xFF0000FFu));
  run(3s);
  ASSERT_EQ(open_times_.size(), 11u);  // the start, nine failures, the reopening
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
  duplicator_.every(100ms, 1ms, 4000, ScriptedDuplicator::Loss{});  // every reopened duplication is lost at once
  run(4s);
  ASSERT_EQ(source_.errors.size(), 1u);
  EXPECT_TRUE(source_.errors[0].starts_with("captura DXGI: duplicação reaberta ")) << source_.errors[0];
  const auto given_up = clock_.now();
  // More than 2 whole seconds after the loss at 100 ms: 3 s.
  EXPECT_GE(given_up, core::Instant{} + 3100ms);
  EXPECT_LT(given_up, core::Instant{} + 3400ms);
  EXPECT_TRUE(source_.errors[0].ends_with("em 3.0 s")) << source_.errors[0];

  // Another capture flapping within 60 s keeps trying.
  source_.errors.clear();
  stop_->store(false);
  const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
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
    outputs_ = 0;
    next_adapter_ = c.adapter;
    hdr_ = c.start.format == platform::DuplicationFormat::Fp16;
    duplicator_.open_results = {c.start, c.reopened};
    const auto t0 = std::chrono::duration_cast<core::Duration>(clock_.now().time_since_epoch());
    duplicator_.at(t0 + 50ms, ScriptedDuplicator::Loss{});
    run(t0 + 1s);
    ASSERT_EQ(source_.errors.size(), 1u);
    EXPECT_EQ(source_.errors[0], c.text);
    EXPECT_LT(clock_.now(), core::Instant{} + t0 + 100ms);
  }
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
  EXPECT_EQ(caps.caps,
            "video/x-raw,format=P010_10LE,width=3840,height=2160,framerate=1/1,colorimetry=bt2100-pq,chroma-site=mpeg2,"
            "mastering-display-info=35400:14600:8500:39850:6550:2300:15635:16450:10004000:500,"
            "content-light-level=(string)1000:1000");
  ASSERT_TRUE(caps.color.mastering);
  EXPECT_EQ(caps.color.mastering->red.x, 35400);
  EXPECT_EQ(caps.color.mastering->max_luminance, 10004000u);
  EXPECT_EQ(caps.color.light, (protocol::ContentLight{1000, 1000}));

  m.max_luminance = 0;
  m.max_full_frame_luminance = -3;
  caps = capture_caps(64, 32, 60, true, m);
  EXPECT_EQ(caps.caps.find("content-light-level"), std::string::npos);
  EXPECT_FALSE(caps.color.light);
  EXPECT_FALSE(capture_caps(64, 32, 60, true, std::nullopt).color.mastering);
}

}  // namespace
}  // namespace tavimo::capture::dxgi
