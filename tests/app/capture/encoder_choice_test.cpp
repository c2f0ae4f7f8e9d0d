/*
 * Checks which encoder is picked from the installed elements, which audio elements a publication
 * needs, and how target, colour policy and monitor change a transmission's options. Installed
 * elements and monitors are passed in as functions over fixed data, so the choices do not depend
 * on the plugins or screens of the machine. The HDR tests also depend on a process-wide
 * environment variable, which their fixture clears before and after each test. The last test
 * covers the parsing of the switches that such variables feed.
 */
#include "app/capture/encoder_choice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "app/capture/source_switches.hpp"
#include "core/env.hpp"

namespace tavimo::capture {
namespace {

using settings::VideoCodec;

// The returned lambda owns the set, so a lookup stays valid after the caller's temporary is gone.
// std::less<> makes the set searchable by string_view without building a std::string for each
// question.
ElementLookup registry_of(std::set<std::string, std::less<>> names) {
  return [names = std::move(names)](std::string_view factory) { return names.contains(factory); };
}

// The installed names come from a sorted set, so the order in which a row lists them carries no
// meaning; the winner is decided by the encoder table of the codec.
TEST(EncoderChoice, FirstInstalledCandidateInTableOrder) {
  struct Case {
    const char* what;
    VideoCodec codec;
    std::set<std::string, std::less<>> installed;
    std::optional<EncoderChoice> expected;
  };
  // The flag in EncoderChoice is true for hardware encoders and false for x264enc, x265enc and
  // vp9enc. Two codecs refuse what is installed: VP8 yields nothing although vp8enc is there, and
  // AV1 yields nothing with three software encoders but accepts qsvav1enc.
  const Case cases[] = {
      {"only x264enc", VideoCodec::H264, {"x264enc"}, EncoderChoice{VideoCodec::H264, "x264enc", false}},
      {"table order, not vendor", VideoCodec::H264, {"qsvh264enc", "nvd3d11h264enc", "x264enc"},
       EncoderChoice{VideoCodec::H264, "nvd3d11h264enc", true}},
      {"nothing installed", VideoCodec::H265, {}, std::nullopt},
      {"software H.265", VideoCodec::H265, {"x265enc", "x264enc"}, EncoderChoice{VideoCodec::H265, "x265enc", false}},
      {"VP9", VideoCodec::Vp9, {"vp9enc"}, EncoderChoice{VideoCodec::Vp9, "vp9enc", false}},
      {"VP8 never", VideoCodec::Vp8, {"vp8enc", "x264enc"}, std::nullopt},
      {"AV1 without hardware", VideoCodec::Av1, {"av1enc", "svtav1enc", "rav1enc"}, std::nullopt},
      {"AV1 hardware", VideoCodec::Av1, {"qsvav1enc"}, EncoderChoice{VideoCodec::Av1, "qsvav1enc", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_candidates(c.codec, registry_of(c.installed)), c.expected) << c.what;
    // The report variant has to reach the same answer as the plain one, or a report would name an
    // encoder that the transmission does not use.
    EXPECT_EQ(encoder_candidates_for_report(c.codec, registry_of(c.installed)), c.expected) << c.what;
  }
}

// Filtering keeps the table's order: x265enc is named first in the lookup but comes out last,
// after the two hardware encoders. An empty table gives an empty result whatever is installed.
TEST(EncoderChoice, AvailableCandidatesKeepOrder) {
  EXPECT_TRUE(available_element_candidates({}, registry_of({"x264enc"})).empty());
  const auto kept = available_element_candidates(encoder_table(VideoCodec::H265),
                                                  registry_of({"x265enc", "amfh265enc", "qsvh265enc"}));
  // An assertion rather than an expectation, because the lines below index the vector and would
  // read past its end if it were shorter.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].factory, "amfh265enc");
  EXPECT_EQ(kept[1].factory, "qsvh265enc");
  EXPECT_EQ(kept[2], (EncoderCandidate{"x265enc", false}));
}

// With false as first argument the lookup is not applicable even though a hardware H.265 encoder
// is installed. With true, x265enc alone counts as nothing found because it is software, and
// amfh265enc wins over qsvh265enc when both are present.
TEST(EncoderChoice, LightLayerEncoderIsHardwareH265) {
  using Kind = LightEncoderLookup::Kind;
  EXPECT_EQ(light_layer_encoder(false, registry_of({"amfh265enc"})).kind, Kind::NotApplicable);
  EXPECT_EQ(light_layer_encoder(true, registry_of({"x265enc"})), (LightEncoderLookup{Kind::NoneFound, {}}));
  EXPECT_EQ(light_layer_encoder(true, registry_of({"qsvh265enc", "amfh265enc", "x265enc"})),
            (LightEncoderLookup{Kind::Found, "amfh265enc"}));
}

TEST(EncoderChoice, AudioElementsStopAtTheFirstMissing) {
  std::vector<std::string> asked;
  const std::set<std::string, std::less<>> installed{"pulsesrc", "audioconvert", "audioresample", "volume", "opusenc",
                                                     "rtpopuspay"};
  // Records the questions as well as answering them, so the test can check the order of the probes
  // and where they stop.
  auto lookup = [&](std::string_view name) {
    asked.emplace_back(name);
    return installed.contains(name);
  };
  EXPECT_FALSE(audio_publish_elements_available(lookup, kLinuxProfile));
  // "level" is the first name absent from the set, so the probe ends there. opusenc and rtpopuspay
  // are installed but never asked for.
  EXPECT_EQ(asked, (std::vector<std::string>{"pulsesrc", "audioconvert", "audioresample", "volume", "level"}));
  // Without this the second probe's names would be appended to the five of the first.
  asked.clear();
  EXPECT_FALSE(report_audio_publish_elements(lookup, kWindowsProfile));
  // The Windows profile starts from a different source element. It is not in the set, so a single
  // question settles the answer.
  EXPECT_EQ(asked, std::vector<std::string>{"wasapi2src"});
  EXPECT_TRUE(audio_publish_elements_available(
      registry_of({"wasapi2src", "audioconvert", "audioresample", "volume", "level", "opusenc", "rtpopuspay"}),
      kWindowsProfile));
}

// The probes of these tables need no registry: H.264 and non-monitor cases stop before the pad templates.
class HdrDecision : public ::testing::Test {
protected:
  // Clears a value that may have come from the shell or an earlier test; with a test file set, a
  // monitor target counts as HDR and the expectations below would change.
  void SetUp() override { set_test_file(nullptr); }
  void TearDown() override { set_test_file(nullptr); }
  // Null removes the variable instead of setting it to an empty string.
  static void set_test_file(const char* value) {
    if (value) setenv("TAVIMO_TEST_SOURCE_FILE", value, 1);
    else unsetenv("TAVIMO_TEST_SOURCE_FILE");
    // Must follow the change in both branches, so that a value read earlier is not used in place
    // of the new one.
    core::env_forget_for_tests();
  }
  // Knows a single monitor, found by its exact origin (0, 0). Another position gives no monitor,
  // even one inside the 1920x1080 area.
  static MonitorAt monitors(bool hdr) {
    return [hdr](std::int32_t x, std::int32_t y) -> std::optional<LocatedMonitor> {
      if (x == 0 && y == 0) return LocatedMonitor{0, 0, 0, 1920, 1080, hdr};
      return std::nullopt;
    };
  }
  // Fills in a height of 720 and a camera overlay so that a test can see whether they survive. The
  // audio flag stays at its default.
  static session::TransmitRequest request(session::CaptureTarget target, settings::ColorPolicy color) {
    session::TransmitRequest r;
    r.target = std::move(target);
    r.preset.color = color;
    r.preset.height = 720;
    r.camera_overlay = settings::CameraOverlay{"/dev/video0", "cam", {640, 480, 30, false}, {}, {}};
    return r;
  }
};

// The monitor is HDR in both checks, so the refusal has to come from the codec in the first and
// from the colour policy in the second.
TEST_F(HdrDecision, SupportsHdrRefusesBeforeLookingAtTheEncoder) {
  settings::Preset preset;
  preset.color = settings::ColorPolicy::PreserveHdr;
  preset.codec = VideoCodec::H264;
  const session::MonitorTarget monitor{"m", 0, 1920, 1080, 0, 0};
  EXPECT_FALSE(supports_hdr(monitor, preset, "nvd3d11h264enc", monitors(true)));  // H.264 never
  preset.codec = VideoCodec::H265;
  preset.color = settings::ColorPolicy::Sdr;
  EXPECT_FALSE(supports_hdr(monitor, preset, "nvd3d11h265enc", monitors(true)));
}

TEST_F(HdrDecision, EffectiveOptionsByTarget) {
  using settings::ColorPolicy;
  const session::MonitorTarget monitor{"m", 0, 1920, 1080, 0, 0};
  const session::MonitorTarget elsewhere{"m2", 1, 1920, 1080, 1920, 0};
  const session::CaptureTarget camera = session::CameraTarget{{"/dev/video0", "cam", {}, {640, 480, 30, false}}};
  const session::CaptureTarget window = session::WindowTarget{"t", "app", 42, 7};

  // A camera target loses the overlay, the height limit and the audio, while the colour policy
  // passes through unchanged.
  auto camera_out = effective_transmit_options(camera, request(camera, ColorPolicy::PreserveHdr), monitors(true));
  EXPECT_FALSE(camera_out.camera_overlay);
  EXPECT_FALSE(camera_out.preset.height);
  EXPECT_FALSE(camera_out.preset.audio);
  EXPECT_EQ(camera_out.preset.color, ColorPolicy::PreserveHdr);

  // The overlay is dropped in just one row, where the policy preserves HDR and the monitor is
  // found and is HDR. In the last row the lookup knows an HDR monitor, but the target sits at x =
  // 1920, so nothing is found and the overlay stays. Monitors are wrapped in CaptureTarget because
  // the tuples in the list must share one type.
  for (const auto& [what, target, color, hdr_monitor, keeps_overlay] :
       {std::tuple{"window", window, ColorPolicy::PreserveHdr, true, true},
        std::tuple{"sdr policy", session::CaptureTarget{monitor}, ColorPolicy::Sdr, true, true},
        std::tuple{"hdr monitor", session::CaptureTarget{monitor}, ColorPolicy::PreserveHdr, true, false},
        std::tuple{"sdr monitor", session::CaptureTarget{monitor}, ColorPolicy::PreserveHdr, false, true},
        std::tuple{"monitor not found", session::CaptureTarget{elsewhere}, ColorPolicy::PreserveHdr, true, true}}) {
    const auto in = request(target, color);
    const auto out = effective_transmit_options(target, in, monitors(hdr_monitor));
    EXPECT_EQ(out.camera_overlay.has_value(), keeps_overlay) << what;
    EXPECT_EQ(out.preset.height, in.preset.height) << what;
    EXPECT_TRUE(out.preset.audio) << what;
  }
}

// The lookup reports SDR and does not know a monitor at x = 1920, yet the overlay is dropped: the
// test file alone makes the target count as HDR.
TEST_F(HdrDecision, TestFileCountsAsHdrMonitor) {
  set_test_file("/tmp/clip.mkv");
  const session::MonitorTarget elsewhere{"m2", 1, 1920, 1080, 1920, 0};
  const auto in = request(elsewhere, settings::ColorPolicy::PreserveHdr);
  EXPECT_FALSE(effective_transmit_options(elsewhere, in, monitors(false)).camera_overlay);
}

TEST(SourceSwitches, TestFileAndOwnCaptureRules) {
  EXPECT_EQ(test_source_file_from(std::nullopt), std::nullopt);
  EXPECT_EQ(test_source_file_from("   \t"), std::nullopt);
  EXPECT_EQ(test_source_file_from(""), std::nullopt);
  // The bytes 0xFF and 0xFE never occur in UTF-8, and such a value is treated as if none were set.
  EXPECT_EQ(test_source_file_from("\xff\xfe.mkv"), std::nullopt);
  // Backslashes become forward slashes; the space inside the name is kept.
  EXPECT_EQ(test_source_file_from("C:\\clips\\hdr test.mkv"), "C:/clips/hdr test.mkv");
  EXPECT_EQ(test_source_file_from(" a.mkv "), " a.mkv ");  // untrimmed
  // The match is exact: "0" switches own capture off, while "false", a "0" with a leading space
  // and an absent value leave it on.
  EXPECT_TRUE(own_capture_switched_off_by("0"));
  EXPECT_FALSE(own_capture_switched_off_by("false"));
  EXPECT_FALSE(own_capture_switched_off_by(" 0"));
  EXPECT_FALSE(own_capture_switched_off_by(std::nullopt));
}

}  // namespace
}  // namespace tavimo::capture
