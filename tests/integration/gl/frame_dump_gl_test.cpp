// 16-bit frames through the dump's own colour pass, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/decode/frame_dump.hpp"
#include "app/decode/tone_map_reference.hpp"
#include "tests/support/gl_context.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
using namespace tavimo::decode;
namespace fs = std::filesystem;

namespace {

using tavimo::testing::slurp;

using tavimo::testing::read_stream;

// Builds w x h pixels of 8 bytes each: four 16-bit channels, low byte first, with the fourth at 0.
std::shared_ptr<std::vector<std::uint8_t>> pq_pixels(std::uint32_t w, std::uint32_t h) {
  auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 8);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    // The products are cut to their low 16 bits, so the codes wrap and spread over the range
    // instead of forming a slow ramp. At i = 68, red is 66436 - 65536 = 900.
    std::uint16_t v[4] = {static_cast<std::uint16_t>(i * 977), static_cast<std::uint16_t>(i * 7919),
                          static_cast<std::uint16_t>(i * 104729), 0};
    for (int c = 0; c < 4; ++c) {
      (*px)[i * 8 + c * 2] = static_cast<std::uint8_t>(v[c] & 0xFF);
      (*px)[i * 8 + c * 2 + 1] = static_cast<std::uint8_t>(v[c] >> 8);
    }
  }
  return px;
}

// Holds what one writer run needs: an output folder, a clock that moves only when told to, the
// slot the frame arrives in, and temporary files that capture both output streams.
struct Dump16 {
  test::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  // A tmpfile removes itself when closed, so the destructor is all the cleanup these streams need.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Dump16() {
    std::fclose(out);
    std::fclose(err);
  }
  // One frame, then the writer runs until the time limit on the manual clock.
  std::uint32_t run(DecodedFrame frame, DumpColor color) {
    // The frame is stored before the writer starts, so a single thread is enough: the writer finds
    // it waiting in the slot.
    slot->store(std::move(frame), clock.now());
    // Sleeping only advances the manual clock. The writer reaches its time limit without any real
    // waiting, and the dependencies point into this object, which must outlive the run.
    FrameDumpDeps deps{.clock = &clock, .sleep = [this](core::Duration d) { clock.advance(d); }, .out = out, .err = err};
    return frame_dump_writer({dir.path().string(), slot, color, deps});
  }
};

}  // namespace

TEST(FrameDumpGl, PqFrameMatchesTheReference) {
  TAVIMO_REQUIRE_GL_CONTEXT(probe);
  probe->reset();  // the writer makes its own
  // 1921 wide: rows are 1921 x 4 bytes in the file, with no padding.
  constexpr std::uint32_t kW = 1921, kH = 3;
  auto pixels = pq_pixels(kW, kH);
  Dump16 d;
  DumpedStream stream{.announced = {.primaries = protocol::ColorPrimaries::Bt2020,
                                    .transfer = protocol::ColorTransfer::Pq},
                      .received = {},
                      .slot = d.slot};
  // The announced colour has no mastering data and nothing was received, so the peak falls back to
  // 1000 nits. The reference below is computed with that same peak.
  DumpColor color = dump_color(stream);
  EXPECT_EQ(color.peak_nits, 1000.0f);
  ASSERT_EQ(d.run(DecodedFrame{.pts = 1, .pixels = CpuPixels(pixels), .width = kW, .height = kH,
                               .format = FramePixelFormat::Rgba16},
                  color),
            1u)
      << read_stream(d.err);
  std::string raw = slurp(d.dir.path() / "frame-00.rgba");
  // 1921 x 3 x 4 is 23,052 bytes. A row is 7684 bytes, not a multiple of 8, so rows padded to 8
  // bytes or more would change this size.
  ASSERT_EQ(raw.size(), std::size_t{kW} * kH * 4);
  auto want = tone_map_reference(*pixels, 1000.0f);
  int worst = 0;
  // Plain char may be signed, so each byte is made unsigned before the subtraction. Otherwise 200
  // could be read as -56 and give a false difference.
  for (std::size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::abs(int(static_cast<std::uint8_t>(raw[i])) - int(want[i])));
  std::printf("frame dump vs reference: largest channel difference %d\n", worst);
  EXPECT_LE(worst, 1);
  EXPECT_EQ(slurp(d.dir.path() / "frames.txt"), "00 decodificado=1 pts_ns=1 1921x3 Rgba16\n");
  EXPECT_TRUE(fs::exists(d.dir.path() / "frame-00.png"));
}

// A machine with no EGL driver: the writer says so and ends before writing the frame. In a fresh process,
// as the driver list is read at the first EGL call.
TEST(FrameDumpGl, NoContextEndsTheWriterWithItsLine) {
  // The threadsafe style starts the test binary anew for the child, where no EGL call has been
  // made yet. A plain fork could inherit a driver list that was already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Assertions in the child would not reach the parent, so the outcome travels as the exit code
  // and the captured text is copied to stderr for the pattern to match. The inner block ends
  // before std::exit, which does not destroy locals, so the temporary folder is still cleaned up.
  EXPECT_EXIT(
      {
        ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1);
        bool ok = false;
        {
          Dump16 d;
          const auto written = d.run(DecodedFrame{.pts = 1, .pixels = CpuPixels(pq_pixels(4, 4)), .width = 4,
                                                  .height = 4, .format = FramePixelFormat::Rgba16},
                                     DumpColor{.transfer = 1, .primaries = 1});
          const std::string err = read_stream(d.err);
          std::fputs(err.c_str(), stderr);
          ok = written == 0 && err.starts_with("TAVIMO_DUMP_FRAMES: sem GPU para o passo de cor: ") &&
               std::count(err.begin(), err.end(), '\n') == 1 && !fs::exists(d.dir.path() / "frame-00.rgba");
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "sem GPU para o passo de cor");
}

TEST(FrameDumpGl, PassFailuresEndTheWriter) {
  TAVIMO_REQUIRE_GL_CONTEXT(probe);
  probe->reset();
  {
    // A remote stream announcing 20000 x 20000: refused before anything is made for it.
    Dump16 d;
    // 64 bytes is also far short of the 3.2 billion that 20000 x 20000 pixels at 8 bytes need. The
    // message about textures, not about a short frame, shows that the dimensions are refused
    // first.
    auto tiny = std::make_shared<std::vector<std::uint8_t>>(64);
    EXPECT_EQ(d.run(DecodedFrame{.pts = 1, .pixels = CpuPixels(tiny), .width = 20000, .height = 20000,
                                 .format = FramePixelFormat::Rgba16},
                    DumpColor{.transfer = 1, .primaries = 1}),
              0u);
    EXPECT_EQ(read_stream(d.err), "TAVIMO_DUMP_FRAMES: passo de cor: texturas\n");
    EXPECT_FALSE(fs::exists(d.dir.path() / "frame-00.rgba"));
  }
  {
    Dump16 d;
    auto pixels = pq_pixels(4, 4);
    // A 4 x 4 frame needs 128 bytes. With 127 it is one byte short, the smallest shortfall, and it
    // must be refused before the upload could read past the end.
    pixels->pop_back();
    EXPECT_EQ(d.run(DecodedFrame{.pts = 1, .pixels = CpuPixels(pixels), .width = 4, .height = 4,
                                 .format = FramePixelFormat::Rgba16},
                    DumpColor{.transfer = 1, .primaries = 1}),
              0u);
    EXPECT_EQ(read_stream(d.err), "TAVIMO_DUMP_FRAMES: passo de cor: quadro RGBA64 menor que o anunciado\n");
  }
}
