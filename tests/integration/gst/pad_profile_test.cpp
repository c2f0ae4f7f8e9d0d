// The negotiated profile of a payloader in a playing pipeline.
#include "media/pad_profile.hpp"

#include <gtest/gtest.h>

#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"

namespace tavimo::media {
namespace {

class PadProfile : public tavimo::testing::GstTest {};

TEST_F(PadProfile, ReadsTheSinkCapsOfAPlayingPayloader) {
  TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_element("x264enc"), "x264enc");
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=180,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast ! video/x-h264,profile=high ! rtph264pay name=pay ! "
      "fakesink name=sink",
      &error);
  ASSERT_TRUE(p) << (error ? error->message : "");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstState state = GST_STATE_NULL;
  ASSERT_EQ(gst_element_get_state(p, &state, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  auto profile = pad_profile(p, "pay");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->first, "high");
  EXPECT_FALSE(profile->second.empty());  // x264enc gives its level
  // No such element; an element without a sink pad; a pad without caps yet.
  EXPECT_FALSE(pad_profile(p, "nothing"));
  EXPECT_FALSE(pad_profile(p, "videotestsrc0"));
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  EXPECT_FALSE(pad_profile(nullptr, "pay"));
}

}  // namespace
}  // namespace tavimo::media
