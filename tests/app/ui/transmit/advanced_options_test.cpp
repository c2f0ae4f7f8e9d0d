// The advanced options' header, bitrate conversion, remote-control switch and encoder line.
#include "app/ui/transmit/advanced_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;
using settings::VideoCodec;

// The header shows the rate in Mb/s without a trailing zero (6000 reads "6", 2500 reads "2.5") and
// ends with the colour policy, which for an untouched preset is SDR. The two conversions below
// differ in their limits: the same 0.5 Mb/s gives 500 from bitrate_kbps and 1000 from
// bitrate_field_kbps.
TEST(AdvancedOptions, HeaderAndBitrate) {
  settings::Preset p;
  p.kbps = 6000;
  EXPECT_EQ(advanced_header(p), "Opções avançadas · 6 Mb/s · SDR");
  p.kbps = 2500;
  p.color = settings::ColorPolicy::PreserveHdr;
  EXPECT_EQ(advanced_header(p), "Opções avançadas · 2.5 Mb/s · HDR");

  // Input in Mb/s and the expected kb/s; the type serves both tables so their rows can be compared
  // directly.
  struct Case {
    float mbps;
    std::uint32_t kbps;
  } cases[] = {{0.5f, 500}, {12.3456f, 12346}, {1e30f, std::numeric_limits<std::uint32_t>::max()}, {-3, 0}, {100, 100000}};
  // The result is rounded, not cut off: 12.3456 Mb/s is 12345.6 kb/s and becomes 12346. Values
  // outside the 32-bit range stop at its ends, -3 at 0 and 1e30 at the maximum, because converting
  // an out-of-range float to an unsigned integer is undefined in C++.
  for (const auto& c : cases) EXPECT_EQ(bitrate_kbps(c.mbps), c.kbps) << c.mbps;

  // What the field stores: a typed value is held within 1…100 Mb/s.
  const Case typed[] = {{0.5f, 1000}, {12.3456f, 12346}, {1e30f, 100000}, {-3, 1000}, {std::nanf(""), 1000}};
  // NaN must land on the lower limit. It compares false with both bounds, so an ordinary clamp
  // would let it through to the integer conversion.
  for (const auto& c : typed) EXPECT_EQ(bitrate_field_kbps(c.mbps), c.kbps) << c.mbps;
}

// One preset runs through all the calls, so each step starts from the mode, codec and rate the
// previous one left; reordering the steps changes what they test.
TEST(AdvancedOptions, RemoteControlSwitch) {
  const std::vector<capture::EncoderChoice> with_av1{{VideoCodec::H264, "x264enc", false}, {VideoCodec::Av1, "av1enc", true}};
  const std::vector<capture::EncoderChoice> without{{VideoCodec::H265, "x265enc", false}};
  settings::Preset p;
  p.kbps = 6000;
  p.codec = VideoCodec::H265;
  // Switching on raises a low rate to 20000 kb/s and replaces the H.265 choice with AV1, since
  // this list offers an AV1 encoder.
  set_remote_control(p, true, with_av1);
  EXPECT_EQ(p.kbps, 20000u);
  EXPECT_EQ(p.codec, VideoCodec::Av1);
  // Back to Share first, because the call above left the preset in remote control and the next one
  // has to be a real switch from off to on. 35000 is already above 20000 and stays, so that figure
  // is a minimum and not a fixed rate. Without AV1 in the list the codec becomes H.264, even
  // though the list holds only an H.265 encoder.
  p.mode = settings::TransmitMode::Share;
  p.kbps = 35000;
  set_remote_control(p, true, without);
  EXPECT_EQ(p.kbps, 35000u);
  EXPECT_EQ(p.codec, VideoCodec::H264);
  // The preset is still in remote control here, so this call really switches it off and brings 240
  // fps down to 120. The repeat below shows that the cap belongs to the switch itself: a preset
  // that is already off keeps its 240.
  p.fps = 240;
  set_remote_control(p, false, without);
  EXPECT_EQ(p.fps, 120u);
  p.fps = 240;
  set_remote_control(p, false, without);  // already off: nothing changes
  EXPECT_EQ(p.fps, 240u);
}

// Two encoders serve the same codec and the hardware one, listed first, is reported. The last
// argument names the factories that can encode 10 bits: with "nvh265enc" in it the line says 10,
// with an empty list the same encoder says 8. A codec with no encoder in the list gives no line at
// all.
TEST(AdvancedOptions, EncoderLine) {
  const std::vector<capture::EncoderChoice> encoders{{VideoCodec::H265, "nvh265enc", true}, {VideoCodec::H265, "x265enc", false}};
  auto line = encoder_line(VideoCodec::H265, encoders, {"nvh265enc"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "Codificador por hardware · até 10 bits");
  EXPECT_EQ(line->factory, "nvh265enc");
  EXPECT_EQ(encoder_line(VideoCodec::H265, encoders, {})->text, "Codificador por hardware · até 8 bits");
  EXPECT_FALSE(encoder_line(VideoCodec::Vp9, encoders, {}));
}

}  // namespace

#include "app/ui/app.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

// Drives the whole dialog without a display: open the section, find the remote-control switch,
// click it, then compare the dialog's preset with the stored one.
TEST(AdvancedOptionsFrames, OpenSectionAndSwitchRemoteControlOn) {
  test::TestApp t;  // one H.264 encoder
  t->capture_targets = {session::MonitorTarget{"DP-1", 0, 1920, 1080, 0, 0}};
  t->chosen_target = t->capture_targets[0];
  // The rate is part of the header's text, so it has to agree with the "6 Mb/s" label clicked
  // below.
  t->user_settings.preset.kbps = 6000;
  t->transmit_dialog_open = true;
  session::SessionStatus room;
  room.phase = session::SessionPhase::InRoom;
  // A starter that always fails, so the dialog can be drawn without opening a camera.
  const CameraPreviewStarter none = [](const std::string&, const settings::CameraMode&)
      -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("x")); };
  auto draw = [&](app::App& a, tavimo::ui::UiContext& ctx) {
    if (a.transmit_dialog_open) show_transmit_dialog(a, ctx, room, none);
  };
  t.frame(draw);
  // The header is clicked by its full text, which is why one frame is drawn beforehand.
  ASSERT_TRUE(t.runner().click("Opções avançadas · 6 Mb/s · SDR"));
  // A few frames let the click take effect and the opened section be laid out before its rows are
  // looked up.
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_NE(t.runner().last().record.find("Taxa de bits"), nullptr);
  EXPECT_NE(t.runner().last().record.find("Codificador por software · até 8 bits"), nullptr);
  const tavimo::ui::AccessNode* remote = nullptr;
  bool after_label = false;
  // The switch is found by its place: the first node after the row's label that is neither a label
  // nor a tooltip. This relies on the row recording its label before its control. The pointer
  // refers into that frame's record, so it is used before another frame is drawn.
  for (const auto& n : t.runner().last().record.nodes) {
    if (n.label == "Controle remoto") after_label = true;
    else if (after_label && n.role != tavimo::ui::AccessRole::Label && n.role != tavimo::ui::AccessRole::Tooltip) {
      remote = &n;
      break;
    }
  }
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(t.runner().click(remote->id));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  ASSERT_TRUE(t->transmit_dialog);
  EXPECT_EQ(t->transmit_dialog->preset.mode, settings::TransmitMode::RemoteControl);
  EXPECT_EQ(t->transmit_dialog->preset.kbps, 20000u);
  // The only encoder is H.264, so there is no AV1 to move to and the codec ends at H.264.
  EXPECT_EQ(t->transmit_dialog->preset.codec, VideoCodec::H264);
  EXPECT_EQ(t->user_settings.preset.kbps, 6000u);  // only the working copy
}

}  // namespace

namespace {

// Each call changes one condition and expects the matching explanation: layers off, no hardware
// encoder, source size unknown, source too small, and at last a real ladder.
TEST(AdvancedOptions, QualityLadderText) {
  const std::vector<capture::EncoderChoice> hw{{VideoCodec::H264, "nvh264enc", true}};
  const std::vector<capture::EncoderChoice> sw{{VideoCodec::H264, "x264enc", false}};
  settings::Preset p;
  p.codec = VideoCodec::H264;
  p.fps = 60;
  p.kbps = 6000;
  p.layers = false;
  const session::CaptureTarget monitor = session::MonitorTarget{"DP-1", 0, 1920, 1080, 0, 0};
  const session::CaptureTarget window = session::WindowTarget{"Notas", "editor", 7, 70};
  const LadderWindowSize small = [](std::uint32_t) { return std::optional<std::pair<std::uint32_t, std::uint32_t>>({640, 360}); };
  const LadderWindowSize gone = [](std::uint32_t) { return std::optional<std::pair<std::uint32_t, std::uint32_t>>(); };
  EXPECT_EQ(quality_ladder_text(p, monitor, hw, gone), "Uma camada só: quem assiste recebe a resolução configurada.");
  p.layers = true;
  EXPECT_EQ(quality_ladder_text(p, monitor, sw, gone), "Camadas exigem codificador de hardware: será enviada uma camada só.");
  // No source chosen and a window whose size can't be read end in the same text, as neither gives
  // a size to build steps from.
  EXPECT_EQ(quality_ladder_text(p, std::nullopt, hw, gone), "A escada é definida ao iniciar, pelo tamanho da fonte.");
  EXPECT_EQ(quality_ladder_text(p, window, hw, gone), "A escada é definida ao iniciar, pelo tamanho da fonte.");
  EXPECT_EQ(quality_ladder_text(p, window, hw, small), "Fonte pequena demais para camadas: será enviada uma camada só.");
  // Only the outline of the ladder is fixed here: a 1080p step from the 1920×1080 monitor, a
  // separator between steps and the frame rate at the end. The lower steps may change without
  // breaking this test.
  const std::string full = quality_ladder_text(p, monitor, hw, gone);
  EXPECT_NE(full.find("1080p"), std::string::npos) << full;
  EXPECT_NE(full.find(" · "), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with(", 60 fps")) << full;
}

}  // namespace

namespace {

// The switch drawn after a row's label.
const tavimo::ui::AccessNode* advanced_switch_after(const tavimo::ui::AccessRecord& record, std::string_view label) {
  // Once the label is seen the flag stays set, so the first later node that is neither label nor
  // tooltip wins, even if it belongs to a following row. The result points into the record and is
  // null when the label is absent or nothing follows it.
  bool after_label = false;
  for (const auto& n : record.nodes) {
    if (n.label == label) after_label = true;
    else if (after_label && n.role != tavimo::ui::AccessRole::Label && n.role != tavimo::ui::AccessRole::Tooltip)
      return &n;
  }
  return nullptr;
}

// Runs the same dialog twice, in the room and while transmitting, with a fresh app each time so
// that no dialog state carries over.
TEST(AdvancedOptionsFrames, LiveKeepsLayersAndRemoteControlFixed) {
  const session::MonitorTarget monitor{"DP-1", 0, 1920, 1080, 0, 0};
  const CameraPreviewStarter none = [](const std::string&, const settings::CameraMode&)
      -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("x")); };
  struct Case {
    session::SessionPhase phase;
    bool live;
  } cases[] = {{session::SessionPhase::InRoom, false}, {session::SessionPhase::Transmitting, true}};
  for (const auto& c : cases) {
    test::TestApp t;
    t->capture_targets = {monitor};
    t->chosen_target = monitor;
    t->transmit_dialog_open = true;
    session::SessionStatus status;
    status.phase = c.phase;
    // The live case also needs a publication, here for the same monitor that is chosen in the app.
    if (c.live) {
      session::TransmitRequest req;
      req.target = monitor;
      status.publication = session::PublicationStatus{req};
    }
    // Opens the section through its remembered state, so no click on the header is needed.
    t.ui().memory().set(tavimo::ui::Id("transmit-advanced"), true);
    auto draw = [&](app::App& a, tavimo::ui::UiContext& ctx) {
      if (a.transmit_dialog_open) show_transmit_dialog(a, ctx, status, none);
    };
    t.frame(draw);
    const auto& record = t.frame(draw).record;
    ASSERT_NE(record.find("Taxa de bits"), nullptr) << c.live;
    // Going live locks the layers and remote-control switches, while the cursor switch stays
    // usable in both passes.
    for (auto [label, enabled] : {std::pair{"Múltiplas qualidades", !c.live}, std::pair{"Controle remoto", !c.live},
                                  std::pair{"Mostrar cursor", true}}) {
      const auto* sw = advanced_switch_after(record, label);
      ASSERT_NE(sw, nullptr) << label;
      EXPECT_EQ(sw->enabled, enabled) << label << " live=" << c.live;
    }
    // A row's label shows its own hint, and only that one.
    const auto tooltips_over = [&](std::string_view label) {
      // The lambda returns a value, so a fatal gtest assertion can't be used in it. A missing row
      // is reported, the pointer stays where it was, and the caller's size check still runs.
      const auto* row = t.runner().last().record.find(label);
      EXPECT_NE(row, nullptr) << label;
      if (row) t.runner().move_pointer(row->rect.center());
      // One frame sees the moved pointer; the tooltips are collected from the next.
      t.frame(draw);
      std::vector<std::string> out;
      for (const auto& n : t.frame(draw).record.nodes)
        if (n.role == tavimo::ui::AccessRole::Tooltip) out.push_back(n.label);
      return out;
    };
    const auto layers = tooltips_over("Múltiplas qualidades");
    // Must be fatal, since the element is read right after it.
    ASSERT_EQ(layers.size(), 1u) << c.live;
    if (c.live) EXPECT_EQ(layers[0], "Fixo durante a transmissão");
    else EXPECT_EQ(layers[0], "Camadas exigem codificador de hardware: será enviada uma camada só.");  // a software encoder
    const auto colour = tooltips_over("Cor");
    ASSERT_EQ(colour.size(), 1u) << c.live;
    EXPECT_TRUE(colour[0].ends_with("HDR exige H.265 ou AV1 com codificador de 10 bits. Fixo durante a transmissão."))
        << colour[0];
  }
}

}  // namespace
