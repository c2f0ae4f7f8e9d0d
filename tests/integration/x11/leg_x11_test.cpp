// The transmit side's capture checks on an Xvfb screen: the pointer hidden and shown live in a running
// ximagesrc, and a captured window that closes reaching the pipeline's bus as the end of the capture.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/capture/capture_target.hpp"
#include "app/capture/cursor_visibility.hpp"
#include "app/capture/periodic_work.hpp"
#include "platform/display.hpp"
#include "tests/app/capture/scripted_peers.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;

// Each test gets its own Xvfb server, an X connection for changing what is on the screen, and at
// most one live pipeline that captures it.
class LegX11 : public testing::GstTest {
protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_element("ximagesrc")) {
      TAVIMO_REQUIRE_COMPONENT(false, "Xvfb and ximagesrc");
    }
    server_ = testing::Xvfb::start("640x360x24");
    ASSERT_TRUE(server_);
    x_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(x_, nullptr);
  }
  // Runs even when SetUp stopped early, hence the null checks. An element must reach the NULL
  // state before its last reference goes, and the server outlives both clients because it is a
  // member destroyed with the fixture.
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (x_) XCloseDisplay(x_);
  }
  GstElement* play(const std::string& source) {
    // The fixed BGRx format makes frames comparable byte for byte. The sink holds one buffer and
    // drops older ones, so a pull gives a recent frame rather than a backlog.
    const auto launch = source + " display-name=" + server_->display() +
                        " use-damage=false ! videoconvert ! video/x-raw,format=BGRx ! "
                        "appsink name=sink sync=false max-buffers=1 drop=true";
    pipeline_ = gst_parse_launch(launch.c_str(), nullptr);
    EXPECT_NE(pipeline_, nullptr);
    EXPECT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return pipeline_;
  }
  // The pixels of a frame taken after `skip` newer ones, so that a change has reached it.
  std::vector<std::uint8_t> frame(int skip = 4) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    std::vector<std::uint8_t> out;
    // Each pull overwrites the last, so the default of 4 takes five samples and returns the fifth.
    // If a pull times out or the stream ends, the result is the latest frame already copied, or
    // empty if there was none.
    for (int i = 0; i <= skip; ++i) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
      if (sample == nullptr) break;
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        out.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    return out;
  }

  std::unique_ptr<testing::Xvfb> server_;
  Display* x_ = nullptr;
  GstElement* pipeline_ = nullptr;
};

TEST_F(LegX11, CursorVisibilityTogglesThePointerLive) {
  // Puts the pointer at a known place inside the 640x360 screen, so that showing or hiding it
  // changes the picture. Nothing else on the screen changes, which is what lets whole frames be
  // compared for equality.
  XWarpPointer(x_, 0, DefaultRootWindow(x_), 0, 0, 0, 0, 200, 150);
  XSync(x_, False);
  play("ximagesrc name=capture_source show-pointer=true");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "capture_source");
  EXPECT_TRUE(capture_supports_show_cursor(source));
  gst_object_unref(source);

  const auto with_pointer = frame();
  ASSERT_FALSE(with_pointer.empty());
  leg_testing::LegHost host;
  CursorState state;
  CursorTarget target;
  target.pipeline = pipeline_;
  bool restarted = false;
  target.request_restart = [&](bool) { restarted = true; };

  // The flag says that the pointer is to be left out of the capture: true hides it and false
  // brings it back, as the frames and the logged lines below confirm.
  ASSERT_EQ(set_capture_cursor_visible(host, state, true, target), CursorChange::Live);
  const auto hidden = frame();
  EXPECT_NE(hidden, with_pointer);
  ASSERT_EQ(set_capture_cursor_visible(host, state, false, target), CursorChange::Live);
  EXPECT_EQ(frame(), with_pointer);
  EXPECT_FALSE(restarted);  // no live change prepared
  EXPECT_EQ(host.lines, (std::vector<std::string>{"cursor fora da captura (controle remoto): ao vivo",
                                                  "cursor de volta à captura: ao vivo"}));

  // The picture without the pointer is what a capture started without it gives.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  // play() overwrites pipeline_, so the first pipeline has to be stopped and released here;
  // TearDown then only sees the second.
  gst_object_unref(pipeline_);
  play("ximagesrc name=capture_source show-pointer=false");
  EXPECT_EQ(frame(), hidden);
}

TEST_F(LegX11, WindowClosedEndsTheCaptureThroughTheBus) {
  // An Xlib error handler belongs to the whole process and remains after this test, so the clock
  // passed to it is static.
  static core::ManualClock x_clock;
  platform::install_x11_error_handler(x_clock);
  Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 10, 10, 160, 90, 0, 0, 0xffffff);
  // The parent's pid marks the window as belonging to another process than the test. Xlib takes
  // 32-bit property data as an array of longs, hence the type.
  const unsigned long other_pid = static_cast<unsigned long>(getppid());
  XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&other_pid), 1);
  XMapWindow(x_, w);
  XSync(x_, False);
  play("ximagesrc name=capture_source xid=" + std::to_string(w) + " show-pointer=false");
  // A frame must arrive before the window is destroyed, which proves that the capture was running.
  ASSERT_FALSE(frame(1).empty());

  auto display = platform::make_x11_display(server_->display());
  leg_testing::ScriptedLeg leg;
  PeriodicState state;
  const auto start = leg.host.clock_.now();
  state.last_sample = start;
  // One periodic pass at a chosen offset from the start. The clock is moved by hand, so no real
  // time passes; the context is rebuilt for each pass while state carries over between them.
  auto tick = [&](core::Duration at) {
    PeriodicContext ctx{.host = leg.host, .peers = leg.peers, .state = state, .control = leg.control,
                        .encoders = leg.encoders};
    ctx.pipeline = pipeline_;
    ctx.window = session::WindowTarget{"janela", "app", static_cast<std::uint32_t>(w), 0};
    ctx.target_valid = [&](const session::CaptureTarget& t) { return capture_target_valid(t, *display); };
    leg.host.clock_.advance_to(start + at);
    return send_periodic_keyframes(ctx, start + at);
  };
  EXPECT_FALSE(tick(1s).capture_gone);

  XDestroyWindow(x_, w);
  XSync(x_, False);
  bool gone = false;
  // Passes are 500 ms apart in manual time and stop at the first that reports the loss, since the
  // || skips the call after that. The test doesn't fix which pass notices.
  for (auto at : {1500ms, 2000ms, 2500ms}) gone = gone || tick(at).capture_gone;
  EXPECT_TRUE(gone);

  // This wait is in real time, unlike the passes above. The message must come from the pipeline
  // itself, which posts end of stream once its sinks have reached it, and not from a single
  // element.
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* eos = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_EOS);
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(GST_MESSAGE_SRC(eos), GST_OBJECT(pipeline_));
  gst_message_unref(eos);
  gst_object_unref(bus);
}

}  // namespace
}  // namespace tavimo::capture
