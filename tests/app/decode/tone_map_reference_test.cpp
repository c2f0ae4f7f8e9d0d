/*
 * Checks a conversion from 16-bit to 8-bit RGBA pixels and the command that applies it to a file.
 * The colour tests hand bytes straight to the conversion and pin values or bounds. The command
 * tests write an input frame into a temporary directory, run the command with text arguments, then
 * compare the output file and both captured text streams. Their expected images come from the
 * conversion itself, so they prove which pixels are taken and in what order, not the colours. The
 * input has to be written before a run, and what one run leaves in the directory is seen by the
 * next.
 */
#include "app/decode/tone_map_reference.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

using Pixel = std::array<std::uint16_t, 4>;

// Writes each channel low byte first, whatever the byte order of the machine: 38056 is 0x94A8 and
// becomes A8 94. A pixel takes eight bytes.
std::vector<std::uint8_t> rgba64(std::initializer_list<Pixel> pixels) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pixels)
    for (std::uint16_t v : p) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  return out;
}

// Converts a single pixel and checks that eight bytes in give four out. The check is an EXPECT
// because the fatal ASSERT forms cannot be used in a function that returns a value.
std::array<std::uint8_t, 4> one(Pixel p, float peak) {
  auto out = decode::tone_map_reference(rgba64({p}), peak);
  EXPECT_EQ(out.size(), 4u);
  return {out[0], out[1], out[2], out[3]};
}

using tavimo::testing::slurp;

using tavimo::testing::read_stream;

struct ToneMapCommand : ::testing::Test {
  // Has to stay above the two paths, since members are initialised in the order of declaration and
  // both paths are built from this directory.
  test::TempDir dir;
  fs::path input = dir.path() / "in.rgba64";
  fs::path output = dir.path() / "out.rgba";
  // Replaced by each run, so they hold the text of the latest one.
  std::string out, err;

  void write_input(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  // A w x h frame whose pixel (x, y) carries R = x, G = y (codes, for telling pixels apart).
  void write_grid(std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t y = 0; y < h; ++y)
      for (std::uint16_t x = 0; x < w; ++x) {
        // The step of 4096 keeps neighbouring pixels well apart. Coordinates must stay below 16,
        // as 16 × 4096 is 65536 and would wrap to 0 in 16 bits. Rows are written one after
        // another, so (1,1) of a grid four wide is pixel 5 and starts at byte 40.
        auto px = rgba64({{static_cast<std::uint16_t>(x * 4096), static_cast<std::uint16_t>(y * 4096), 0, 0}});
        bytes.insert(bytes.end(), px.begin(), px.end());
      }
    write_input(bytes);
  }
  // Gives the command two temporary files in place of the standard streams. They must be read
  // before they are closed, because closing a file from tmpfile deletes it.
  void run(std::vector<std::string> args) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    decode::run_tone_map_reference(args, o, e);
    out = read_stream(o);
    err = read_stream(e);
    std::fclose(o);
    std::fclose(e);
  }
};

const std::string kUsage =
    "uso: --tone-map-reference <entrada.rgba64> <largura> <altura> <saida.rgba> [pico_nits] [passo deslocamento]\n";

}  // namespace

TEST(ToneMapReference, KnownColours) {
  using Bytes = std::array<std::uint8_t, 4>;
  EXPECT_EQ(one({0, 0, 0, 0}, 1000), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(one({0, 0, 0, 65535}, 1000), (Bytes{0, 0, 0, 255})) << "alpha is ignored";
  EXPECT_EQ(one({65535, 65535, 65535, 0}, 1000), (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(one({38056, 38056, 38056, 0}, 203), (Bytes{255, 255, 255, 255})) << "about 203 nits at a 203 peak";
  // The same code that was full white at a peak of 203 must fall below white at 1000, which shows
  // that the peak takes part in the mapping. Equal channels have to stay equal, or the grey would
  // gain a tint.
  Bytes grey = one({38056, 38056, 38056, 0}, 1000);
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  EXPECT_LT(grey[0], 255);
  EXPECT_GT(grey[0], 128) << "a light grey, not a dark one";
  EXPECT_EQ(one({65535, 0, 0, 0}, 1000), (Bytes{255, 255, 255, 255})) << "the soft clip pulls red to white";
  // A peak below SDR white acts as 203: the mapping only clips luminance there.
  for (Pixel p : {Pixel{38056, 20000, 9000, 0}, Pixel{65535, 65535, 65535, 0}, Pixel{30000, 30000, 30000, 0}})
    EXPECT_EQ(one(p, 100), one(p, 203));
}

TEST(ToneMapReference, OnlyWholePixelsInOrder) {
  auto bytes = rgba64({{0, 0, 0, 0}, {65535, 65535, 65535, 0}});
  // Five bytes are less than the eight of a pixel: 21 bytes go in, two pixels come out and the
  // rest is dropped.
  bytes.resize(bytes.size() + 5, 0xFF);
  auto out = decode::tone_map_reference(bytes, 1000);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST_F(ToneMapCommand, UsageForMissingOrMalformedSizes) {
  // A valid frame is in place, so a refusal can come from the arguments alone.
  write_grid(4, 4);
  for (std::vector<std::string> args :
       {std::vector<std::string>{input.string(), "4", "4"}, {input.string(), "4x", "4", output.string()},
        {input.string(), "4", "-4", output.string()}, {input.string(), "4", "", output.string()},
        {input.string(), "4294967296", "4", output.string()}}) {
    // The rows are a missing output path, trailing text after a number, a negative number, an
    // empty one, and 4294967296, which is one more than 32 bits can hold.
    run(args);
    EXPECT_EQ(err, kUsage);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(output));
  }
  // Runs after the loop because it succeeds and creates the output file, which the loop requires
  // to be absent.
  run({input.string(), "+4", "4", output.string()});
  EXPECT_EQ(err, "") << "a leading + is a number";
}

TEST_F(ToneMapCommand, FullFrameWritesRawAndPng) {
  write_grid(4, 4);
  run({input.string(), "4", "4", output.string()});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, output.string() + ": 4×4 RGBA8, pico 1000 nits\n");
  std::string raw = slurp(output);
  // 4 × 4 pixels at four bytes each.
  ASSERT_EQ(raw.size(), 64u);
  // The 128 is 4 × 4 × 8 input bytes. The string that slurp returns lives until the end of this
  // full expression, so the span over it is valid for the call and must not be kept longer.
  auto expected = decode::tone_map_reference(
      std::span(reinterpret_cast<const std::uint8_t*>(slurp(input).data()), 128), 1000);
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), expected);
  EXPECT_TRUE(fs::exists(dir.path() / "out.png"));

  // A peak that is no number is 1000; "passo" without "deslocamento", or a step of 0, is a full frame.
  for (std::vector<std::string> extra : {std::vector<std::string>{"muito"}, {"1000", "2"}, {"1000", "0", "1"}}) {
    // Removes the PNG of the run before, so its presence below proves that this run wrote it.
    fs::remove(dir.path() / "out.png");
    std::vector<std::string> args{input.string(), "4", "4", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
    EXPECT_EQ(out, output.string() + ": 4×4 RGBA8, pico 1000 nits\n") << extra[0];
    EXPECT_TRUE(fs::exists(dir.path() / "out.png"));
  }
  // An output name without an extension has .png added, where out.rgba had its extension replaced.
  // The fractional peak is also printed as given.
  run({input.string(), "4", "4", (dir.path() / "semext").string(), "4000.5"});
  EXPECT_EQ(out, (dir.path() / "semext").string() + ": 4×4 RGBA8, pico 4000.5 nits\n");
  EXPECT_TRUE(fs::exists(dir.path() / "semext.png"));
}

TEST_F(ToneMapCommand, GridTakesEveryStepFromTheOffset) {
  write_grid(4, 4);
  // Step 2 from offset 1 takes columns 1 and 3 of rows 1 and 3, row by row.
  run({input.string(), "4", "4", output.string(), "1000", "2", "1"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, output.string() + ": grade 2/1 de 4×4 (4 pixels) RGBA8, pico 1000 nits\n");
  std::string raw = slurp(output);
  auto want = decode::tone_map_reference(
      rgba64({{4096, 4096, 0, 0}, {3 * 4096, 4096, 0, 0}, {4096, 3 * 4096, 0, 0}, {3 * 4096, 3 * 4096, 0, 0}}), 1000);
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), want) << "(1,1), (3,1), (1,3), (3,3)";
  EXPECT_FALSE(fs::exists(dir.path() / "out.png")) << "grid mode writes no PNG";

  // The offset lies just past the last column and row, so no pixel is taken. This is not an error,
  // and the file left by the run before must be emptied.
  run({input.string(), "4", "4", output.string(), "1000", "1", "4"});
  EXPECT_EQ(out, output.string() + ": grade 1/4 de 4×4 (0 pixels) RGBA8, pico 1000 nits\n");
  EXPECT_EQ(slurp(output), "");
}

TEST_F(ToneMapCommand, ShortAndUnreadableInputs) {
  // One byte short of the 128 that a 4 × 4 frame needs.
  std::vector<std::uint8_t> bytes(4 * 4 * 8 - 1, 0);
  write_input(bytes);
  run({input.string(), "4", "4", output.string()});
  EXPECT_EQ(err, input.string() + ": 127 bytes, esperados 128 (4×4×8)\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(output));

  // The size does not wrap to a small number (which grid mode would then read past).
  run({input.string(), "4294967295", "4294967295", output.string(), "1000", "1", "0"});
  EXPECT_EQ(err, input.string() + ": 127 bytes, esperados 147573952520956936200 (4294967295×4294967295×8)\n");
  // A second size that would wrap: 2147483648 × 4 is 2^33, which is 0 in 32 bits. The product in
  // the case above goes past 64 bits as well, and both must be printed in full.
  run({input.string(), "2147483648", "4", output.string(), "1000", "1", "0"});
  EXPECT_EQ(err, input.string() + ": 127 bytes, esperados 68719476736 (2147483648×4×8)\n");
  EXPECT_FALSE(fs::exists(output));

  run({(dir.path() / "nada.rgba64").string(), "1", "1", output.string()});
  EXPECT_EQ(err, (dir.path() / "nada.rgba64").string() + ": No such file or directory\n");

  // Gives a valid input again, so that the error can come from the missing output directory alone.
  write_grid(1, 1);
  run({input.string(), "1", "1", (dir.path() / "no/such/dir.rgba").string()});
  EXPECT_EQ(err, (dir.path() / "no/such/dir.rgba").string() + ": No such file or directory\n");
  EXPECT_EQ(out, "");
}
