/*
 * Checks how a source size and a preset become a ladder of simulcast layers, how a ladder is
 * refitted to the size that is really captured, and how the separate light layer gets its size,
 * frame rate and encoder. Layer sizes come out even, and the rates of lower layers follow their
 * share of the top layer's pixels. Window sizes and installed encoders are supplied as functions,
 * so the plans depend on the tables alone.
 */
#include "app/capture/layer_ladder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavimo::protocol {
// Has to live in the namespace of Layer, where GoogleTest finds it by argument-dependent lookup; a
// failed comparison then prints layers such as 720:1280x720@2666.
void PrintTo(const Layer& l, std::ostream* os) { *os << l.rid << ":" << l.width << "x" << l.height << "@" << l.kbps; }
}  // namespace tavimo::protocol

namespace tavimo::capture {
namespace {

using protocol::Layer;
using Ladder = std::vector<Layer>;

settings::Preset preset_of(std::uint32_t kbps, std::optional<std::uint32_t> height = std::nullopt,
                           bool layers = true) {
  settings::Preset p;
  p.kbps = kbps;
  p.height = height;
  p.layers = layers;
  return p;
}

// Rates scale by area and are cut to whole numbers: 1280x720 has 4/9 of the pixels of 1920x1080,
// so 6000 becomes 2666. Widths are rounded down to even: 480 * 1920 / 1080 is 853.3, which gives
// 852.
TEST(LayerLadder, LaddersBySourceSize) {
  struct Case {
    const char* what;
    settings::Preset preset;
    std::uint32_t width;
    std::uint32_t height;
    Ladder expected;
  };
  // Edges worth keeping: a height of 481 becomes 480 and leaves no room for a lower 480 layer,
  // while 482 does. At 1000 kbit/s the 720 layer would get 444 by area; it is raised, but never
  // above the top layer's 1000. A 1x3 source at 50 kbit/s still gives 2x2 at 100, the smallest
  // size and rate.
  const Case cases[] = {
      {"1080p", preset_of(6000), 1920, 1080,
       {{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 2666}, {"480", 852, 480, 1183}}},
      {"481 rounds below 482", preset_of(6000), 1280, 481, {{"480", 1280, 480, 6000}}},
      {"482 keeps a 480 layer", preset_of(6000), 1280, 482, {{"482", 1280, 482, 6000}, {"480", 1274, 480, 5947}}},
      {"2160 limited to 1080", preset_of(6000, 1080), 3840, 2160,
       {{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 2666}, {"480", 852, 480, 1183}}},
      {"1440 at 8000", preset_of(8000), 2560, 1440,
       {{"1440", 2560, 1440, 8000}, {"1080", 1920, 1080, 4500}, {"720", 1280, 720, 2000}}},
      {"low rate: floors capped by the top", preset_of(1000), 1920, 1080,
       {{"1080", 1920, 1080, 1000}, {"720", 1280, 720, 1000}, {"480", 852, 480, 1000}}},
      {"2160 gives three lower", preset_of(20000), 3840, 2160,
       {{"2160", 3840, 2160, 20000}, {"1440", 2560, 1440, 8888}, {"1080", 1920, 1080, 5000}, {"720", 1280, 720, 2222}}},
      {"layers off", preset_of(6000, std::nullopt, false), 1920, 1080, {{"1080", 1920, 1080, 6000}}},
      {"tiny and odd", preset_of(50), 1, 3, {{"2", 2, 2, 100}}},
      {"odd width", preset_of(6000, 360), 1279, 721, {{"360", 638, 360, 6000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_layer_ladder(c.preset, c.width, c.height), c.expected) << c.what;
}

TEST(LayerLadder, RidIdsFollowTheLadder) {
  // An empty ladder gives no ids; otherwise they keep the ladder's order, largest layer first.
  EXPECT_TRUE(layer_rid_ids({}).empty());
  EXPECT_EQ(layer_rid_ids(build_layer_ladder(preset_of(6000), 1920, 1080)),
            (std::vector<rtc::Rid>{"1080", "720", "480"}));
}

TEST(LayerLadder, TopologyRescalesOrRefuses) {
  const Ladder ladder = build_layer_ladder(preset_of(6000), 1920, 1080);
  // Three refusals: an empty ladder, a layer only 1 pixel high, and layers listed from small to
  // large.
  EXPECT_EQ(validate_capture_topology({}, 1280, 720, preset_of(6000)).error(), "Topologia de captura vazia");
  EXPECT_EQ(validate_capture_topology({{"1", 2, 1, 100}}, 1280, 720, preset_of(6000)).error(),
            "Topologia de captura inválida");
  EXPECT_EQ(validate_capture_topology({{"720", 1280, 720, 100}, {"1080", 1920, 1080, 100}}, 1280, 720,
                                      preset_of(6000))
                .error(),
            "Topologia de captura inválida");
  auto rescaled = validate_capture_topology(ladder, 1280, 720, preset_of(6000));
  ASSERT_TRUE(rescaled);
  // Rids stay the same although the sizes shrink, so "1080" now names a 720-line layer. The second
  // layer scales by 2/3 to 852x480, and its rate follows the new area: 6000 * (852 * 480) / (1280
  // * 720) = 2662.
  EXPECT_EQ(*rescaled, (Ladder{{"1080", 1280, 720, 6000}, {"720", 852, 480, 2662}, {"480", 568, 320, 1183}}));
}

TEST(LightLayer, PlanBySource) {
  const EncoderChoice amf{settings::VideoCodec::H264, "amfh264enc", true};
  struct Case {
    const char* what;
    session::CaptureTarget target;
    std::uint32_t fps;
    bool scaled;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t expected_fps;
  };
  // Sources above 720 lines shrink to 1280x720, and smaller ones are not enlarged. Sides are
  // rounded down to even but never below 2, so 100x1 becomes 100x2. The frame rate is held between
  // 1 and 30: 60 gives 30, 0 gives 1 and 24 stays.
  const Case cases[] = {
      {"1440 monitor", session::MonitorTarget{"m", 0, 2560, 1440, 0, 0}, 60, true, 1280, 720, 30},
      {"2160 monitor", session::MonitorTarget{"m", 0, 3840, 2160, 0, 0}, 30, true, 1280, 720, 30},
      {"720 stays", session::MonitorTarget{"m", 0, 1280, 720, 0, 0}, 0, true, 1280, 720, 1},
      {"100x1", session::MonitorTarget{"m", 0, 100, 1, 0, 0}, 24, true, 100, 2, 24},
      {"1x1", session::MonitorTarget{"m", 0, 1, 1, 0, 0}, 24, true, 2, 2, 24},
      {"camera mode", session::CameraTarget{{"/dev/video0", "c", {}, {1920, 1080, 30, false}}}, 30, true, 1280, 720,
       30},
      {"window of 640x481", session::WindowTarget{"w", "a", 7, 1}, 30, true, 640, 480, 30},
      {"gone window", session::WindowTarget{"w", "a", 8, 1}, 30, false, 0, 0, 30},
  };
  // Only id 7 has a size. Id 8 stands for a window that has closed, whose plan is unscaled with
  // size 0x0 but still carries a frame rate, bitrate and encoder.
  const WindowSize windows = [](std::uint32_t id) -> std::optional<Size> {
    if (id == 7) return Size{640, 481};
    return std::nullopt;
  };
  for (const auto& c : cases) {
    settings::Preset preset;
    preset.fps = c.fps;
    const auto plan = light_layer_plan(amf, c.target, preset, windows);
    EXPECT_EQ(plan.scaled, c.scaled) << c.what;
    EXPECT_EQ(plan.width, c.width) << c.what;
    EXPECT_EQ(plan.height, c.height) << c.what;
    EXPECT_EQ(plan.fps, c.expected_fps) << c.what;
    EXPECT_EQ(plan.kbps, 2000u) << c.what;
    EXPECT_EQ(plan.encoder, amf) << c.what;
  }
  // The plan's source keeps the raw odd size; rounding applies to the output size only.
  EXPECT_EQ(light_layer_plan(amf, session::MonitorTarget{"m", 0, 1279, 1441, 0, 0}, {}, windows).source,
            (Size{1279, 1441}));
}

TEST(LightLayer, H264PrefersHardwareH265) {
  const session::CaptureTarget monitor = session::MonitorTarget{"m", 0, 1920, 1080, 0, 0};
  const auto with = [](std::set<std::string, std::less<>> names) {
    return [names = std::move(names)](std::string_view f) { return names.contains(f); };
  };
  const EncoderChoice nv264{settings::VideoCodec::H264, "nvd3d11h264enc", true};
  // The light layer may use another codec than the main stream: beside an H.264 encoder it takes
  // hardware H.265. The window lookup is passed empty, as a monitor target carries its own size.
  auto plan = plan_light_layer(nv264, monitor, {}, {}, with({"nvd3d11h264enc", "qsvh265enc", "x265enc"}));
  EXPECT_EQ(plan.encoder, (EncoderChoice{settings::VideoCodec::H265, "qsvh265enc", true}));
  EXPECT_EQ(plan.codec, settings::VideoCodec::H265);
  plan = plan_light_layer(nv264, monitor, {}, {}, with({"nvd3d11h264enc", "x265enc"}));
  // x265enc is software and does not count, so the light layer stays on the main H.264 encoder.
  EXPECT_EQ(plan.encoder, nv264);
  const EncoderChoice av1{settings::VideoCodec::Av1, "qsvav1enc", true};
  // An AV1 stream keeps its own encoder even with hardware H.265 installed; the switch is made for
  // H.264.
  EXPECT_EQ(plan_light_layer(av1, monitor, {}, {}, with({"amfh265enc"})).encoder, av1);
}

TEST(LayerKindText, DebugTexts) {
  EXPECT_EQ(layer_kind_text({LayerKind::Kind::Ladder, 2}), "Ladder(2)");
  EXPECT_EQ(layer_kind_text({LayerKind::Kind::Light, 0}), "Light");
}

}  // namespace
}  // namespace tavimo::capture
