// The OBS export preview: the size OBS outputs, the encoder vendor and codec fallback, HDR and its reasons,
// the OBS version warnings, and a preview rebuilt only when its inputs change.
#include "app/ui/transmit/obs_preview.hpp"

#include <gtest/gtest.h>

#include "app/ui/frame_update.hpp"
#include "tests/app/ui/transmit/obs_machine_fake.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;
using capture::ObsEncoderFamily;
using settings::VideoCodec;

// The left edge serves both as the corner by which the fake finds the monitor and as part of the
// name: 2560 gives "DP-2560".
capture::MonitorInfo obs_monitor(std::int32_t left, bool hdr, float nits = 0) {
  capture::MonitorInfo m;
  m.name = "DP-" + std::to_string(left);
  m.left = left;
  m.width = 2560;
  m.height = 1440;
  m.hdr = hdr;
  m.max_luminance = nits;
  return m;
}

// Its left edge of 2560 matches obs_monitor(2560, ...), so the fake finds that monitor. The index
// of 1 is counted from zero.
const session::MonitorTarget kObsSecondMonitor{"DP-2560", 1, 2560, 1440, 2560, 0};
const session::CaptureTarget kObsWindow = session::WindowTarget{"Notas", "editor", 7, 70};

// H.265 is in hardware and H.264 in software, so the codec asked for decides whether the export
// uses NVENC or x264.
const std::vector<capture::EncoderChoice> kObsNvidia{{VideoCodec::H265, "nvd3d11h265enc", true},
                                                     {VideoCodec::H264, "x264enc", false}};

// The height is cut to the limit, the width scaled by the same ratio and rounded down, and then
// both are made even with a floor of 2. For 1366 × 768 under 720 the width is 1366 · 720 / 768 =
// 1280.6, so 1280. For 100000 × 3 under 2 it is 66666.
TEST(ObsPreview, OutputSizeFromTheSourceAndTheHeightLimit) {
  struct Case {
    std::uint32_t w, h;
    // Empty means no limit, so just the rounding to even sizes applies.
    std::optional<std::uint32_t> limit;
    std::uint32_t out_w, out_h;
  } cases[] = {
      {2560, 1440, 1080, 1920, 1080},
      {2560, 1440, 720, 1280, 720},
      {2560, 1440, std::nullopt, 2560, 1440},
      {2560, 1440, 2160, 2560, 1440},      // a limit above the source changes nothing
      {1366, 768, 720, 1280, 720},         // 1280.6 → 1280
      {1365, 767, std::nullopt, 1364, 766},  // both sides even
      {1, 1, std::nullopt, 2, 2},
      {3, 5, std::nullopt, 2, 4},          // 3 → 2, below 4 → 2
      {4000000000, 4000000000, 2160, 2160, 2160},  // the scaled width needs 64 bits
      {100000, 3, 2, 66666, 2},
  };
  test::FakeObsMachine machine;
  for (const auto& c : cases) {
    settings::Preset p;
    p.height = c.limit;
    const session::CaptureTarget target = session::MonitorTarget{"DP-1", 0, c.w, c.h, 0, 0};
    const auto e = obs_export_description(target, p, kObsNvidia, machine);
    // The source keeps its exact size, odd values included: 1365 stays 1365 here while the output
    // becomes 1364.
    EXPECT_EQ(e.source_width, c.w);
    EXPECT_EQ(e.output_width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(e.output_height, c.out_h) << c.w << "x" << c.h;
  }
}

TEST(ObsPreview, MonitorOfTheExport) {
  test::FakeObsMachine machine;
  machine.monitors = {obs_monitor(0, false), obs_monitor(2560, true, 600)};
  settings::Preset p;
  // A monitor target: its own index and size, the monitor found at its corner.
  auto e = obs_export_description(session::CaptureTarget{kObsSecondMonitor}, p, kObsNvidia, machine);
  EXPECT_TRUE(e.monitor_target);
  EXPECT_EQ(e.monitor_index, 1u);
  ASSERT_TRUE(e.monitor);
  EXPECT_EQ(e.monitor->name, "DP-2560");
  // A monitor target carries its own size and corner, so the picker's rows are not read.
  EXPECT_EQ(machine.row_reads, 0);

  // A window: the primary row of the picker, else the first; no monitor at all: 1920 × 1080.
  machine.rows = {{"DP-0", "1", 0, 0, 1280, 1024, false}, {"DP-2560", "2", 2560, 0, 2560, 1440, true}};
  // The primary row is the second one. Its size gives the source size, and its corner, 2560 and 0,
  // finds the HDR monitor.
  e = obs_export_description(kObsWindow, p, kObsNvidia, machine);
  EXPECT_FALSE(e.monitor_target);
  EXPECT_EQ(e.source_width, 2560u);
  ASSERT_TRUE(e.monitor);
  EXPECT_TRUE(e.monitor->hdr);
  // With no primary row left, the first one counts: 1280 × 1024.
  machine.rows[1].primary = false;
  // No target at all is handled like a window.
  e = obs_export_description(std::nullopt, p, kObsNvidia, machine);
  EXPECT_EQ(e.source_width, 1280u);
  EXPECT_EQ(e.source_height, 1024u);
  machine.rows.clear();
  // The fake still holds two monitors, but without a row there is no corner to look one up by, so
  // the monitor stays empty.
  e = obs_export_description(kObsWindow, p, kObsNvidia, machine);
  EXPECT_EQ(e.source_width, 1920u);
  EXPECT_EQ(e.source_height, 1080u);
  EXPECT_FALSE(e.monitor);
}

// The first encoder listed for the codec decides. In the second case x265enc stands before
// nvh265enc, so H.265 counts as software and the export falls back to H.264, although a hardware
// encoder follows. The vendor then comes from the H.264 entry: qsvh264enc gives Qsv, and an empty
// list gives X264.
TEST(ObsPreview, VendorAndCodecFallback) {
  struct Case {
    VideoCodec asked;
    std::vector<capture::EncoderChoice> encoders;
    VideoCodec exported;
    ObsEncoderFamily vendor;
    // Compared as a whole list, so an extra warning fails the case as well as a missing one.
    std::vector<std::string> warnings;
  } cases[] = {
      {VideoCodec::H265, kObsNvidia, VideoCodec::H265, ObsEncoderFamily::Nvenc, {}},
      {VideoCodec::H265,
       {{VideoCodec::H265, "x265enc", false}, {VideoCodec::H265, "nvh265enc", true}, {VideoCodec::H264, "x264enc", false}},
       VideoCodec::H264,
       ObsEncoderFamily::X264,
       {"O OBS não tem H.265 por software: o perfil usa H.264 (x264)."}},
      {VideoCodec::Av1, {{VideoCodec::Av1, "amfav1enc", true}}, VideoCodec::Av1, ObsEncoderFamily::Amf, {}},
      {VideoCodec::Av1,
       {{VideoCodec::Av1, "svtav1enc", false}, {VideoCodec::H264, "qsvh264enc", true}},
       VideoCodec::H264,
       ObsEncoderFamily::Qsv,
       {"O OBS não tem AV1 por software: o perfil usa H.264 (x264)."}},
      {VideoCodec::Av1, {}, VideoCodec::H264, ObsEncoderFamily::X264,
       {"O OBS não tem AV1 por software: o perfil usa H.264 (x264)."}},
      {VideoCodec::H264, {{VideoCodec::H264, "nvh264enc", true}}, VideoCodec::H264, ObsEncoderFamily::Nvenc, {}},
      {VideoCodec::Vp9, kObsNvidia, VideoCodec::H264, ObsEncoderFamily::X264,
       {"O OBS não transmite VP9 por WHIP: o perfil usa H.264."}},
      {VideoCodec::Vp8, {{VideoCodec::H264, "amfh264enc", true}}, VideoCodec::H264, ObsEncoderFamily::Amf,
       {"O OBS não transmite VP9 por WHIP: o perfil usa H.264."}},
  };
  test::FakeObsMachine machine;
  for (const auto& c : cases) {
    settings::Preset p;
    p.codec = c.asked;
    const auto e = obs_export_description(session::CaptureTarget{kObsSecondMonitor}, p, c.encoders, machine);
    const std::string name(capture::codec_name(c.asked));
    // The codec asked for is kept beside the exported one, which lets the warnings tell that a
    // fallback took place.
    EXPECT_EQ(e.codec, c.asked) << name;
    EXPECT_EQ(e.export_codec, c.exported) << name;
    EXPECT_EQ(e.vendor, c.vendor) << name;
    EXPECT_EQ(obs_profile_warnings(e), c.warnings) << name;
  }
}

// Four cases lose HDR, each with a single warning, so the order of the reasons matters. The SDR
// monitor case also has an encoder that can't take it, and the monitor is the reason given.
TEST(ObsPreview, HdrAndTheReasonItIsLost) {
  test::FakeObsMachine machine;
  machine.monitors = {obs_monitor(0, false), obs_monitor(2560, true, 600)};
  // Its index is 0, and the warning calls it "monitor 1": the text counts from one.
  const session::CaptureTarget sdr_monitor = session::MonitorTarget{"DP-0", 0, 2560, 1440, 0, 0};
  const session::CaptureTarget hdr_monitor = kObsSecondMonitor;
  struct Case {
    const char* what;
    session::CaptureTarget target;
    VideoCodec codec;
    // The fake's answer for monitor targets; for a window it says no whatever this holds. In the
    // H.264 case it says yes and HDR is still refused, so the codec is ruled out on its own.
    bool capable;
    bool hdr;
    std::string warning;  // empty: none
  } cases[] = {
      {"window", kObsWindow, VideoCodec::H265, true, false,
       "HDR pedido, mas janelas e câmeras saem em SDR: o perfil sai em SDR."},
      {"H.264", hdr_monitor, VideoCodec::H264, true, false, "HDR pedido, mas H.264 não leva HDR: o perfil sai em SDR."},
      {"8-bit encoder", hdr_monitor, VideoCodec::H265, false, false,
       "HDR pedido, mas o codificador não aceita 10 bits: o perfil sai em SDR."},
      {"SDR monitor", sdr_monitor, VideoCodec::H265, false, false,
       "HDR pedido, mas o monitor 1 está em SDR: o perfil sai em SDR."},
      {"HDR", hdr_monitor, VideoCodec::H265, true, true, ""},
  };
  for (const auto& c : cases) {
    machine.hdr_capable = c.capable;
    settings::Preset p;
    p.codec = c.codec;
    // HDR has to be asked for, since the warnings explain a wish that could not be met.
    p.color = settings::ColorPolicy::PreserveHdr;
    const auto e = obs_export_description(c.target, p, kObsNvidia, machine);
    EXPECT_EQ(e.hdr, c.hdr) << c.what;
    const auto warnings = obs_profile_warnings(e);
    if (c.warning.empty()) EXPECT_TRUE(warnings.empty()) << c.what;
    else EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.what;
  }
  // Without a target there is no HDR; SDR asked gives no HDR warning.
  machine.hdr_capable = true;
  settings::Preset p;
  p.codec = VideoCodec::H265;
  EXPECT_FALSE(obs_export_description(std::nullopt, p, kObsNvidia, machine).hdr);
  EXPECT_TRUE(obs_profile_warnings(obs_export_description(kObsWindow, p, kObsNvidia, machine)).empty());
}

// The limits are 30 for WHIP output and 30.2 for H.265 over it. An OBS of 29.1.3 with H.265 misses
// both and gets the first warning alone. An unknown version gives none.
TEST(ObsPreview, VersionWarnings) {
  struct Case {
    std::optional<capture::ObsVersion> version;
    VideoCodec codec;
    std::string warning;  // empty: none
  } cases[] = {
      {capture::ObsVersion{29, 0, 2}, VideoCodec::H264,
       "O OBS 29.0.2 não tem saída WHIP: atualize para o 30 ou mais novo."},
      {capture::ObsVersion{29, 1, 3}, VideoCodec::H265,
       "O OBS 29.1.3 não tem saída WHIP: atualize para o 30 ou mais novo."},
      {capture::ObsVersion{30, 1, 2}, VideoCodec::H265,
       "O OBS 30.1.2 não transmite H.265 por WHIP: atualize para o 30.2 ou mais novo, ou escolha H.264 ou AV1."},
      {capture::ObsVersion{30, 1, 2}, VideoCodec::H264, ""},
      {capture::ObsVersion{30, 2, 0}, VideoCodec::H265, ""},
      {capture::ObsVersion{31, 0, 0}, VideoCodec::H265, ""},
      {capture::ObsVersion{31, 0, 0}, VideoCodec::Vp9, "O OBS não transmite VP9 por WHIP: o perfil usa H.264."},
      {std::nullopt, VideoCodec::H265, ""},
  };
  for (const auto& c : cases) {
    test::FakeObsMachine machine;
    machine.version = c.version;
    app::TransmitDialog d;
    d.target = kObsSecondMonitor;
    d.preset.codec = c.codec;
    // Stores its result in the dialog instead of returning it. The warnings about the codec land
    // in the same list, as the VP9 case with a recent OBS shows.
    obs_version_warnings(d, kObsNvidia, machine, core::Instant{});
    ASSERT_TRUE(d.obs_preview);
    const std::string what = c.version ? std::to_string(c.version->minor) : "none";
    if (c.warning.empty()) EXPECT_TRUE(d.obs_preview->warnings.empty()) << what;
    else EXPECT_EQ(d.obs_preview->warnings, std::vector<std::string>{c.warning}) << what;
  }
}

TEST(ObsPreview, RebuiltOnlyWhenAnInputChanges) {
  test::FakeObsMachine machine;
  machine.version = capture::ObsVersion{29, 0, 2};
  app::TransmitDialog d;
  d.target = kObsSecondMonitor;
  d.preset.codec = VideoCodec::H265;
  d.preset.fps = 60;
  d.preset.kbps = 9900;
  // A start away from the zero instant makes the build time recognisable in the comparisons below.
  const core::Instant t0 = core::Instant{} + std::chrono::seconds(5);
  obs_version_warnings(d, kObsNvidia, machine, t0);
  ASSERT_TRUE(d.obs_preview);
  // A copy, because the dialog's preview is replaced when it is rebuilt.
  const app::ObsPreview first = *d.obs_preview;
  // The summary must be the one derived from the stored description, so the two can't drift apart.
  EXPECT_EQ(first.summary, app::profile_summary(obs_export_profile(first.description)));
  // The figures come from the preset: 9900 kb/s reads as 9.9 Mb/s, and a height of 1440 at 60
  // frames as 1440p60.
  EXPECT_EQ(first.summary,
            "Perfil Tavimo: 1440p60 · H.265 (NVENC) 9.9 Mb/s · SDR (NV12/709) · áudio Opus 96 kb/s · falta só a fonte no OBS");

  // Unchanged inputs: the same preview, its instant and no new version read.
  for (int i = 1; i < 4; ++i) obs_version_warnings(d, kObsNvidia, machine, t0 + std::chrono::seconds(i));
  // The build time is part of the preview, so equality after three later calls proves that nothing
  // was rebuilt with the same content.
  EXPECT_EQ(*d.obs_preview, first);
  EXPECT_EQ(machine.version_reads, 1);

  // Every input that feeds the description rebuilds it.
  const std::vector<std::function<void(app::TransmitDialog&)>> changes{
      [](app::TransmitDialog& x) { x.preset.kbps = 12000; },
      [](app::TransmitDialog& x) { x.preset.mixer.volume = 40; },
      [](app::TransmitDialog& x) { x.preset.height = 720; },
      [](app::TransmitDialog& x) { x.show_cursor = !x.show_cursor; },
      [](app::TransmitDialog& x) { x.camera_overlay = settings::CameraOverlay{}; },
      [](app::TransmitDialog& x) { x.target = kObsWindow; },
  };
  // Later than the calls above, so a build time left over from them can't pass for a new one.
  core::Instant at = t0 + std::chrono::seconds(10);
  int reads = 1;
  // The changes pile up in the same dialog. What counts is the difference from the previous call,
  // so each step must alter a value that the preview was built with.
  for (const auto& change : changes) {
    change(d);
    at += std::chrono::seconds(1);
    obs_version_warnings(d, kObsNvidia, machine, at);
    EXPECT_EQ(d.obs_preview->built_at, at);
    // Exactly one version read per rebuild: six changes take the count from 1 to 7.
    EXPECT_EQ(machine.version_reads, ++reads);
  }
  // The encoder list is an argument and not part of the dialog, yet a different one must also
  // cause a rebuild.
  obs_version_warnings(d, {{VideoCodec::H264, "x264enc", false}}, machine, at + std::chrono::seconds(1));
  EXPECT_EQ(machine.version_reads, ++reads) << "other encoders";
  // The last change: a window without monitor rows, 1920 × 1080 under the limit of 720.
  EXPECT_EQ(d.obs_preview->description.output_height, 720u);
  // 1920 · 720 / 1080 = 1280.
  EXPECT_EQ(d.obs_preview->description.output_width, 1280u);
}

TEST(ObsPreview, ProfileCarriesTheExport) {
  test::FakeObsMachine machine;
  machine.monitors = {obs_monitor(2560, true, 600)};
  machine.hdr_capable = true;
  settings::Preset p;
  p.codec = VideoCodec::H265;
  p.fps = 120;
  p.kbps = 25000;
  p.audio_kbps = 128;
  p.height = 1080;
  p.mode = settings::TransmitMode::RemoteControl;
  p.color = settings::ColorPolicy::PreserveHdr;
  // Runs both steps in sequence: the description settles size, codec, vendor and HDR, and the
  // profile is derived from it without asking the machine again.
  const auto profile = obs_export_profile(obs_export_description(session::CaptureTarget{kObsSecondMonitor}, p, kObsNvidia, machine));
  EXPECT_EQ(profile.fps, 120u);
  EXPECT_EQ(profile.video_kbps, 25000u);
  EXPECT_EQ(profile.audio_kbps, 128u);
  // Follows from the remote control mode set above.
  EXPECT_TRUE(profile.low_latency);
  // The base is the size of the source and the output the size after the limit: 1440 cut to 1080
  // scales 2560 to 1920.
  EXPECT_EQ(profile.base_width, 2560u);
  EXPECT_EQ(profile.base_height, 1440u);
  EXPECT_EQ(profile.output_width, 1920u);
  EXPECT_EQ(profile.output_height, 1080u);
  EXPECT_EQ(profile.family, ObsEncoderFamily::Nvenc);
  EXPECT_EQ(profile.codec, VideoCodec::H265);
  EXPECT_TRUE(profile.hdr);
  // The monitor travels with the profile, so its peak luminance of 600 is at hand for the HDR
  // settings.
  ASSERT_TRUE(profile.monitor);
  EXPECT_EQ(profile.monitor->max_luminance, 600);
}

}  // namespace
