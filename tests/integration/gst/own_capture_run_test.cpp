// The own capture feeding a real encoder: scripted desktop → appsrc → x264enc → appsink.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/capture/dxgi/capture_counters.hpp"
#include "app/capture/dxgi/own_capture_start.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/scripted_duplicator.hpp"

namespace tavimo::capture::dxgi {
namespace {

using namespace std::chrono_literals;

// Real waits that also move the scripted desktop's clock, so its timeline plays alongside the pipeline.
class OwnRunPacedWait final : public FrameWait {
public:
  explicit OwnRunPacedWait(core::ManualClock& clock) : clock_(clock) {}
  // Sleeping comes first, so scripted events become due only once the same real time has passed.
  void wait(core::Duration d) override {
    std::this_thread::sleep_for(d);
    clock_.advance(d);
  }

private:
  core::ManualClock& clock_;
};

// The capture owns the duplicator it is given, but the test must read the script's counters after
// the capture is gone. This thin wrapper can be destroyed with the capture while the scripted
// object stays in the fixture.
struct OwnRunForwarding final : platform::Duplicator {
  explicit OwnRunForwarding(testing::ScriptedDuplicator& d) : d(d) {}
  std::expected<platform::DuplicationMode, std::string> open(const platform::DuplicationRect& r, bool f) override {
    return d.open(r, f);
  }
  platform::AcquireResult acquire() override { return d.acquire(); }
  std::expected<platform::PointerShape, std::string> pointer_shape() override { return d.pointer_shape(); }
  std::expected<void, std::string> release_frame() override { return d.release_frame(); }
  void close() override { d.close(); }
  testing::ScriptedDuplicator& d;
};

// Holds the encoder pipeline, the scripted desktop and the replaced dependencies for one capture.
// The dependencies point back into the fixture, so the capture must be gone before the clock and
// the duplicator are; declaring capture_ last also ensures this on destruction.
class OwnCaptureRun : public testing::GstTest {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
    // With max-bytes=0 only the two-buffer limit counts, and a full appsrc drops its oldest frame
    // instead of blocking the capture. zerolatency makes the encoder emit a frame without waiting
    // for later ones. A key-int-max of 10000 frames, over five minutes at 30 fps, keeps periodic
    // keyframes out of the test, so a second keyframe has to come from the request.
    pipeline_ = gst_parse_launch(
        "appsrc name=capture_source format=time is-live=true do-timestamp=false block=false max-bytes=0 "
        "max-buffers=2 leaky-type=downstream ! videoconvert ! "
        "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=10000 ! "
        "appsink name=out sync=false max-buffers=100",
        nullptr);
    ASSERT_NE(pipeline_, nullptr);
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "capture_source");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    deps_.clock = &clock_;
    deps_.wait = [this] { return std::make_unique<OwnRunPacedWait>(clock_); };
    deps_.duplicator = [this] { return std::make_unique<OwnRunForwarding>(duplicator_); };
    // Echoes the requested monitor's name and rectangle, so no real display is looked up.
    deps_.output = [](const session::MonitorTarget& m) -> std::expected<DxgiOutput, std::string> {
      return DxgiOutput{m.name, {m.x, m.y, m.width, m.height}, 0};
    };
    deps_.monitor = [](std::int32_t, std::int32_t) { return std::optional<MonitorInfo>{}; };
    deps_.latency_trace = true;
  }
  void TearDown() override {
    // The pipeline stops before the capture is destroyed, and the element references go last. The
    // null checks matter because TearDown also runs when SetUp gave up early.
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    capture_.reset();
    if (sink_) gst_object_unref(sink_);
    if (appsrc_) gst_object_unref(appsrc_);
    if (pipeline_) gst_object_unref(pipeline_);
  }

  // The next encoded buffer's keyframe-ness, or none within 10 s.
  std::optional<bool> next_is_keyframe() {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND);
    if (sample == nullptr) return std::nullopt;
    // Encoders flag frames that depend on earlier ones as delta units, so a missing flag means a
    // keyframe.
    const bool key = !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT);
    gst_sample_unref(sample);
    return key;
  }

  core::ManualClock clock_;
  testing::ScriptedDuplicator duplicator_{clock_, {320, 180, platform::DuplicationFormat::Bgra8}};
  DxgiCaptureDeps deps_;
  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstElement* sink_ = nullptr;
  std::unique_ptr<DxgiCapture> capture_;
};

TEST_F(OwnCaptureRun, FramesFlowAndADownstreamKeyframeRequestIsAnsweredOnAStaticDesktop) {
  duplicator_.every(5ms, 33ms, 10, testing::ScriptedDuplicator::bgra_present(0xFF8040C0u));
  auto started = start_dxgi_capture(session::MonitorTarget{"screen", 0, 320, 180, 0, 0}, pipeline_, appsrc_, 30, true,
                                    protocol::ColorSpec{}, deps_);
  ASSERT_TRUE(started) << started.error();
  // Moved into the fixture at once, so TearDown still destroys it if a later assertion leaves the
  // test.
  capture_ = std::move(*started);
  ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Comparing the optional with true also fails on a timeout, since an empty optional is not equal
  // to true.
  ASSERT_EQ(next_is_keyframe(), true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_is_keyframe().has_value());
  // Let the scripted presents run out: the desktop is static from here on.
  while (duplicator_.pending() > 0) std::this_thread::sleep_for(5ms);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0)) gst_sample_unref(s);

  // Sent at the sink, the event travels upstream to the encoder. GST_CLOCK_TIME_NONE asks for the
  // keyframe as soon as possible, but the encoder needs an input frame to make one, and the static
  // desktop presents nothing new, so the capture has to supply it.
  gst_element_send_event(sink_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1));
  std::optional<bool> key;
  // A delta frame already on its way may arrive first, so up to three buffers are tried.
  for (int i = 0; i < 3 && key != true; ++i) key = next_is_keyframe();
  EXPECT_EQ(key, true);
  // One opening keyframe, three more buffers and one answer to the request make at least five
  // pushed frames.
  EXPECT_GE(capture_->counters()->pushed.load(), 5u);

  // Dropped while frames flow, with the pipeline already stopped: the worker is joined.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  capture_.reset();
  // Read only after the capture is destroyed, when the counts can no longer change; equal counts
  // mean each acquired frame was released.
  EXPECT_EQ(duplicator_.frames, duplicator_.releases);
}

}  // namespace
}  // namespace tavimo::capture::dxgi
