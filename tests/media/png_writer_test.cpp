/*
 * Writes images with media::write_png and reads them back through libpng's reader, comparing
 * header fields and each pixel byte. The second test provokes failures and checks the error text,
 * then counts open descriptors to show that repeated failures leave none behind.
 */
#include "media/png_writer.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 0, colour_type = 0;
  std::vector<std::uint8_t> pixels;
};

// Read back with libpng's own reader: header fields as written, pixels as RGBA8.
std::optional<Decoded> read_png(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Decoded d;
  // An error inside a libpng call below jumps back here, so this branch releases the structs and
  // the file itself.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return std::nullopt;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.bit_depth = png_get_bit_depth(png, info);
  d.colour_type = png_get_color_type(png, info);
  // No transform is requested, so rows arrive in the file's own format, and RGBA8 takes four bytes
  // a pixel. Widening to size_t first keeps the product from wrapping at 32 bits.
  d.pixels.resize(std::size_t{d.width} * d.height * 4);
  std::vector<png_bytep> rows(d.height);
  // Each row pointer aims into the one buffer: at width 3, row 1 starts at byte 12.
  for (std::uint32_t y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + std::size_t{y} * d.width * 4;
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut off after its pixels also fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return d;
}

}  // namespace

TEST(WritePng, ReadsBackTheSamePixels) {
  test::TempDir dir;
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {3, 2}, {1921, 3}, {64, 64}}) {
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    // i * 31 alone repeats every 256 bytes, which is exactly one row at width 64. The i / 7 term
    // makes rows differ, so swapped or repeated rows are noticed.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    fs::path path = dir.path() / ("p" + std::to_string(w) + ".png");
    ASSERT_TRUE(media::write_png(path, w, h, pixels)) << w;
    auto back = read_png(path);
    ASSERT_TRUE(back) << w;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->bit_depth, 8);
    EXPECT_EQ(back->colour_type, PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(back->pixels, pixels) << w << "x" << h;
  }
}

TEST(WritePng, FailuresNameTheirCause) {
  test::TempDir dir;
  fs::path path = dir.path() / "short.png";
  // 15 bytes, one short of the 16 that a 2x2 RGBA image needs. The message must name that number.
  std::vector<std::uint8_t> pixels(2 * 2 * 4 - 1, 0);
  auto r = media::write_png(path, 2, 2, pixels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("png: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("15"), std::string::npos) << r.error();

  r = media::write_png(dir.path() / "zero.png", 0, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("png: ", 0), 0u) << r.error();

  fs::path missing = dir.path() / "no/such/folder/x.png";
  r = media::write_png(missing, 1, 1, std::vector<std::uint8_t>(4, 0));
  ASSERT_FALSE(r);
  // A file that can't be opened is reported by path and system error, without the "png: " prefix.
  EXPECT_EQ(r.error(), missing.string() + ": No such file or directory");

  // The file is closed on every path: as many descriptors open after a hundred failures as before.
  auto open_fds = [] {
    // The iterator holds a descriptor of its own while counting. It is in both counts, so the
    // comparison still holds.
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  std::size_t before = open_fds();
  for (int i = 0; i < 100; ++i) (void)media::write_png(path, 2, 2, pixels);
  EXPECT_EQ(open_fds(), before);
}
