// Encoder chains of the Linux profile behind a real source, and the registry probes with the fake hardware
// encoders. Each case runs in its own ctest process, so a registration of the fakes stays in its case.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "app/capture/encoder_chain.hpp"
#include "app/capture/encoder_choice.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"

namespace tavimo::capture {
namespace {

using settings::VideoCodec;
using Strings = std::vector<std::string>;

// Runs the encoder chains built for the Linux profile between a test picture and an appsink,
// counting the RTP packets and noting the caps that reached the payloader. The software cases use
// installed encoders, and the hardware case first registers fakes under the hardware factory
// names. The probe cases start no pipeline: they ask the registry which encoder would be chosen,
// which formats its pads take and whether HDR can be kept. Registering the fakes changes those
// answers, so the case without them relies on a process of its own.
struct ChainRun {
  int packets = 0;
  std::string payloader_caps;  // caps on the payloader's sink pad
};

// Runs a five-frame odd-width test picture through the chain to an appsink.
std::optional<ChainRun> run_chain(const std::string& chain) {
  // The source is 319 wide while linux_chain asks for 318, so the chain has to scale and cannot
  // just pass the picture through. With sync=false the sink hands packets over without waiting for
  // their presentation time.
  const std::string launch = "videotestsrc num-buffers=5 ! video/x-raw,width=319,height=180,framerate=30/1 ! " +
                             chain + " ! appsink name=rtp sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << launch << ": " << error->message;
    g_error_free(error);
    // gst_parse_launch can report an error and still return a partly built pipeline, which has to
    // be released too.
    if (pipeline) gst_object_unref(pipeline);
    return std::nullopt;
  }
  ChainRun run;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "rtp");
  // Null when the chain has no element named pay. The run then still counts packets and leaves
  // payloader_caps empty.
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Ends at end of stream, or after 20 s without a packet, so a stalled chain cannot hang the
  // test.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    ++run.packets;
    // Read once a packet has arrived, because the pad has no current caps before they are
    // negotiated. Later packets skip the lookup once the text is filled.
    if (run.payloader_caps.empty() && pay != nullptr) {
      GstPad* pad = gst_element_get_static_pad(pay, "sink");
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gchar* text = gst_caps_to_string(caps);
        run.payloader_caps = text;
        g_free(text);
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
    }
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  // Does not wait, it only takes an error already on the bus. The run is still returned, so the
  // caller's own checks also report.
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    ADD_FAILURE() << launch << ": " << failure->message;
    g_error_free(failure);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  if (pay) gst_object_unref(pay);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return run;
}

class EncoderChainRun : public testing::GstTest {
protected:
  static settings::Preset preset_of(VideoCodec codec) {
    settings::Preset preset;
    preset.codec = codec;
    return preset;
  }
  static std::string linux_chain(VideoCodec codec, std::string_view factory, bool hardware, bool hdr) {
    // 319 is brought down to 318 because 4:2:0 video halves the width for chroma and so needs an
    // even one.
    return encoder_chain_description(kLinuxProfile, preset_of(codec), {codec, factory, hardware}, 1000, 60,
                                     ",width=318,height=180,pixel-aspect-ratio=1/1", "", 96, hdr);
  }
  static void require(std::initializer_list<const char*> names) {
    for (const char* name : names) TAVIMO_REQUIRE_COMPONENT(testing::have_element(name), name);
  }
};

TEST_F(EncoderChainRun, SoftwareH264GivesMainProfileRtp) {
  require({"videoconvertscale", "x264enc", "h264parse", "rtph264pay"});
  auto run = run_chain(linux_chain(VideoCodec::H264, "x264enc", false, false));
  ASSERT_TRUE(run);
  // Five frames give at least one packet each. A large frame is split over several, hence no exact
  // count.
  EXPECT_GE(run->packets, 5);
  EXPECT_NE(run->payloader_caps.find("profile=(string)main"), std::string::npos) << run->payloader_caps;
  // Proof that the scaling to the even width took place before the payloader.
  EXPECT_NE(run->payloader_caps.find("width=(int)318"), std::string::npos) << run->payloader_caps;
}

TEST_F(EncoderChainRun, SoftwareH265AndVp9GiveRtp) {
  require({"videoconvertscale", "x265enc", "h265parse", "rtph265pay", "vp9enc", "rtpvp9pay"});
  for (auto [codec, factory] : {std::pair{VideoCodec::H265, "x265enc"}, std::pair{VideoCodec::Vp9, "vp9enc"}}) {
    // Asks for HDR with software encoders. Only the flow of packets is checked, not which profile
    // comes out.
    auto run = run_chain(linux_chain(codec, factory, false, true));
    ASSERT_TRUE(run);
    EXPECT_GE(run->packets, 5) << factory;
  }
}

TEST_F(EncoderChainRun, FakeHardwareEncodersGiveRtp) {
  require({"videoconvertscale", "x264enc", "x265enc", "av1enc", "av1parse", "rtpav1pay"});
  // Makes the hardware factory names exist on a machine without such hardware. Until then a chain
  // naming them would not parse.
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  auto h264 = run_chain(linux_chain(VideoCodec::H264, "nvd3d11h264enc", true, false));
  ASSERT_TRUE(h264);
  EXPECT_GE(h264->packets, 5);

  auto h265 = run_chain(linux_chain(VideoCodec::H265, "qsvh265enc", true, true));
  ASSERT_TRUE(h265);
  EXPECT_GE(h265->packets, 5);
  // The HDR flag must reach the encoder's output as a 10-bit profile, which the H.265 caps call
  // main-10.
  EXPECT_NE(h265->payloader_caps.find("profile=(string)main-10"), std::string::npos) << h265->payloader_caps;

  auto av1 = run_chain(linux_chain(VideoCodec::Av1, "amfav1enc", true, false));
  ASSERT_TRUE(av1);
  EXPECT_GE(av1->packets, 5);
}

class EncoderProbe : public testing::GstTest {};

TEST_F(EncoderProbe, InstalledSoftwareEncodersWithoutFakes) {
  for (const char* name : {"x264enc", "x265enc", "vp9enc"}) TAVIMO_REQUIRE_COMPONENT(testing::have_element(name), name);
  EXPECT_EQ(encoder_candidates(VideoCodec::H264), (EncoderChoice{VideoCodec::H264, "x264enc", false}));
  EXPECT_EQ(encoder_candidates(VideoCodec::H265), (EncoderChoice{VideoCodec::H265, "x265enc", false}));
  EXPECT_EQ(encoder_candidates(VideoCodec::Vp9), (EncoderChoice{VideoCodec::Vp9, "vp9enc", false}));
  // Checked without asking whether av1enc is installed: software AV1 is not offered as a
  // candidate.
  EXPECT_EQ(encoder_candidates(VideoCodec::Av1), std::nullopt);
  EXPECT_EQ(encoder_candidates(VideoCodec::Vp8), std::nullopt);
  EXPECT_FALSE(encoder_accepts_p010("x264enc"));
}

TEST_F(EncoderProbe, PadTemplatesOfTheFakes) {
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  // With the fakes present a hardware encoder wins over x264enc, and amfh264enc comes before the
  // nvd3d11 and qsv ones that are registered as well.
  EXPECT_EQ(encoder_candidates(VideoCodec::H264), (EncoderChoice{VideoCodec::H264, "amfh264enc", true}));
  EXPECT_EQ(pad_template_formats("nvd3d11h265enc", PadDirection::Sink), (Strings{"NV12", "P010_10LE"}));
  EXPECT_EQ(pad_template_formats("qsvh264enc", PadDirection::Sink), Strings{"NV12"});
  // Follows from the sink formats: P010_10LE in the pad template means yes. An encoder listing
  // only NV12 means no.
  EXPECT_TRUE(encoder_accepts_p010("nvd3d11h265enc"));
  EXPECT_TRUE(encoder_accepts_p010("qsvav1enc"));
  EXPECT_FALSE(encoder_accepts_p010("amfh264enc"));
  EXPECT_FALSE(encoder_accepts_p010("x264enc"));
  EXPECT_TRUE(pad_template_formats("qsvh265enc", PadDirection::Source).empty());  // no "format" field
  // An unknown factory gives an empty list or false instead of an error, so callers may probe
  // names freely.
  EXPECT_TRUE(pad_template_formats("no-such-element", PadDirection::Sink).empty());
  EXPECT_FALSE(decoder_outputs_p010("no-such-element"));

  settings::Preset preset;
  preset.codec = VideoCodec::H265;
  preset.color = settings::ColorPolicy::PreserveHdr;
  const session::MonitorTarget monitor{"m", 0, 1920, 1080, 0, 0};
  // Reports the same HDR monitor for whatever position is asked, so the answers below do not
  // depend on the screen of the test machine.
  const MonitorAt hdr_monitor = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 1920, 1080, true});
  };
  // The one combination that keeps HDR. Each check after it changes a single input: an encoder
  // without P010, a window instead of a monitor, and the system's own monitor lookup.
  EXPECT_TRUE(supports_hdr(monitor, preset, "amfh265enc", hdr_monitor));
  EXPECT_FALSE(supports_hdr(monitor, preset, "x265enc", hdr_monitor));
  EXPECT_FALSE(supports_hdr(session::WindowTarget{"t", "a", 1, 2}, preset, "amfh265enc", hdr_monitor));
  EXPECT_FALSE(supports_hdr(monitor, preset, "amfh265enc", system_monitors()));
}

}  // namespace
}  // namespace tavimo::capture
