/*
 * Checks the decisions taken before and at the start of a transmission. The first half feeds
 * plan_transmission a request, the connection state, a fake lookup of installed encoders and a
 * window size lookup, then compares the refusal or the resulting plan with its user-facing lines.
 * The second half covers the leg's helpers: pacing derived from preset and ladder, parsing of
 * override strings, and the texts for rates and layers. No encoder or connection is involved,
 * because the lookups are plain functions supplied by each test.
 */
#include "app/capture/transmission_start.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/capture/transmit_leg.hpp"

namespace tavimo::capture {
namespace {

using session::SessionError;

ElementLookup installed(std::set<std::string> factories) {
  // The set is moved into the closure, so the lookup does not depend on the caller's copy. The
  // view is turned into a string because a set with the default comparison can only be searched by
  // its key type.
  return [factories = std::move(factories)](std::string_view f) { return factories.contains(std::string(f)); };
}

session::TransmitRequest monitor_request(settings::VideoCodec codec, std::uint32_t width = 1920,
                                         std::uint32_t height = 1080) {
  session::TransmitRequest request;
  request.target = session::MonitorTarget{"screen0", 0, width, height, 0, 0};
  request.preset.codec = codec;
  request.preset.kbps = 6000;
  request.preset.fps = 60;
  request.preset.layers = true;
  return request;
}

// Gives the failed assertions below the refusal's text, as a bare expected would not say why
// planning failed.
std::string error_text(const std::expected<StartPlan, SessionError>& plan) {
  return plan ? "started" : plan.error().to_string();
}

TEST(TransmissionStart, Refusals) {
  // Holds no VP8 or AV1 encoder, so the last two cases are refused although hardware for other
  // codecs is present.
  const auto everything = installed({"nvd3d11h264enc", "nvd3d11h265enc", "x264enc", "x265enc", "vp9enc"});
  auto hdr = monitor_request(settings::VideoCodec::H264);
  hdr.preset.color = settings::ColorPolicy::PreserveHdr;

  struct Case {
    const char* name;
    session::TransmitRequest request;
    bool connected;
    ElementLookup lookup;
    SessionError::Kind kind;
    std::string text;
  };
  // The second case has two reasons to be refused, HDR with H.264 and no connection, and must
  // report the first. This fixes the order of the checks: a request that cannot work is named as
  // such even while disconnected.
  const std::vector<Case> cases = {
      {"hdr with h264", hdr, true, everything, SessionError::Kind::Gst, "H.264 não transmite HDR: escolha H.265 ou AV1"},
      {"hdr refused before the connection", hdr, false, everything, SessionError::Kind::Gst,
       "H.264 não transmite HDR: escolha H.265 ou AV1"},
      {"not connected", monitor_request(settings::VideoCodec::H264), false, everything, SessionError::Kind::WsClosed, ""},
      {"vp8 never has an encoder", monitor_request(settings::VideoCodec::Vp8), true, everything,
       SessionError::Kind::Gst, "nenhum codificador VP8 utilizável"},
      {"av1 without hardware", monitor_request(settings::VideoCodec::Av1), true, everything, SessionError::Kind::Gst,
       "nenhum codificador AV1 utilizável"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_transmission(c.request, {c.connected, true, c.lookup, {}});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, c.kind);
    // An empty text means that the case checks the error's kind alone, as for the closed
    // connection.
    if (!c.text.empty()) {
      EXPECT_EQ(plan.error().text, c.text);
    }
  }
}

TEST(TransmissionStart, SfuWithHardwareGivesThreeLayers) {
  const auto plan = plan_transmission(monitor_request(settings::VideoCodec::H264),
                                      {true, true, installed({"nvd3d11h264enc", "x264enc"}), {}});
  ASSERT_TRUE(plan) << error_text(plan);
  EXPECT_EQ(plan->encoder.factory, "nvd3d11h264enc");
  ASSERT_EQ(plan->ladder.size(), 3u);
  EXPECT_EQ(plan->rids, (std::vector<rtc::Rid>{"1080", "720", "480"}));
  EXPECT_FALSE(plan->light);
  EXPECT_TRUE(plan->lines.empty());
  EXPECT_FALSE(plan->layer_notice);
  // The rates fit each layer's share of the top layer's pixels: 6000 × (1280×720) / (1920×1080) is
  // about 2667 kbps, shown as 2.7, and 852×480 gives about 1183 kbps, shown as 1.2.
  EXPECT_EQ(layers_line(plan->ladder, 60), "camadas: 1080p 6.0 Mb/s · 720p 2.7 Mb/s · 480p 1.2 Mb/s, 60 fps");
  EXPECT_EQ(transmitting_line(plan->encoder, true), "transmitindo H.264 com nvd3d11h264enc (hardware) e áudio Opus");
}

TEST(TransmissionStart, LayerAndRelayDecisions) {
  auto window = monitor_request(settings::VideoCodec::H264);
  window.target = session::WindowTarget{"Jogo", "jogo", 42, 7};
  // Reports no size, as for a window that has closed. Every case receives it, but only the one
  // with a window target ends with an empty ladder.
  const WindowSize gone = [](std::uint32_t) { return std::optional<Size>(); };
  auto small = monitor_request(settings::VideoCodec::H264, 640, 360);

  struct Case {
    const char* name;
    session::TransmitRequest request;
    bool sfu;
    std::set<std::string> factories;
    std::size_t layers;
    bool light;
    std::vector<std::string> lines;
    std::optional<std::string> notice;
  };
  // Each case ends without simulcast, so no rids are expected. Without an SFU the outcome is about
  // relayed viewers: hardware brings a light layer, here in H.265 although the request is H.264,
  // and software brings a line saying there is none. With an SFU a notice explains why there is
  // one layer or no known size.
  const std::vector<Case> cases = {
      {"no sfu, software: relay line, one layer", monitor_request(settings::VideoCodec::H264), false, {"x264enc"}, 1,
       false, {"sem codificador de hardware: quem chegar por relay recebe a camada de cima"}, std::nullopt},
      {"no sfu, hardware: light layer", monitor_request(settings::VideoCodec::H264), false,
       {"nvd3d11h264enc", "nvd3d11h265enc"}, 1, true,
       {"camada leve para quem chegar por relay: 720p30, 2.0 Mb/s, H.265 (nvd3d11h265enc)"}, std::nullopt},
      {"gone window", window, true, {"nvd3d11h264enc"}, 0, false, {},
       "tela escolhida no sistema: transmitindo uma camada só"},
      {"sfu, software encoder", monitor_request(settings::VideoCodec::H264), true, {"x264enc"}, 1, false, {},
       "camadas exigem codificador de hardware: transmitindo uma só"},
      {"sfu, small source", small, true, {"nvd3d11h264enc"}, 1, false, {},
       "fonte pequena demais para camadas: transmitindo uma só"},
      {"software h265 warns", monitor_request(settings::VideoCodec::H265), true, {"x265enc"}, 1, false,
       {"H.265 por software (x265enc): pesado — se houver quedas, use H.264 ou hardware"},
       "camadas exigem codificador de hardware: transmitindo uma só"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_transmission(c.request, {true, c.sfu, installed(c.factories), gone});
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_EQ(plan->ladder.size(), c.layers);
    EXPECT_TRUE(plan->rids.empty());
    EXPECT_EQ(plan->light.has_value(), c.light);
    EXPECT_EQ(plan->lines, c.lines);
    EXPECT_EQ(plan->layer_notice, c.notice);
    // A ladder of zero or one layer has nothing to list, so no line is produced.
    EXPECT_FALSE(layers_line(plan->ladder, 60));
  }
}

TEST(TransmitLeg, KeyframePacing) {
  settings::Preset share;
  share.mode = settings::TransmitMode::Share;
  share.kbps = 6000;
  share.audio_kbps = 96;
  // Twice the video rate plus audio: 2 × 6000 + 96 = 12096 kbps. The override "0" has no effect in
  // share mode.
  EXPECT_EQ(keyframe_pacing(share, {}, "0"), (client::PacingConfig{12'096'000, std::nullopt}));
  share.kbps = 1000;
  share.audio_kbps = 32;
  // 2 × 1000 + 32 = 2032 kbps lies below the floor, so 3 Mb/s is used.
  EXPECT_EQ(keyframe_pacing(share, {}, std::nullopt), (client::PacingConfig{3'000'000, std::nullopt}));
  // With layers the ladder's sum counts, not the preset's rate.
  const std::vector<protocol::Layer> ladder = {{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 2666}};
  // 2 × (6000 + 2666) + 32 = 17364 kbps, although the preset still says 1000.
  EXPECT_EQ(keyframe_pacing(share, ladder, std::nullopt), (client::PacingConfig{17'364'000, std::nullopt}));

  settings::Preset remote = share;
  remote.mode = settings::TransmitMode::RemoteControl;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<client::PacingConfig> expected;
  };
  // In remote control mode the rate comes from the override in Mb/s, not from the preset. "0"
  // turns pacing off, spaces and a leading plus are accepted, and text without a usable number,
  // including one too large to hold, falls back to 200 Mb/s.
  for (const auto& c : {Case{"0", std::nullopt}, Case{"abc", client::PacingConfig{200'000'000, 65536}},
                        Case{std::nullopt, client::PacingConfig{200'000'000, 65536}},
                        Case{" +50 ", client::PacingConfig{50'000'000, 65536}},
                        Case{"+", client::PacingConfig{200'000'000, 65536}},
                        Case{"99999999999999999999", client::PacingConfig{200'000'000, 65536}}}) {
    SCOPED_TRACE(std::string(c.value.value_or("unset")));
    EXPECT_EQ(keyframe_pacing(remote, {}, c.value), c.expected);
  }
}

TEST(TransmitLeg, SequenceAdvance) {
  struct Case {
    std::optional<std::string_view> value;
    SequenceStart expected;
  };
  // The second number is the start rounded down to a multiple of 65536: 70000 gives 65536, while
  // 65530 is still in the first round and gives 0. Negative, malformed and empty values start at 0
  // instead of failing.
  for (const auto& c : {Case{"65530", {65530, 0}}, Case{"-5", {0, 0}}, Case{std::nullopt, {0, 0}},
                        Case{" 70000\n", {70000, 65536}}, Case{"12x", {0, 0}}, Case{"", {0, 0}}}) {
    SCOPED_TRACE(std::string(c.value.value_or("unset")));
    EXPECT_EQ(sequence_advance(c.value), c.expected);
  }
}

TEST(TransmitLeg, RateTexts) {
  EXPECT_EQ(layer_label({"1080", 1920, 1080, 12000}), "1080p 12 Mb/s");
  EXPECT_EQ(layer_label({"480", 852, 480, 1183}), "480p 1.2 Mb/s");
  // The choice of decimals depends on the kbps value and not on the rounded text: 9999 is below
  // 10000 and keeps one decimal, whereas 12000 above prints as a whole number.
  EXPECT_EQ(rate_text(9999), "10.0 Mb/s");
  LightLayerPlan plan;
  plan.codec = settings::VideoCodec::H264;
  plan.fps = 30;
  plan.kbps = 2000;
  plan.scaled = true;
  plan.height = 540;
  EXPECT_EQ(transmit_summary(plan), "540p30, 2.0 Mb/s, H.264");
}

}  // namespace
}  // namespace tavimo::capture
