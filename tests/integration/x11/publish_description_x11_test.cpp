// The monitor form of the publish description captures an Xvfb screen.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/capture/publish_description.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/pipeline_runner.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::capture {
namespace {

class PublishDescriptionX11 : public testing::GstTest {};

TEST_F(PublishDescriptionX11, MonitorFormHonoursTheHeightLimitOnXvfb) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("ximagesrc"), "ximagesrc");
  auto xvfb = testing::Xvfb::start("1280x720x24");
  ASSERT_TRUE(xvfb);
  // A client that opens X without naming a display uses DISPLAY, so it must point at this server
  // before the pipeline starts.
  setenv("DISPLAY", xvfb->display().c_str(), 1);

  PublishInputs in;
  in.target = session::MonitorTarget{"screen", 0, 1280, 720, 0, 0};
  in.preset.audio = false;
  in.preset.height = 360;
  in.encoder = {settings::VideoCodec::H264, "x264enc", false};
  // Stands in for the monitor lookup: whatever point is asked for, the answer is the 1280x720
  // monitor at the origin.
  const MonitorAt screen = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 1280, 720, false});
  };
  const auto text = publish_description_for_target(kLinuxProfile, in, screen);
  ASSERT_TRUE(text);
  // The end coordinates are inclusive, so a width of 1280 from 0 ends at 1279 and a height of 720
  // at 719.
  EXPECT_EQ(text->rfind("ximagesrc name=capture_source startx=0 starty=0 endx=1279 endy=719 ", 0), 0u) << *text;

  std::string error;
  GstElement* pipeline = testing::parse_pipeline(*text, error);
  ASSERT_NE(pipeline, nullptr) << error;
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "capture_source");
  ASSERT_NE(source, nullptr);
  // The source ends the stream after ten frames; a live screen capture would otherwise never reach
  // the end that the runner waits for.
  g_object_set(source, "num-buffers", 10, nullptr);
  gst_object_unref(source);
  auto run = testing::run_until_eos(pipeline, {"rtp"}, {"pay.sink"});
  gst_object_unref(pipeline);
  EXPECT_TRUE(run.finished) << run.error;
  EXPECT_GE(run.samples["rtp"], 1);
  // The height limit of 360 halves 720, and keeping the aspect ratio halves 1280 to 640. The size
  // is read at the payloader's input, so it is that of the encoded stream.
  EXPECT_NE(run.caps_of("pay", "sink").find("width=(int)640, height=(int)360"), std::string::npos)
      << run.caps_of("pay", "sink");
}

}  // namespace
}  // namespace tavimo::capture
