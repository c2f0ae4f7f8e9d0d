/*
 * Checks that system fonts are found under a root directory and loaded, by building a throwaway
 * tree per test and reading back the fonts and the captured log lines. Most files in the tree are
 * copies of an installed DejaVu Sans; the rest are broken on purpose or joined into a two-face
 * collection. FreeType then confirms which face of the collection an index picks. The DejaVu files
 * must be installed on the machine.
 */
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "platform/system_fonts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::platform {
namespace {

namespace fs = std::filesystem;

// The copy holds DejaVu Sans whatever name it gets, so a reported name that differs cannot come
// from the file's contents. A missing source makes copy_file throw.
void place_font(const fs::path& root, std::string_view relative) {
  fs::create_directories((root / relative).parent_path());
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root / relative, fs::copy_options::overwrite_existing);
}

TEST(FontsSystemTable, MissingFilesAreSilentAndTheInfoLineCountsTheFaces) {
  test::TempDir root;
  place_font(root.path(), "truetype/dejavu/DejaVuSans.ttf");
  place_font(root.path(), "truetype/noto/NotoSansSymbols-Regular.ttf");
  core::log::Capture capture;
  auto fonts = load_system_fonts(root.path());
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[0].name, "DejaVu Sans");
  EXPECT_EQ(fonts[1].name, "Noto Sans Symbols");
  EXPECT_EQ(fonts[1].data.size(), fs::file_size(root.path() / "truetype/noto/NotoSansSymbols-Regular.ttf"));
  // The warning text says "fonte", the info line below "fontes", so this search does not match the
  // info line.
  EXPECT_TRUE(capture.find("fonte do sistema").empty());
  auto info = capture.find("fontes do sistema como reserva de glifos");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].field("faces"), "2");
  // This field holds the size of the whole candidate table, however few files exist.
  EXPECT_EQ(*info[0].field("de"), std::to_string(system_font_candidates().size()));

  fs::remove(root.path() / "truetype/noto/NotoSansSymbols-Regular.ttf");
  core::log::Capture again;
  EXPECT_EQ(load_system_fonts(root.path()).size(), 1u);
  EXPECT_EQ(*again.find("fontes do sistema como reserva de glifos")[0].field("faces"), "1");
}

TEST(FontsSystemTable, ASecondFileNameIsTriedAndBadFilesWarn) {
  test::TempDir root;
  const SystemFontCandidate* cjk = nullptr;
  // There is no break, so the last candidate with several file names is the one used.
  for (const auto& c : system_font_candidates()) {
    if (c.files.size() > 1) cjk = &c;
  }
  ASSERT_NE(cjk, nullptr);
  // Only the second name exists, so the loader has to get past the missing first one.
  place_font(root.path(), cjk->files[1]);
  auto font = load_system_font_file(root.path(), *cjk);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->name, cjk->family);

  // A file of zeros does not parse; an empty one cannot be mapped: both warn and yield nothing.
  SystemFontCandidate zeros{"Zeros", {"zeros.ttf"}, 0};
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // load.
  std::ofstream(root.path() / "zeros.ttf") << std::string(4096, '\0');
  SystemFontCandidate empty{"Empty", {"empty.ttf"}, 0};
  std::ofstream(root.path() / "empty.ttf");
  core::log::Capture capture;
  EXPECT_FALSE(load_system_font_file(root.path(), zeros).has_value());
  EXPECT_FALSE(load_system_font_file(root.path(), empty).has_value());
  auto warnings = capture.find("fonte do sistema ilegível");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*warnings[0].field("path"), (root.path() / "zeros.ttf").string());

  // A face index the file does not have is unreadable too.
  place_font(root.path(), "one-face.ttf");
  SystemFontCandidate second_face{"One", {"one-face.ttf"}, 1};
  EXPECT_FALSE(load_system_font_file(root.path(), second_face).has_value());
}

std::string read_font_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Font files are big-endian. The cast to uint8_t stops a signed char of 0x80 or more from
// spreading ones into the higher bytes.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// A collection of two TrueType fonts: the header, both table directories, then both fonts' tables with
// their offsets rewritten.
std::string make_collection(const std::string& a, const std::string& b) {
  // The table count is a 16-bit number at byte 4 and each table has a 16-byte record: 10 tables
  // give 12 + 160 = 172 bytes.
  auto dir_size = [](const std::string& f) { return 12 + 16 * ((std::uint8_t(f[4]) << 8) | std::uint8_t(f[5])); };
  // Tag, version, font count and two directory offsets, 4 bytes each, make 20.
  std::string out(20, '\0');
  out.replace(0, 4, "ttcf");
  put32(out, 4, 0x00010000);
  put32(out, 8, 2);
  std::size_t dir_a = 20, dir_b = dir_a + dir_size(a);
  put32(out, 12, std::uint32_t(dir_a));
  put32(out, 16, std::uint32_t(dir_b));
  out += a.substr(0, dir_size(a));
  out += b.substr(0, dir_size(b));
  for (auto [font, dir] : {std::pair{&a, dir_a}, std::pair{&b, dir_b}}) {
    int tables = (std::uint8_t((*font)[4]) << 8) | std::uint8_t((*font)[5]);
    for (int t = 0; t < tables; ++t) {
      std::size_t record = 12 + 16 * t;
      // A record is tag, checksum, offset and length, 4 bytes each.
      std::uint32_t offset = be32(*font, record + 8), length = be32(*font, record + 12);
      while (out.size() % 4) out += '\0';
      // Offsets in a collection count from the start of the file, so the current size is the right
      // value once the padding is in.
      put32(out, dir + record + 8, std::uint32_t(out.size()));
      out += font->substr(offset, length);
    }
  }
  return out;
}

TEST(FontsSystemTable, ACollectionIsReadAtItsFaceIndex) {
  test::TempDir root;
  std::string ttc = make_collection(read_font_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"),
                                    read_font_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"));
  std::ofstream(root.path() / "pair.ttc", std::ios::binary) << ttc;
  SystemFontCandidate second{"Pair", {"pair.ttc"}, 1};
  auto font = load_system_font_file(root.path(), second);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->face_index, 1);
  FT_Library lib = nullptr;
  FT_Init_FreeType(&lib);
  FT_Face face = nullptr;
  // FreeType reads from this buffer without copying it, so the font must outlive the face.
  ASSERT_EQ(FT_New_Memory_Face(lib, font->data.data(), FT_Long(font->data.size()), font->face_index, &face), 0);
  EXPECT_STREQ(face->family_name, "DejaVu Sans Mono");
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  // Two faces have the indices 0 and 1, so 2 is the first one past the end.
  SystemFontCandidate third{"Pair", {"pair.ttc"}, 2};
  core::log::Capture capture;
  EXPECT_FALSE(load_system_font_file(root.path(), third).has_value());
  EXPECT_EQ(capture.find("fonte do sistema ilegível").size(), 1u);
}

}  // namespace
}  // namespace tavimo::platform
