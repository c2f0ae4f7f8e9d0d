// Encoder rates and keyframe requests on real encoder elements: the property each factory takes, its
// range, and a force-key-unit that yields a keyframe.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/capture/encoder_control.hpp"
#include "gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"

namespace tavimo::capture {
namespace {

using testing::have_element;

// Sets rates on real and fake encoder elements and reads the property back, then asks running
// encoders for keyframes. The rate cases leave their pipeline in the NULL state, since properties
// can be read without any data flowing. Elements are found by name, "enc_" and the layer's rid or
// plain "enc", so the names given here must match what the code under test looks for. The keyframe
// case plays a live source and counts keyframes with a pad probe.
class EncoderControlRun : public testing::GstTest {
protected:
  // Hides the base class's static function, so that one has to be called by hand, and first: the
  // fakes can be registered only after GStreamer is initialised.
  static void SetUpTestSuite() {
    GstTest::SetUpTestSuite();
    testing::register_fake_hardware_encoders();
  }
  // Tests with several cases also call it between them to drop the previous pipeline. pipeline_
  // keeps its old value, so a new pipeline must be assigned before anything uses it again.
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  // A pipeline holding encoders of one factory, named as given, left in the NULL state.
  GstElement* encoders(const char* factory, std::initializer_list<const char*> names) {
    pipeline_ = gst_pipeline_new("p");
    // The bin takes ownership of each new element, so releasing the pipeline releases the
    // encoders.
    for (const char* name : names) gst_bin_add(GST_BIN(pipeline_), gst_element_factory_make(factory, name));
    return pipeline_;
  }
  guint64 property(const char* element, const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), element);
    GValue value = G_VALUE_INIT;
    g_object_get_property(G_OBJECT(e), name, &value);
    // The rate is an unsigned int on x264enc and a signed int on vp9enc. No other type is handled.
    guint64 out = G_VALUE_HOLDS_UINT(&value) ? g_value_get_uint(&value) : static_cast<guint64>(g_value_get_int(&value));
    g_value_unset(&value);
    gst_object_unref(e);
    return out;
  }

  GstElement* pipeline_ = nullptr;
};

EncoderPlan three_layers(std::string encoder) {
  EncoderPlan plan;
  // Each layer has half the rate of the one above, and the preset equals the top rate, which keeps
  // the expected numbers easy to follow.
  plan.ladder = {{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 3000}, {"360", 640, 360, 1500}};
  plan.rids = {"1080", "720", "360"};
  plan.encoder_name = std::move(encoder);
  plan.preset_kbps = 6000;
  return plan;
}

TEST_F(EncoderControlRun, TopScalesEveryLadderEncoder) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc"), "x264enc");
  auto* p = encoders("x264enc", {"enc_1080", "enc_720", "enc_360"});
  BandwidthState state;
  // The limit is in bit/s and the properties in kbit/s. 3 000 000 bit/s is half of the top 6000,
  // so every layer is halved: 6000 to 3000, 3000 to 1500, 1500 to 750.
  ASSERT_EQ(clamp_egress_bitrate(state, three_layers("x264enc"), std::nullopt, 3'000'000, p), (EgressNote{true, 3000}));
  EXPECT_EQ(property("enc_1080", "bitrate"), 3000u);
  EXPECT_EQ(property("enc_720", "bitrate"), 1500u);
  EXPECT_EQ(property("enc_360", "bitrate"), 750u);
}

TEST_F(EncoderControlRun, MovingViewerRestoresItsOldLayerFirst) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc"), "x264enc");
  auto* p = encoders("x264enc", {"enc_1080", "enc_720", "enc_360"});
  const auto plan = three_layers("x264enc");
  BandwidthState state;
  // 500 kbit/s is asked for but 750 is set: a floor above the request applies to this 3000 layer.
  // The 1500 layer below accepts the same 500.
  ASSERT_EQ(clamp_egress_bitrate(state, plan, LayerKind{LayerKind::Kind::Ladder, 1}, 500'000, p),
            (EgressNote{true, 750}));
  EXPECT_EQ(property("enc_720", "bitrate"), 750u);
  // Uses the same state as the call before, which is how the 720 layer is known to be lowered and
  // goes back to 3000.
  ASSERT_EQ(clamp_egress_bitrate(state, plan, LayerKind{LayerKind::Kind::Ladder, 2}, 500'000, p),
            (EgressNote{true, 500}));
  EXPECT_EQ(property("enc_720", "bitrate"), 3000u);
  EXPECT_EQ(property("enc_360", "bitrate"), 500u);
  EXPECT_EQ(property("enc_1080", "bitrate"), 2048u);  // untouched default
}

TEST_F(EncoderControlRun, EachFactoryGetsItsPropertyAndUnit) {
  struct Case {
    const char* factory;
    const char* property;
    std::uint32_t kbps;
    guint64 expected;
  };
  // vp9enc takes bit/s, so 1200 becomes 1 200 000, while the others take kbit/s unchanged. In the
  // last row 4 000 000 x 1000 would pass the largest int, so the value has to be capped before it
  // is written.
  const Case cases[] = {
      {"vp9enc", "target-bitrate", 1200, 1'200'000},
      {"x264enc", "bitrate", 1200, 1200},
      {"nvd3d11h264enc", "bitrate", 1200, 1200},
      {"x265enc", "bitrate", 200'000, 102'400},  // beyond the element's range: its maximum
      {"vp9enc", "target-bitrate", 4'000'000, 2'147'483'000},  // 2147483647 written; vp9enc keeps whole kbit/s
  };
  for (const auto& c : cases) {
    if (!have_element(c.factory)) {
      TAVIMO_REQUIRE_COMPONENT(false, c.factory);
    }
    TearDown();
    auto* p = encoders(c.factory, {"enc"});
    EncoderPlan plan;
    plan.ladder = {{"1080", 1920, 1080, c.kbps}};
    plan.encoder_name = c.factory;
    plan.preset_kbps = c.kbps;
    // Both rates equal the preset, so nothing is scaled and the value read back shows only the
    // unit and the range.
    set_encoder_bitrate(p, plan, BandwidthTarget::top(), c.kbps, c.kbps);
    EXPECT_EQ(property("enc", c.property), c.expected) << c.factory << " " << c.kbps;
  }
  pipeline_ = nullptr;
}

// Counts keyframes leaving an encoder.
GstPadProbeReturn count_key(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // Encoders mark every frame that depends on another as a delta unit, so a buffer without the
  // flag is a keyframe. The probe runs on a streaming thread, hence the atomic counter.
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info); b && !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT))
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

TEST_F(EncoderControlRun, KeyframeRequestReachesTheNamedEncoderOrThePipeline) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc"), "x264enc");
  struct Case {
    const char* encoder_name;
    std::size_t rids;
    std::optional<std::string_view> rid;
  };
  // With two rids, "180" has an encoder of its own. "360" has none in this pipeline, so the
  // request must go to the pipeline as a whole, as it must with a single rid.
  const Case cases[] = {{"enc_180", 2, "180"}, {"enc", 2, "360"}, {"enc", 1, "180"}};
  for (const auto& c : cases) {
    TearDown();
    // At 30 fps, 10000 frames between keyframes is over five minutes, so a second keyframe within
    // the wait comes from the request.
    auto launch = std::string("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=180,framerate=30/1 ! "
                              "x264enc tune=zerolatency key-int-max=10000 speed-preset=ultrafast name=") +
                  c.encoder_name + " ! h264parse ! rtph264pay ! fakesink sync=false";
    pipeline_ = gst_parse_launch(launch.c_str(), nullptr);
    ASSERT_NE(pipeline_, nullptr);
    std::atomic<int> keys{0};
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline_), c.encoder_name);
    GstPad* pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_key, &keys, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto wait_for = [&](int n) {
      // At most 300 x 10 ms, about 3 s.
      for (int i = 0; i < 300 && keys.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return keys.load() >= n;
    };
    // The stream's own opening keyframe, which must be out of the way before counting.
    ASSERT_TRUE(wait_for(1)) << c.encoder_name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = keys.load();
    request_keyframe(pipeline_, c.rids, c.rid);
    EXPECT_TRUE(wait_for(before + 1)) << c.encoder_name << " rids " << c.rids;
    // Stops the streaming threads before keys goes out of scope, since the probe still holds its
    // address.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }
}

}  // namespace
}  // namespace tavimo::capture
