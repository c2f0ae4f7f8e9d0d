/*
 * Checks which decoder element is picked for a payload type and what a start leaves behind in the
 * leg. Fake elements with chosen adapter numbers are registered with GStreamer, and a fake starter
 * records each attempt and refuses the names a test lists. start() runs the real selection against
 * both, so the tests read the attempts, the leg's status and the captured log. The leg keeps its
 * rejected names and restart times between starts, so a test that needs a clean slate has to
 * replace it.
 */
#include "app/decode/decoder_selection.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/decode/texts.hpp"
#include "core/log.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"

namespace tavimo::decode {
namespace {

using fakes::FakeDecoderPeer;
using fakes::FakeStarter;

class DecoderChoiceTest : public ::testing::Test {
protected:
  // The GStreamer registry belongs to the whole process, so the fakes are registered once per
  // suite. The number is the adapter an element reports, and nullopt stands for an element without
  // that property.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    for (const auto& e : std::initializer_list<fakes::FakeElement>{
             {"d3d11h264dec", 0x10},
             {"d3d11h264device1dec", 0x20},
             {"d3d11h264device2dec", 0x30},
             {"d3d11h265dec", std::nullopt},
             {"d3d11vp9dec", 0x10},
             {"d3d11av1dec", 0x10},
             {"dav1ddec", std::nullopt},
             {"d3d11vp8dec", 0x10},
         })
      fakes::register_fake_element(e);
  }

  void SetUp() override {
    // A value inherited from the shell would force software decoding in every test, so it is
    // removed before each test as well as after.
    unsetenv("TAVIMO_DECODER");
    peer.codecs = {{96, rtc::Codec::H264}, {97, rtc::Codec::H264}, {98, rtc::Codec::H265}, {45, rtc::Codec::Av1},
                   {100, rtc::Codec::Vp9}, {120, rtc::Codec::Vp8}, {50, rtc::Codec::H266}};
    env.profile = &windows_receive_profile();
    // The environment points at the fixture's mode, so a test can change the adapter or the
    // texture support between two starts.
    env.mode = &mode;
    env.starter = starter.starter();
  }
  void TearDown() override { unsetenv("TAVIMO_DECODER"); }

  // The INFO line (its text is also inside the WARN line's).
  std::vector<core::log::Record> placed_lines() const {
    std::vector<core::log::Record> out;
    for (auto& r : logs.find(texts::kDecoderPlaced))
      if (r.level == core::log::Level::Info) out.push_back(r);
    return out;
  }

  std::expected<void, std::string> start(std::uint8_t pt) { return start_video_decoder(leg, peer, pt, {}, clock.now(), env); }

  core::ManualClock clock;
  GpuFramesMode mode;
  FakeDecoderPeer peer;
  FakeStarter starter;
  DecoderEnvironment env;
  // Must stay below the clock, because members are initialised in declaration order and this
  // initialiser reads the clock.
  VideoDecoderLeg leg{LegClock(true), clock.now()};
  core::log::Capture logs;
};

// The whole value has to match apart from case: a trailing space already makes it ordinary. When
// forced, the hardware decoder is not even tried.
TEST_F(DecoderChoiceTest, ForcedSoftwareIsTheWordInAnyCase) {
  struct Case {
    const char* value;
    bool forced;
  } cases[] = {{"SoFtWaRe", true}, {"software", true}, {"software ", false}, {"hardware", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("TAVIMO_DECODER", c.value, 1);
    EXPECT_EQ(decoder_forced_software(), c.forced) << '"' << c.value << '"';
  }
  setenv("TAVIMO_DECODER", "SoFtWaRe", 1);
  ASSERT_TRUE(start(96));
  EXPECT_EQ(starter.attempts, std::vector<std::string>{"avdec_h264"});
  EXPECT_EQ(leg.status.software_reason, texts::kSoftwareForced);
}

// The default H.264 decoder reports adapter 0x10. For a UI on 0x20 or 0x30 the sibling element
// there is tried instead and the move is logged. With 0x99 no element fits, so the default is
// still used, with a warning. An element that reports no adapter is used without either line.
TEST_F(DecoderChoiceTest, PlacementOnTheUiAdapter) {
  struct Case {
    std::uint64_t ui_luid;
    std::uint8_t pt;
    const char* tried;
    const char* info;  // placement INFO line, or null
    const char* warn;  // no-placement WARN line, or null
  } cases[] = {
      {0, 96, "d3d11h264dec", nullptr, nullptr},
      {kAnyAdapterLuid, 96, "d3d11h264dec", nullptr, nullptr},
      {0x10, 96, "d3d11h264dec", nullptr, nullptr},  // already there
      {0x20, 96, "d3d11h264device1dec", texts::kDecoderPlaced, nullptr},
      {0x30, 96, "d3d11h264device2dec", texts::kDecoderPlaced, nullptr},
      {0x99, 96, "d3d11h264dec", nullptr, texts::kDecoderNotPlaced},
      {0x99, 98, "d3d11h265dec", nullptr, nullptr},  // no "adapter-luid"
      {0x99, 100, "d3d11vp9dec", nullptr, texts::kDecoderNotPlaced},  // no per-adapter factory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui_luid);
    logs.clear();
    starter.attempts.clear();
    // A new leg for each row keeps the status and rejections of one row out of the next.
    leg = VideoDecoderLeg(LegClock(true), clock.now());
    mode.adapter_luid = c.ui_luid;
    ASSERT_TRUE(start(c.pt));
    ASSERT_FALSE(starter.attempts.empty());
    EXPECT_EQ(starter.attempts[0], c.tried);
    EXPECT_EQ(placed_lines().size(), c.info ? 1u : 0u);
    // The warning is searched by a fixed part of its text, and the table entry only says whether
    // it is expected.
    EXPECT_EQ(logs.find("sem decodificador no adaptador").size(), c.warn ? 1u : 0u);
    EXPECT_FALSE(leg.status.software_reason);
    EXPECT_EQ(leg.status.decoder_label, std::string(c.tried) + " (hardware)");
  }
  mode.adapter_luid = 0x20;
  logs.clear();
  leg = VideoDecoderLeg(LegClock(true), clock.now());
  ASSERT_TRUE(start(96));
  auto placed = placed_lines();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(*placed[0].field("de"), "d3d11h264dec");
  EXPECT_EQ(*placed[0].field("para"), "d3d11h264device1dec");
  EXPECT_EQ(*placed[0].field("adaptador"), "0x20");
  mode.adapter_luid = 0xabc;
  logs.clear();
  leg = VideoDecoderLeg(LegClock(true), clock.now());
  ASSERT_TRUE(start(96));
  auto unplaced = logs.find("sem decodificador no adaptador");
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(unplaced[0].level, core::log::Level::Warn);
  EXPECT_EQ(*unplaced[0].field("element"), "d3d11h264dec");
  EXPECT_EQ(*unplaced[0].field("decodificador"), "0x10");
  EXPECT_EQ(*unplaced[0].field("interface"), "0xabc");
}

// Each refused candidate is booked as a restart. Two refusals fit in the budget, so the third
// candidate, a software decoder, still gets its turn.
TEST_F(DecoderChoiceTest, FailuresCountAsRestartsWithinTheBudget) {
  starter.failing = {"d3d11av1dec", "dav1ddec"};
  ASSERT_TRUE(start(45));
  EXPECT_EQ(starter.attempts, (std::vector<std::string>{"d3d11av1dec", "dav1ddec", "av1dec"}));
  EXPECT_EQ(leg.watchdog.restart_times.size(), 2u);
  EXPECT_EQ(leg.status.decoder_label, "av1dec (software)");
  EXPECT_EQ(logs.find(texts::kDecoderRejected).size(), 2u);
  EXPECT_EQ(*logs.find(texts::kDecoderRejected)[0].field("err"), "não foi possível iniciar o pipeline: recusado");

  // Two restarts already in the last 60 s: the first failing candidate ends the loop.
  leg = VideoDecoderLeg(LegClock(true), clock.now());
  leg.watchdog.register_restart(clock.now());
  leg.watchdog.register_restart(clock.now());
  starter.attempts.clear();
  auto failed = start(45);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nenhum decodificador AV1 conseguiu iniciar");
  EXPECT_EQ(starter.attempts, std::vector<std::string>{"d3d11av1dec"});
  EXPECT_TRUE(leg.watchdog.exhausted);
}

// The rejection is stored by element name in the leg, so it also holds for payload type 97. With
// the software name rejected too, the start fails without a single attempt.
TEST_F(DecoderChoiceTest, RejectedNamesStaySkipped) {
  starter.failing = {"d3d11h264dec"};
  ASSERT_TRUE(start(96));
  starter.attempts.clear();
  ASSERT_TRUE(start(97));  // another payload type of the same codec
  EXPECT_EQ(starter.attempts, std::vector<std::string>{"avdec_h264"});
  leg.rejected.push_back("avdec_h264");
  starter.attempts.clear();
  auto all_rejected = start(96);
  ASSERT_FALSE(all_rejected);
  EXPECT_EQ(all_rejected.error(), "nenhum decodificador H.264 conseguiu iniciar");
  EXPECT_TRUE(starter.attempts.empty());
}

// An unmapped payload and a mapped but unsupported codec both return an error and leave no failure
// reason. A supported codec whose decoders are all absent does change the leg's state and reason.
TEST_F(DecoderChoiceTest, UnsupportedPayloadsAndMissingDecoders) {
  auto unknown = start(7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "codec não suportado no payload 7: None");
  auto h266 = start(50);
  ASSERT_FALSE(h266);
  EXPECT_EQ(h266.error(), "codec não suportado no payload 50: Some(H266)");
  EXPECT_FALSE(leg.status.failure_reason) << "an unsupported codec leaves the leg alone";

  ReceiveElementProfile none = windows_receive_profile();
  none.decoders[0] = {{{"absent_hw_dec", true}, {"absent_sw_dec", false}, {}}};
  // The environment keeps just the address, so this local profile has to outlive the start below.
  env.profile = &none;
  auto missing = start(96);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "nenhum decodificador H.264 disponível");
  EXPECT_EQ(leg.status.state.debug_text(), "UnsupportedCodec(\"H.264\")");
  EXPECT_EQ(leg.status.failure_reason, "decoder_unavailable");
}

// Main 10 asks for 16-bit frames, but gets them only if the textures support it. Otherwise the
// start still succeeds with 8 bits, and the log shows both the 10-bit stream and the 8-bit choice.
TEST_F(DecoderChoiceTest, TenBitNeedsSixteenBitTextures) {
  peer.params[98].format.profile_id = 2;  // Main 10
  ASSERT_TRUE(start(98));
  EXPECT_EQ(starter.sixteen_bit.back(), true);
  EXPECT_TRUE(leg.status.sixteen_bit);
  mode.sixteen_bit_textures = false;
  logs.clear();
  ASSERT_TRUE(start(98));
  EXPECT_EQ(starter.sixteen_bit.back(), false);
  EXPECT_FALSE(leg.status.sixteen_bit);
  auto info = logs.find(texts::kVideoReceived);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].field("main10"), "true");
  EXPECT_EQ(*info[0].field("ten_bit"), "false");
  // An announced 10-bit colour or a rebuild after an unannounced 10-bit signal also ask for 16 bits.
  mode.sixteen_bit_textures = true;
  // Removes the Main 10 hint, so that the announced colour is the sole reason left.
  peer.params.clear();
  leg.status.announced_color.depth = protocol::ColorDepth::Ten;
  ASSERT_TRUE(start(98));
  EXPECT_TRUE(starter.sixteen_bit.back());
  // Back to eight bits, so that the rebuild flag alone must bring the 16-bit choice.
  leg.status.announced_color.depth = protocol::ColorDepth::Eight;
  leg.ten_bit_rebuild_done = true;
  ASSERT_TRUE(start(96));
  EXPECT_TRUE(starter.sixteen_bit.back());
}

TEST_F(DecoderChoiceTest, SuccessfulStartSetsTheLeg) {
  starter.failing = {"d3d11vp8dec"};
  // Leaves an H.264 packet in the history, which a VP8 start has to clear, since it belongs to the
  // previous codec.
  leg.packets.layer = codec_layer(VideoCodec::H264);
  leg.packets.video.push_back({});
  ASSERT_TRUE(start(120));
  EXPECT_EQ(leg.status.decoder_label, "vp8dec (software)");
  EXPECT_EQ(leg.status.codec_name, "VP8");
  EXPECT_EQ(leg.status.software_reason, software_playback_reason(VideoCodec::Vp8, false));
  // One request in total, although two decoders were tried.
  EXPECT_EQ(peer.keyframe_requests, 1);
  ASSERT_TRUE(leg.video);
  EXPECT_EQ(leg.status.frame_slot, leg.video->frame_slot);
  EXPECT_EQ(leg.packets.layer, codec_layer(VideoCodec::Vp8));
  EXPECT_TRUE(leg.packets.video.empty());
}

// The forced text wins whatever the codec. Advice to ask the sender for H.264 appears for VP9, but
// would be pointless for H.264 itself.
TEST(SoftwarePlaybackReason, ThreeTexts) {
  EXPECT_EQ(software_playback_reason(VideoCodec::Av1, true),
            "Reprodução por software (CPU): forçada por TAVIMO_DECODER=software.");
  EXPECT_EQ(software_playback_reason(VideoCodec::H264, false),
            "Reprodução por software (CPU): esta GPU (ou o driver dela) não decodifica H.264 em hardware.");
  EXPECT_EQ(software_playback_reason(VideoCodec::Vp9, false),
            "Reprodução por software (CPU): sua GPU não decodifica VP9 em hardware. Peça H.264 ao transmissor.");
}

// A name must start with d3d11 and end with dec to be considered, and each of the first four
// breaks one of these. The bare d3d11dec meets both but names no codec in between, which ends the
// placement instead.
TEST(DecoderOnAdapter, NamesThatDoNotApply) {
  gst_init(nullptr, nullptr);
  for (const char* name : {"avdec_h264", "d3d11h264", "vah264dec"})
    EXPECT_TRUE(std::holds_alternative<NotApplicable>(decoder_on_adapter(name, 1, 1))) << name;
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(decoder_on_adapter("d3d1dec", 1, 1)));
  EXPECT_TRUE(std::holds_alternative<StopPlacement>(decoder_on_adapter("d3d11dec", 1, 1)));
}

}  // namespace
}  // namespace tavimo::decode
