/*
 * Checks the HDR probe at three levels: the statistics text for raw frame bytes, the parsing of
 * its arguments, and the whole command on a scripted duplicator. Most report lines are matched as
 * substrings, so each expectation stands alone and prints the full text when it fails. The command
 * tests replace sleeping with a virtual clock and capture the output in memory.
 */
#include "app/hdr_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "app/capture/hdr_convert/half_float.hpp"
#include "tests/app/capture/fake_display.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scripted_duplicator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::app {
namespace {

// Packs each RGBA pixel into 8 bytes, as four half floats in native byte order with no row
// padding. Values such as 2.5 and -0.25 are exact in half precision, so the expected decimals are
// too.
std::vector<std::uint8_t> fp16_pixels(const std::vector<std::array<float, 4>>& px) {
  std::vector<std::uint8_t> out(px.size() * 8);
  for (std::size_t i = 0; i < px.size(); ++i)
    for (int c = 0; c < 4; ++c) {
      const std::uint16_t h = capture::float_to_half(px[i][c]);
      std::memcpy(&out[i * 8 + c * 2], &h, 2);
    }
  return out;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(ProbeStatistics, Fp16RangesNeutralsAndCentre) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2 x 2: a neutral 2.5 twice, a negative colour, a NaN pixel.
  auto px = fp16_pixels({{2.5f, 2.5f, 2.5f, 1.0f}, {-0.25f, 0.5f, 0.75f, 1.0f}, {2.5f, 2.5f, 2.5f, 1.0f}, {nan, nan, nan, 1.0f}});
  const std::string text = probe_fp16_statistics(px, 2, 2, 2.0f, 2.4f);
  // Minimum and maximum are taken per channel, and the NaN pixel takes no part in either.
  EXPECT_TRUE(contains(text, "FP16: mín RGB = (-0.2500, 0.5000, 0.7500); máx RGBA = (2.5000, 2.5000, 2.5000, 1.0000)\n")) << text;
  EXPECT_TRUE(contains(text, "  máx(R,G,B) em ( -inf,   0.0]:         0 px ( 0.00 %)\n")) << text;
  // Pixels are sorted by their largest colour channel, so the one with -0.25 lands here through
  // its 0.75. Percentages are over all four pixels, the NaN one included: 1 / 4 = 25 %.
  EXPECT_TRUE(contains(text, "  máx(R,G,B) em (  0.5,   1.0]:         1 px (25.00 %)\n")) << text;
  EXPECT_TRUE(contains(text, "  máx(R,G,B) em (  2.0,   3.0]:         2 px (50.00 %)\n")) << text;
  EXPECT_TRUE(contains(text, "  máx(R,G,B) > 12.0:         0 px ( 0.00 %)\n")) << text;
  // In scRGB 1.0 is 80 nits, so 2.5 gives 200 here and the 2.4 peak below gives 192.
  EXPECT_TRUE(contains(text, "valores neutros (R≈G≈B) mais frequentes acima de 1,0:\n  2.50 → 2 px (200 nits em scRGB)\n")) << text;
  // The threshold is 2.0 × 1.02 = 2.04, which both 2.5 pixels exceed.
  EXPECT_TRUE(contains(text, "pixels acima do branco SDR (2.000 × 1,02): 2 px (50.000 %)\n")) << text;
  EXPECT_TRUE(contains(text, "pixels com algum canal negativo (cores fora do BT.709): 1 px (25.000 %)\n")) << text;
  EXPECT_TRUE(contains(text, "pixels acima do pico do monitor (2.400 = 192 nits): 2 px (50.000 %)\n")) << text;
  // The centre is half the width and half the height rounded down, so in a 2 × 2 frame it is the
  // last pixel. NaN is printed as it is.
  EXPECT_TRUE(contains(text, "pixel do centro (1, 1): (nan, nan, nan, 1.0000)\n")) << text;
}

TEST(ProbeStatistics, Fp16WithoutScalesAndEmpty) {
  auto px = fp16_pixels({{0.0f, 0.0f, 0.0f, 1.0f}, {20.0f, 1.0f, 1.0f, 1.0f}, {0.3f, 0.3f, 0.3f, 1.0f}});
  const std::string text = probe_fp16_statistics(px, 3, 1, std::nullopt, std::nullopt);
  EXPECT_FALSE(contains(text, "branco SDR"));
  EXPECT_FALSE(contains(text, "pico do monitor"));
  // No neutral is listed: 20, 1, 1 has unequal channels, and the grey 0.3 is not above 1.0.
  EXPECT_TRUE(contains(text, "  (nenhum)\n"));
  EXPECT_TRUE(contains(text, "  máx(R,G,B) > 12.0:         1 px (33.33 %)\n")) << text;
  EXPECT_TRUE(contains(text, "pixel do centro (1, 0): (20.0000, 1.0000, 1.0000, 1.0000)\n")) << text;

  const std::string empty = probe_fp16_statistics({}, 0, 0, 1.0f, std::nullopt);  // total counts as 1
  EXPECT_TRUE(contains(empty, "em ( -inf,   0.0]:         0 px ( 0.00 %)")) << empty;
  EXPECT_FALSE(contains(empty, "pixel do centro"));
}

TEST(ProbeStatistics, Bgra8MaximaAndCentre) {
  // Bytes run B, G, R, A. The maxima come from different pixels: 9 and 7 from the second, 40 from
  // the third, 255 from the first.
  const std::vector<std::uint8_t> px = {1, 2, 3, 255, 9, 8, 7, 0, 4, 40, 5, 6, 0, 0, 0, 0};
  EXPECT_EQ(probe_bgra8_statistics(px, 2, 2), "BGRA8: máx B,G,R,A = [9, 40, 7, 255]\npixel do centro: B=0 G=0 R=0 A=0\n");
  EXPECT_EQ(probe_bgra8_statistics({}, 0, 0), "BGRA8: máx B,G,R,A = [0, 0, 0, 0]\n");
}

TEST(ProbeStatistics, ArgumentTable) {
  capture::MonitorInfo sdr;
  sdr.left = 0;
  capture::MonitorInfo hdr;
  hdr.left = 1920;
  hdr.top = 0;
  hdr.hdr = true;
  const std::vector<capture::MonitorInfo> with_hdr = {sdr, hdr};
  struct Case {
    std::vector<std::string> args;
    // The position counts only as a pair: if either word is not a signed 32-bit number, both fall
    // back to the HDR monitor's corner at (1920, 0). 2147483648 is one past the largest value. The
    // folder is read either way, and the fourth word must be dpi in lower case.
    std::int32_t x, y;
    std::string folder;
    bool dpi;
  } cases[] = {
      {{"+10", "-20"}, 10, -20, "out/hdr-probe", false},
      {{"10"}, 1920, 0, "out/hdr-probe", false},  // one number alone: the HDR monitor
      {{"x", "y", "pasta"}, 1920, 0, "pasta", false},
      {{"2147483648", "0"}, 1920, 0, "out/hdr-probe", false},
      {{"-2147483648", "2147483647", "d", "dpi"}, INT32_MIN, INT32_MAX, "d", true},
      {{"1", "2", "d", "DPI"}, 1, 2, "d", false},
      {{"", "2"}, 1920, 0, "out/hdr-probe", false},
      {{"+", "2"}, 1920, 0, "out/hdr-probe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string() : c.args[0]);
    auto parsed = parse_hdr_probe_args(c.args, with_hdr);
    EXPECT_EQ(parsed.x, c.x);
    EXPECT_EQ(parsed.y, c.y);
    EXPECT_EQ(parsed.folder, std::filesystem::path(c.folder));
    EXPECT_EQ(parsed.dpi, c.dpi);
  }
  auto none = parse_hdr_probe_args(std::vector<std::string>{"x", "y"}, {sdr});  // no HDR monitor: (0, 0)
  EXPECT_EQ(none.x, 0);
  EXPECT_EQ(none.y, 0);
}

// The whole command on a scripted duplication, in virtual time.
struct ProbeRun {
  core::ManualClock clock;
  testing::FakeDisplay display;
  testing::ScriptedDuplicator* dup = nullptr;
  platform::DuplicationMode mode{4, 2, platform::DuplicationFormat::Fp16};
  std::function<void(testing::ScriptedDuplicator&)> script;

  // Runs the command on a single 4 × 2 monitor at the origin and returns everything it printed.
  std::string run(std::vector<std::string> args) {
    display.monitor_list = std::vector<platform::MonitorEntry>{testing::monitor("screen", 0, 0, 4, 2)};
    HdrProbeDeps deps;
    deps.display = &display;
    deps.clock = &clock;
    // Sleeping advances the same clock the duplicator was given, so scripted times pass without
    // real waiting.
    deps.sleep = [this](core::Duration d) { clock.advance(d); };
    deps.duplicator = [this]() -> std::unique_ptr<platform::Duplicator> {
      auto d = std::make_unique<testing::ScriptedDuplicator>(clock, mode);
      dup = d.get();
      // The script runs before the duplicator is handed over, so its events are in place when the
      // command starts using it.
      if (script) script(*d);
      return d;
    };
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    run_hdr_probe(args, out, deps);
    // The memory stream guarantees buffer and size only after a flush or close, so it is closed
    // before they are read. The buffer then belongs to the caller, hence the free below.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
};

TEST(HdrProbeRun, Fp16FrameIsWrittenAndDescribed) {
  test::TempDir dir;
  ProbeRun probe;
  probe.script = [](testing::ScriptedDuplicator& d) {
    d.at(std::chrono::milliseconds(30), testing::ScriptedDuplicator::PointerMove{1, 1, true});  // no image: skipped
    // 0x4100 is 2.5 and 0x3C00 is 1.0 as half floats. The single pixel given fills the frame,
    // which is why the report counts 8 px.
    d.at(std::chrono::milliseconds(100), testing::ScriptedDuplicator::fp16_present({0x4100, 0x4100, 0x4100, 0x3C00}));
  };
  const std::string text = probe.run({"0", "0", dir.path().string()});
  EXPECT_TRUE(contains(text, "telas:\n  screen (0, 0): SDR · 8 bits\n")) << text;
  EXPECT_TRUE(contains(text, "monitor sondado: (0, 0) screen · SDR · 8 bits\n")) << text;
  EXPECT_TRUE(contains(text, "DuplicateOutput1([R16G16B16A16_FLOAT, B8G8R8A8_UNORM]): ok\n")) << text;
  EXPECT_TRUE(contains(text, "formato da duplicação: R16G16B16A16_FLOAT (FP16 scRGB) (4×2, DesktopImageInSystemMemory=true)\n")) << text;
  EXPECT_TRUE(contains(text, "quadros sem imagem antes=1)")) << text;
  EXPECT_TRUE(contains(text, "  2.50 → 8 px (200 nits em scRGB)\n")) << text;
  EXPECT_TRUE(contains(text, "GPU: formatos de superfície não sondados nesta plataforma\n")) << text;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "desktop-fp16.raw"), 4u * 2 * 8);
  EXPECT_EQ(testing::slurp(dir.path() / "desktop-fp16.txt"),
            "formato=R16G16B16A16_FLOAT (FP16 scRGB) largura=4 altura=2 bytes_por_pixel=8 ordem=linhas sem padding\n");
}

TEST(HdrProbeRun, UnknownPositionAndAStaticScreen) {
  ProbeRun probe;
  // The only monitor covers (0, 0) to (4, 2), so this position belongs to no output.
  std::string text = probe.run({"+10", "-20"});
  EXPECT_TRUE(contains(text, "monitor sondado: (10, -20) (tela desconhecida)\n")) << text;
  EXPECT_TRUE(contains(text, "duplicação: ERRO: nenhuma saída DXGI em (10, -20)\n")) << text;
  EXPECT_TRUE(contains(text, "GPU:")) << text;  // the next phase still runs

  test::TempDir dir;
  ProbeRun quiet;
  quiet.mode.format = platform::DuplicationFormat::Bgra8;
  // With no script no frame ever arrives, and the 10 s limit runs out in virtual time.
  text = quiet.run({"0", "0", dir.path().string(), "dpi"});
  EXPECT_TRUE(contains(text, "processo marcado como DPI-aware por monitor (v2)\n")) << text;
  EXPECT_TRUE(contains(text, "duplicação: ERRO: nenhum quadro em 10 s (mova o mouse no monitor sondado)\n")) << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop-bgra8.raw"));
}

}  // namespace
}  // namespace tavimo::app
