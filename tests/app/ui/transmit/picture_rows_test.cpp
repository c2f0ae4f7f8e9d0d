// The picture rows: frame-rate options and their picker, the monitor rate cache, codec hover and hint
// texts, and the HDR rule with the SDR fallback of the page.
#include "app/ui/transmit/picture_rows.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;
using settings::TransmitMode;
using settings::VideoCodec;

// Reduces the options to their rates, so a whole list can be compared in one step.
std::vector<std::uint32_t> picture_fps_of(const std::vector<FrameRateOption>& options) {
  std::vector<std::uint32_t> out;
  for (const auto& o : options) out.push_back(o.fps);
  return out;
}

// Sharing offers up to 60, and 120 with the experimental setting. Remote control has 120 in any
// case and adds the monitor's rate when it is higher: 240 is added, while 60, 120 or an unknown
// rate add nothing.
TEST(PictureRows, FrameRateTable) {
  struct Case {
    TransmitMode mode;
    bool experimental;
    std::optional<std::uint32_t> hz;
    std::uint32_t fps;
    std::vector<std::uint32_t> want;
    bool buttons;
  } cases[] = {
      {TransmitMode::Share, false, 60, 60, {15, 30, 60}, true},
      {TransmitMode::Share, false, 60, 120, {15, 30, 60}, false},  // a value outside the list: the combo
      {TransmitMode::Share, true, 60, 60, {15, 30, 60, 120}, false},
      {TransmitMode::RemoteControl, false, 240, 60, {15, 30, 60, 120, 240}, false},
      {TransmitMode::RemoteControl, false, 120, 60, {15, 30, 60, 120}, false},
      {TransmitMode::RemoteControl, false, std::nullopt, 60, {15, 30, 60, 120}, false},
      {TransmitMode::RemoteControl, true, 60, 60, {15, 30, 60, 120}, false},  // the setting adds nothing
  };
  for (const auto& c : cases) {
    const auto options = frame_rate_options(c.mode, c.experimental, c.hz);
    EXPECT_EQ(picture_fps_of(options), c.want) << static_cast<int>(c.mode) << " " << c.hz.value_or(0);
    // Buttons need a short list that contains the current rate. Three options at 60 give buttons;
    // four options, or 120 outside the list, give the combo.
    EXPECT_EQ(frame_rate_buttons(options, c.fps), c.buttons) << c.fps;
  }
  // The rate added for the monitor comes last and is labelled by its origin instead of its number.
  EXPECT_EQ(frame_rate_options(TransmitMode::RemoteControl, false, 240).back().text, "Taxa do monitor");
}

TEST(PictureRows, MonitorRateAskedOncePerIndex) {
  app::TransmitDialog d;
  d.target = session::MonitorTarget{"DP-1", 0, 1920, 1080, 0, 0};
  int asked = 0;
  const RefreshLookup lookup = [&](const session::CaptureTarget& t) -> std::optional<std::uint32_t> {
    ++asked;
    // std::get throws for a target that is not a monitor, so asking about a window would fail the
    // test as well as raise the count.
    return std::get<session::MonitorTarget>(t).index == 0 ? std::optional<std::uint32_t>(144) : std::nullopt;
  };
  EXPECT_EQ(cached_refresh_hz(d, lookup), 144u);
  EXPECT_EQ(cached_refresh_hz(d, lookup), 144u);
  EXPECT_EQ(asked, 1);
  // Another index makes the stored 144 invalid, so the lookup runs a second time.
  d.target = session::MonitorTarget{"HDMI-1", 1, 1280, 720, 1920, 0};
  EXPECT_EQ(cached_refresh_hz(d, lookup), std::nullopt);  // Xvfb-like: no rate
  EXPECT_EQ(asked, 2);
  d.target = session::WindowTarget{"Notas", "editor", 7, 70};
  // A window has no rate of its own: the answer is empty without a lookup, and the rate of the
  // monitor before it does not leak through.
  EXPECT_EQ(cached_refresh_hz(d, lookup), std::nullopt);
  EXPECT_EQ(asked, 2);
}

TEST(PictureRows, CodecHoverHintAndHdrRule) {
  const std::vector<capture::EncoderChoice> encoders{{VideoCodec::H264, "x264enc", false},
                                                     {VideoCodec::H265, "nvh265enc", true}};
  // Holds the names of the encoders that take 10 bits; the hover text and the HDR rule both go by
  // it.
  const std::set<std::string, std::less<>> p010{"nvh265enc"};
  EXPECT_EQ(codec_hover_text(encoders[1], p010), "Acelerado por hardware · nvh265enc · 10 bits");
  EXPECT_EQ(codec_hover_text(encoders[0], p010), "Codificação por software · x264enc · 8 bits");
  // H.264 is refused even when its encoder is in the 10-bit set, so the codec counts before the
  // encoder.
  EXPECT_FALSE(hdr_allowed(VideoCodec::H264, encoders, {"x264enc"}));
  EXPECT_TRUE(hdr_allowed(VideoCodec::H265, encoders, p010));
  EXPECT_FALSE(hdr_allowed(VideoCodec::H265, encoders, {}));
  // The list has no AV1 encoder, so there is none whose name could be in the set.
  EXPECT_FALSE(hdr_allowed(VideoCodec::Av1, encoders, p010));

  const std::string h264 = codec_hint(VideoCodec::H264, settings::ColorPolicy::Sdr, encoders);
  // Position 0 means that the text starts with these words, not just that it contains them.
  EXPECT_EQ(h264.find("Escolha o codec"), 0u);
  EXPECT_NE(h264.find("\n\nAV1 indisponível: esta placa de vídeo não codifica AV1. Transmitir em AV1"), std::string::npos);
  const std::string hdr = codec_hint(VideoCodec::H265, settings::ColorPolicy::PreserveHdr, encoders);
  EXPECT_NE(hdr.find("\n\nQuem assiste em tela SDR"), std::string::npos);
  std::vector<capture::EncoderChoice> with_av1 = encoders;
  // A software encoder is enough to remove the notice that AV1 is unavailable; the advice about
  // decoders takes its place.
  with_av1.push_back({VideoCodec::Av1, "svtav1enc", false});
  const std::string av1 = codec_hint(VideoCodec::Av1, settings::ColorPolicy::Sdr, with_av1);
  EXPECT_NE(av1.find("decodificador AV1"), std::string::npos);
  EXPECT_EQ(av1.find("indisponível"), std::string::npos);
  // With AV1 on offer and VP9 chosen, neither the AV1 nor the HDR paragraph applies, and the basic
  // text stands alone even under PreserveHdr.
  EXPECT_EQ(codec_hint(VideoCodec::Vp9, settings::ColorPolicy::PreserveHdr, with_av1),
            "Escolha o codec usado para transmitir. Fixo durante a transmissão.");
}

TEST(PictureRows, StoredHdrFallsBackToSdrWhenNotLive) {
  test::TestApp t;  // one H.264 encoder
  t->capture_targets = {session::MonitorTarget{"DP-1", 0, 1920, 1080, 0, 0}};
  t->chosen_target = t->capture_targets[0];
  // H.264 can't carry HDR, so this stored choice can't be met with the test app's encoder.
  t->user_settings.preset.color = settings::ColorPolicy::PreserveHdr;
  t->transmit_dialog_open = true;
  session::SessionStatus room;
  room.phase = session::SessionPhase::InRoom;
  // The starter returns an error, so the dialog is drawn without opening a camera.
  const CameraPreviewStarter none = [](const std::string&, const settings::CameraMode&)
      -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("x")); };
  t.frame([&](app::App& a, tavimo::ui::UiContext& ctx) { show_transmit_dialog(a, ctx, room, none); });
  ASSERT_TRUE(t->transmit_dialog);
  // The fallback has taken effect in the dialog's preset after a single frame.
  EXPECT_EQ(t->transmit_dialog->preset.color, settings::ColorPolicy::Sdr);
  EXPECT_NE(t.runner().last().record.find("Resolução"), nullptr);
  EXPECT_NE(t.runner().last().record.find("Quadros por segundo"), nullptr);
  EXPECT_NE(t.runner().last().record.find("Codec de vídeo"), nullptr);
}

}  // namespace

namespace {

TEST(PictureRows, HdrSourceNote) {
  app::TransmitDialog d;
  int asked = 0;
  // Captured by reference, so changing it later changes what the monitor system reports, and the
  // test can tell a cached answer from a new one.
  std::optional<capture::MonitorInfo> found;
  const MonitorLookup lookup = [&](std::int32_t, std::int32_t) {
    ++asked;
    return found;
  };
  EXPECT_EQ(hdr_source_note(d, lookup), "");
  d.target = session::WindowTarget{"Notas", "editor", 7, 70};
  EXPECT_EQ(hdr_source_note(d, lookup), "HDR só para monitores: janelas e câmeras saem em SDR.");
  d.target = session::MonitorTarget{"DP-1", 1, 1920, 1080, 1920, 0};
  // An empty answer is cached too: the note stays the same at this position once a monitor can be
  // found, and the lookup has run once.
  EXPECT_EQ(hdr_source_note(d, lookup), "Monitor 2: estado HDR desconhecido.");
  found = capture::MonitorInfo{};
  found->hdr = true;
  // Rounded for the text, so 999.6 reads as 1000.
  found->max_luminance = 999.6f;
  EXPECT_EQ(hdr_source_note(d, lookup), "Monitor 2: estado HDR desconhecido.");  // same position: cached
  EXPECT_EQ(asked, 1);
  // Name and index are unchanged and just the corner moves, which is enough to ask again.
  d.target = session::MonitorTarget{"DP-1", 1, 1920, 1080, 0, 0};
  EXPECT_EQ(hdr_source_note(d, lookup), "Monitor 2: HDR ligado, até 1000 nits.");
  // The white level is added to the note once it is set; at its default the text leaves it out.
  found->sdr_white_nits = 240;
  // A new corner is needed again, as the note would otherwise come from the cache. Index 0 is
  // shown as monitor 1.
  d.target = session::MonitorTarget{"DP-1", 0, 1920, 1080, 5, 0};
  EXPECT_EQ(hdr_source_note(d, lookup), "Monitor 1: HDR ligado, até 1000 nits (branco SDR 240 nits).");
  // With HDR off, the luminance values still set in the record no longer appear.
  found->hdr = false;
  d.target = session::MonitorTarget{"DP-1", 0, 1920, 1080, 6, 0};
  EXPECT_EQ(hdr_source_note(d, lookup), "Monitor 1 em SDR: a transmissão sai em SDR mesmo com HDR escolhido.");
}

}  // namespace
