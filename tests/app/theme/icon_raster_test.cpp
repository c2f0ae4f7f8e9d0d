/*
 * Checks the icon pipeline from text description to pixels. Small descriptions written in the
 * tests are parsed and rasterised to compare areas, colours and error messages with known values.
 * The repository's own descriptions are then drawn again and must equal the built-in bitmaps byte
 * for byte, which catches a description edited without regenerating them. The last test runs the
 * generator program and looks for each icon's colour in the contact sheet it writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

#include "app/theme/icon_bitmaps.hpp"
#include "app/theme/icongen/icon_source.hpp"
#include "media/png_reader.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::theme {
namespace {

namespace ig = icongen;

// Wraps shapes in a white 48 pixel icon. A parse error is recorded as a failure and yields an
// empty icon, so the calling test carries on.
ig::IconDescription one_icon(const std::string& shapes) {
  auto file = ig::parse_descriptions("test.icons", "icon t 48 #FFFFFF\n" + shapes);
  EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().text());
  return file ? file->icons.at(0) : ig::IconDescription{};
}

// Adds up coverage: a full pixel counts 1 and a half covered one about 0.5, so the sum is the
// drawn area in pixels.
double alpha_sum(const std::vector<std::uint8_t>& rgba) {
  double sum = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) sum += rgba[i] / 255.0;
  return sum;
}

TEST(IconRaster, ShapeAreasMatchTheirGeometry) {
  constexpr double pi = std::numbers::pi;
  // The line runs 28 across and 20 down, about 34.4 long, so at width 6 it covers about 206.5.
  // Round ends add two half discs of radius 3, another 28.3.
  const double segment = std::hypot(28.0, 20.0);
  struct Case {
    const char* shape;
    // The ring of radius 15 and width 4 lies between radii 13 and 17. The rounded rectangle loses
    // (4 - pi) * 36 at its corners, about 31 of 1024.
    double area;
  } cases[] = {
      {"circle 24 24 10", pi * 100},
      {"line 6 round 10,10 38,30", 6 * segment + pi * 9},  // a capsule
      {"line 6 butt 10,10 38,30", 6 * segment},
      {"ring 24 24 15 4", pi * (17 * 17 - 13 * 13)},
      {"polygon 8,8 40,8 8,40", 32 * 32 / 2.0},
      {"arc 24 24 15 4 0 180 butt", pi * (17 * 17 - 13 * 13) / 2},
      {"rect 8 8 40 40 6", 32 * 32 - (4 - pi) * 36},
  };
  for (const auto& c : cases) {
    double got = alpha_sum(ig::rasterise(one_icon(c.shape)));
    // One percent leaves room for sampling at the edges: the disc of area 314.2 may be off by
    // about 3.1.
    EXPECT_NEAR(got, c.area, c.area * 0.01) << c.shape;
  }
}

TEST(IconRaster, ARectangleOnPixelEdgesIsOpaqueInsideAndClearOutside) {
  auto px = ig::rasterise(one_icon("rect 10 12 30 20"));
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      // Right and bottom edges are exclusive: column 29 is filled and column 30 is clear, with no
      // soft edge because the sides fall between pixels.
      bool inside = x >= 10 && x < 30 && y >= 12 && y < 20;
      ASSERT_EQ(px[(y * 48 + x) * 4 + 3], inside ? 255 : 0) << x << "," << y;
    }
  }
}

TEST(IconRaster, TheLastShapeGivesASampleItsColourAndEdgesAverage) {
  // Half a pixel of red covered by blue on its right half: colour is the samples' mean, alpha stays full.
  auto px = ig::rasterise(one_icon("color #FF0000\nrect 0 0 48 48\ncolor #0000FF\nrect 24.5 0 48 48"));
  // Pixel (24, 10), which the blue edge at x = 24.5 cuts in half. Red and blue each average 127.5
  // and round to 128, while alpha stays 255 because both shapes cover their samples fully.
  const std::uint8_t* p = &px[(10 * 48 + 24) * 4];
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(p[0], 128);
  EXPECT_EQ(p[2], 128);
}

// Files are returned in catalogue order. One that does not parse is dropped, which would shift
// those after it, so the caller compares the counts before using a position as an icon set.
std::vector<ig::DescriptionFile> repository_descriptions() {
  std::vector<ig::DescriptionFile> files;
  for (const auto& painter : ig::catalogue()) {
    std::ifstream in(std::filesystem::path(TAVIMO_ICON_DIR) / painter.file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = ig::parse_descriptions(painter.file, text);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().text());
    if (file) files.push_back(std::move(*file));
  }
  return files;
}

TEST(IconRaster, TheGeneratedBitmapsAreTheDescriptionsDrawnTheSameOnEveryRun) {
  auto files = repository_descriptions();
  ASSERT_EQ(files.size(), ig::catalogue().size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Relies on the catalogue listing its files in the order of the IconSet values.
    auto set = static_cast<IconSet>(f);
    for (const auto& icon : files[f].icons) {
      auto first = ig::rasterise(icon);
      // Drawing twice catches a result that depends on leftover state or uninitialised memory.
      EXPECT_EQ(first, ig::rasterise(icon)) << icon.name;
      const IconBitmap* built = find_icon(set, icon.name);
      ASSERT_NE(built, nullptr) << icon.name;
      EXPECT_TRUE(std::equal(first.begin(), first.end(), built->bytes().begin(), built->bytes().end())) << icon.name;
    }
  }
}

bool blend_of(const std::uint8_t* p, std::uint32_t a, std::uint32_t b) {
  // Some t in 0..1 gives every channel within rounding.
  for (int step = 0; step <= 64; ++step) {
    double t = step / 64.0;
    bool all = true;
    for (int c = 0; c < 3; ++c) {
      // Shifts of 16, 8 and 0 take red, green and blue out of 0xRRGGBB, matching the byte order of
      // the pixel.
      double ca = (a >> (16 - 8 * c)) & 0xFF, cb = (b >> (16 - 8 * c)) & 0xFF;
      all &= std::abs(p[c] - (ca + t * (cb - ca))) <= 2.5;
    }
    if (all) return true;
  }
  return false;
}

TEST(IconRaster, EveryIconHasItsTableSizeAndItsStoredColour) {
  struct Table {
    IconSet set;
    std::size_t count;
  } tables[] = {{IconSet::Sidebar, 10}, {IconSet::Stats, 8}, {IconSet::Preview, 9}, {IconSet::Transmit, 20},
                {IconSet::Mixer, 7}};
  std::size_t total = 0;
  for (const auto& t : tables) {
    auto icons = icon_bitmaps(t.set);
    EXPECT_EQ(icons.size(), t.count);
    total += icons.size();
    for (const auto& icon : icons) {
      ASSERT_EQ(icon.bytes().size(), std::size_t{icon.size} * icon.size * 4) << icon.name;
      // A one-colour icon stores the same value in both fields. Both flags below are then set
      // together, and the final check works for either kind.
      bool two = icon.second_color != icon.color;
      bool saw_first = false, saw_second = false;
      std::size_t opaque = 0;
      for (std::size_t i = 0; i < icon.bytes().size(); i += 4) {
        const std::uint8_t* p = &icon.bytes()[i];
        // Only fully opaque pixels are held to the stored colours; soft edges are passed over.
        if (p[3] != 255) continue;
        ++opaque;
        std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        saw_first |= rgb == icon.color;
        saw_second |= rgb == icon.second_color;
        if (two) {
          ASSERT_TRUE(blend_of(p, icon.color, icon.second_color)) << icon.name << " pixel " << i / 4;
        } else {
          ASSERT_EQ(rgb, icon.color) << icon.name << " pixel " << i / 4;
        }
      }
      EXPECT_GT(opaque, 20u) << icon.name;
      // Fails when a second colour is declared but no opaque pixel shows it unmixed.
      EXPECT_TRUE(saw_first && saw_second) << icon.name;
    }
  }
  EXPECT_EQ(total, 54u);
  const IconBitmap* check = find_icon(IconSet::Transmit, "check");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->color, 0xADC6FFu);
  EXPECT_EQ(check->second_color, 0x002E6Au);
  EXPECT_EQ(find_icon(IconSet::Mixer, "close")->size, 60u);
  EXPECT_EQ(find_icon(IconSet::Mixer, "graphic_eq")->size, 72u);
}

TEST(IconRaster, FormatErrorsNameFileLineAndToken) {
  struct Case {
    const char* file;
    const char* text;
    const char* starts;  // "<file>:<line>:"
    const char* token;
  } cases[] = {
      {"stats.icons", "# c\nicon warning 48 #FFB3AD\nblob 1 2 3\n", "stats.icons:3:", "blob"},
      {"stats.icons", "icon warning 48 #FFB3AD\n\ncircle 24 24\n", "stats.icons:3:", "circle"},
      {"stats.icons", "icon warning 48 #FFB3AD\nline 4 square 1,1 2,2\n", "stats.icons:2:", "square"},
      {"stats.icons", "icon warning 48 #FFB3AD\nline 4 round 1,1 2;2\n", "stats.icons:2:", "2;2"},
      {"stats.icons", "icon warning 48 FFB3AD\ncircle 1 1 1\n", "stats.icons:1:", "FFB3AD"},
      {"stats.icons", "icon warning 50 #FFB3AD\ncircle 1 1 1\n", "stats.icons:1:", "50"},
      {"stats.icons", "circle 1 1 1\n", "stats.icons:1:", "circle"},
      {"stats.icons", "icon warning 48 #FFB3AD\ncircle 24 24 10 3\n", "stats.icons:2:", "3"},
  };
  // Comment lines and blank lines count towards the line number, as the first two cases show. With
  // a value too few the shape's word is the token, with one too many the surplus value is, and a
  // malformed point is named whole.
  for (const auto& c : cases) {
    auto file = ig::parse_descriptions(c.file, c.text);
    ASSERT_FALSE(file.has_value()) << c.text;
    std::string text = file.error().text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_EQ(file.error().token, c.token) << text;
  }
  // A size or name the painter's table disagrees with.
  struct TableCase {
    const char* text;
    const char* starts;
    const char* token;
  } table_cases[] = {
      {"# first\nicon check 48 #003824\ncircle 1 1 1\nicon close 48 #C2C6D6\ncircle 1 1 1\n", "mixer.icons:4:", "48"},
      {"icon check 48 #003824\ncircle 1 1 1\nicon cross 60 #C2C6D6\ncircle 1 1 1\n", "mixer.icons:3:", "cross"},
  };
  for (const auto& c : table_cases) {
    auto file = ig::parse_descriptions("mixer.icons", c.text);
    // Parsing succeeds here because the text is well formed; only the separate catalogue check
    // knows which names and sizes the mixer expects. It can still report the line of the icon, 4
    // in the first case.
    ASSERT_TRUE(file.has_value()) << c.text;
    auto checked = ig::check_against_catalogue(*file);
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error().text().rfind(c.starts, 0), 0u) << checked.error().text();
    EXPECT_EQ(checked.error().token, c.token);
  }
}

TEST(IconRaster, TheContactSheetShowsEveryStoredColour) {
  test::TempDir dir;
  auto sheet_path = dir.path() / "sheet.png";
  std::vector<std::string> args{"--sheet", sheet_path.string()};
  for (const auto& painter : ig::catalogue())
    args.push_back((std::filesystem::path(TAVIMO_ICON_DIR) / painter.file).string());
  auto [status, out] = testing::run_program_output(TAVIMO_ICONGEN, args, {});
  ASSERT_EQ(status, 0);
  std::ifstream in(sheet_path, std::ios::binary);
  std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sheet = media::decode_icon_png(png);
  ASSERT_TRUE(sheet.has_value()) << sheet.error();
  std::size_t index = 0;
  // Must follow the order in which the description files were passed, since the index runs on
  // across the sets and decides where an icon sits on the sheet.
  for (auto set : {IconSet::Sidebar, IconSet::Stats, IconSet::Preview, IconSet::Transmit, IconSet::Mixer}) {
    for (const auto& icon : icon_bitmaps(set)) {
      auto [ox, oy] = ig::sheet_origin(index++);
      const auto n = static_cast<int>(icon.size);
      auto opaque = [&](int x, int y) { return icon.bytes()[(y * n + x) * 4 + 3] == 255; };
      bool probed = false;
      // Starting at 1 and stopping before n - 1 keeps the 3 by 3 neighbourhood inside the bitmap.
      for (int y = 1; y < n - 1 && !probed; ++y) {
        for (int x = 1; x < n - 1 && !probed; ++x) {
          bool all = true;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) all &= opaque(x + dx, y + dy);
          const std::uint8_t* b = &icon.bytes()[(y * n + x) * 4];
          // Takes only a pixel of the first colour whose eight neighbours are opaque too, which
          // keeps the probe off soft edges and blends with the second colour.
          if (!all || ((std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2]) != icon.color) continue;
          // The icon's own coordinates are moved by its origin on the sheet, and rows are counted
          // in the sheet's width, not the icon's.
          const std::uint8_t* s = &sheet->rgba[((oy + y) * sheet->width + ox + x) * 4];
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(s[c], (icon.color >> (16 - 8 * c)) & 0xFF, 2) << icon.name;
          probed = true;
        }
      }
      // One matching pixel per icon is enough, but an icon without any must fail instead of
      // passing unchecked.
      EXPECT_TRUE(probed) << icon.name;
    }
  }
}

}  // namespace
}  // namespace tavimo::theme
