// The periodic work on a running pipeline: the encoded size from the payloader's caps and the colour the
// encoder receives, posted once.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/capture/periodic_work.hpp"
#include "gst_fixture.hpp"
#include "tests/app/capture/scripted_peers.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;

// Plays a raw-video pipeline in which two identity elements stand where the encoder and the
// payloader would be, then runs the periodic work by hand at two simulated times and reads what it
// left in the host. The identities pass the caps through unchanged, so no encoder plugin is
// needed.
class PeriodicWorkRun : public testing::GstTest {};

TEST_F(PeriodicWorkRun, EncodedSizeAndTheEncoderSignalLineOnce) {
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=180,framerate=30/1,colorimetry=bt709 ! "
      "identity name=enc ! identity name=pay ! fakesink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);

  leg_testing::ScriptedLeg leg;
  PeriodicState state;
  const auto start = leg.host.clock_.now();
  // The loop counts from this same clock reading, so its passes lie exactly one and two seconds
  // later without real waiting.
  state.last_sample = start;
  for (auto at : {1s, 2s}) {
    PeriodicContext ctx{.host = leg.host, .peers = leg.peers, .state = state, .control = leg.control,
                        .encoders = leg.encoders};
    ctx.pipeline = pipeline;
    send_periodic_keyframes(ctx, start + at);
  }
  const auto status = leg.host.snapshot();
  EXPECT_EQ(status.transmission->width, 320u);
  EXPECT_EQ(status.transmission->height, 180u);
  // Both passes saw the same caps, so a single line shows that the second did not post again.
  ASSERT_EQ(leg.host.lines.size(), 1u);
  EXPECT_TRUE(leg.host.lines[0].starts_with("sinal no codificador: ")) << leg.host.lines[0];
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace tavimo::capture
