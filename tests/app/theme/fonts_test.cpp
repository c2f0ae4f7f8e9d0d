/*
 * Exercises the font path from end to end: the embedded faces, the atlas baked from them, the
 * named text styles and the fallback to another face for a missing glyph. Tests that need a baked
 * font install the fonts in a headless runner and run two frames, one to ask for the font and one
 * to inspect it. Two tests also read font files below /usr/share/fonts, so they depend on Inter,
 * JetBrains Mono and DejaVu Sans being installed there.
 */
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "app/theme/fonts.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "core/log.hpp"
#include "media/png_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::theme {
namespace {

TEST(Fonts, BuiltInFacesAreEmbeddedWhole) {
  for (const auto& f : builtin_fonts()) {
    // Asserted rather than expected, because the signature checks below read the first four bytes.
    ASSERT_GT(f.bytes.size(), 100000u) << f.key;
    // OpenType with CFF outlines ("OTTO") or TrueType (0x00010000).
    bool otto = std::memcmp(f.bytes.data(), "OTTO", 4) == 0;
    bool ttf = f.bytes[0] == 0 && f.bytes[1] == 1 && f.bytes[2] == 0 && f.bytes[3] == 0;
    EXPECT_TRUE(otto || ttf) << f.key;
  }
}

// A font asked for in one frame is ready in the next. The first call gives a different result from
// the second, so code that draws text should ask again in each frame instead of keeping the
// pointer.
TEST(Fonts, AFamilyIsBakedBeforeTheFrameAfterItsFirstUse) {
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  install_fonts(runner.ui());
  ImFont* first = nullptr;
  ImFont* second = nullptr;
  runner.frame([&](ui::UiContext& ctx) { first = font_for(ctx, FontFamily::InterSemiBold, 14); });
  // The first use has to request another frame, or an idle window would not move on to the font it
  // asked for.
  EXPECT_TRUE(runner.last().repaint_deadline.has_value());
  runner.frame([&](ui::UiContext& ctx) { second = font_for(ctx, FontFamily::InterSemiBold, 14); });
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->FontSize, 14.0f);
  // Faces that add no glyph beyond the earlier ones are left out by the builder.
  ASSERT_GE(second->ConfigDataCount, 1);
  EXPECT_STREQ(second->ConfigData[0].Name, "Inter Semi Bold 14px");
  // FindGlyphNoFallback gives null for a missing glyph, where FindGlyph would return the fallback
  // glyph and hide the gap.
  const ImFontGlyph* a = second->FindGlyphNoFallback('A');
  ASSERT_NE(a, nullptr);
  EXPECT_GT(a->AdvanceX, 5.0f);
  EXPECT_NE(second->FindGlyphNoFallback(0x2026), nullptr);  // "…"
  // A new atlas went out as a texture addition.
  bool atlas_added = false;
  for (const auto& add : runner.last().output.textures.additions) atlas_added |= add.name == "font-atlas";
  EXPECT_TRUE(atlas_added);
}

TEST(Fonts, EveryGatheredCodePointHasAGlyph) {
  auto points = gathered_code_points();
  ASSERT_FALSE(points.empty());
  EXPECT_TRUE(std::find(points.begin(), points.end(), 0x2026) != points.end());  // "…" of the landed texts
  EXPECT_TRUE(std::find(points.begin(), points.end(), 0x2022) != points.end());  // "•" of the room panels' texts
  EXPECT_TRUE(std::find(points.begin(), points.end(), 0x201C) != points.end());  // "“" of the preference table
  EXPECT_TRUE(std::find(points.begin(), points.end(), 0x00E7) != points.end());  // "ç" of the transmit texts
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  // The empty list means no system fonts, so a glyph found here does not depend on the fonts of
  // the machine.
  install_fonts(runner.ui(), {});
  runner.frame([](ui::UiContext& ctx) { font_for(ctx, FontFamily::Proportional, 14); });
  runner.frame([&](ui::UiContext& ctx) {
    ImFont* font = font_for(ctx, FontFamily::Proportional, 14);
    for (std::uint16_t cp : points) EXPECT_NE(font->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  });
}

TEST(Fonts, TheBakedAtlasHasInkInsideTheGlyphRectangles) {
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  install_fonts(runner.ui(), {});
  runner.frame([](ui::UiContext& ctx) { font_for(ctx, FontFamily::Proportional, 14); });
  ImFont* font = nullptr;
  runner.frame([&](ui::UiContext& ctx) { font = font_for(ctx, FontFamily::Proportional, 14); });
  ImFontAtlas& atlas = runner.ui().font_atlas();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  ASSERT_NE(pixels, nullptr);
  test::TempDir dir;
  auto png = dir.path() / "atlas.png";
  // Casting the width first makes the whole byte count a size_t product instead of an int one.
  ASSERT_TRUE(media::write_png(png, width, height, {pixels, std::size_t(width) * height * 4}).has_value());
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  for (ImWchar cp : {ImWchar('A'), ImWchar(0x2026)}) {
    const ImFontGlyph* g = font->FindGlyphNoFallback(cp);
    ASSERT_NE(g, nullptr) << cp;
    // U and V are fractions of the atlas, so they are scaled by its size to get pixel bounds. The
    // loops treat x1 and y1 as exclusive.
    int x0 = int(g->U0 * width), x1 = int(g->U1 * width), y0 = int(g->V0 * height), y1 = int(g->V1 * height);
    int ink = 0;
    for (int y = y0; y < y1; ++y) {
      // Byte 3 of an RGBA pixel is its alpha; a pixel counts as ink when it is more than half
      // covered.
      for (int x = x0; x < x1; ++x) ink += pixels[(std::size_t(y) * width + x) * 4 + 3] > 128;
    }
    EXPECT_GE(ink, 3) << cp;  // at least the three dots of "…"
  }
}

TEST(Fonts, WithoutSystemFontsOnlyTheEmbeddedOnesAreUsed) {
  test::TempDir empty_root;
  core::log::Capture capture;
  // An empty directory as root plays a machine without fonts. The loader must return nothing and
  // still log its one summary entry, with the count as the text "0".
  EXPECT_TRUE(platform::load_system_fonts(empty_root.path()).empty());
  auto info = capture.find("fontes do sistema como reserva de glifos");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].field("faces"), "0");
}

// A code point of the glyph ranges that `has` maps and `lacks` does not (0 when there is none).
ImWchar font_test_glyph_only_in(const char* has, const char* lacks) {
  FT_Library lib = nullptr;
  FT_Init_FreeType(&lib);
  FT_Face a = nullptr, b = nullptr;
  FT_New_Face(lib, has, 0, &a);
  FT_New_Face(lib, lacks, 0, &b);
  ImWchar found = 0;
  // Ranges come as pairs of first and last code point, both inclusive, and a zero ends the list.
  for (const ImWchar* r = glyph_ranges(); r[0] && !found; r += 2) {
    // The counter is an unsigned int, not an ImWchar: in a 16-bit type a range ending at 0xFFFF
    // would wrap to 0 and never finish.
    for (unsigned cp = r[0]; cp <= r[1] && !found; ++cp) {
      // Glyph index 0 is FreeType's missing glyph, so a nonzero index means that the face maps the
      // code point.
      if (FT_Get_Char_Index(a, cp) != 0 && FT_Get_Char_Index(b, cp) == 0) found = static_cast<ImWchar>(cp);
    }
  }
  // Faces are released before the library, since FT_Done_FreeType also frees faces that are still
  // open and would leave these pointers dangling.
  FT_Done_Face(a);
  FT_Done_Face(b);
  FT_Done_FreeType(lib);
  return found;
}

TEST(Fonts, SidebarMonoBoldFallsBackToInter) {
  ImWchar cp = font_test_glyph_only_in("/usr/share/fonts/opentype/inter/Inter-Regular.otf",
                                       "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf");
  // Zero would mean that no code point tells the two faces apart, and the fallback check below
  // would prove nothing.
  ASSERT_NE(cp, 0);
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  install_fonts(runner.ui(), {});
  runner.frame([](ui::UiContext& ctx) { font_for(ctx, FontFamily::SidebarMonoBold, 14); });
  runner.frame([&](ui::UiContext& ctx) {
    ImFont* font = font_for(ctx, FontFamily::SidebarMonoBold, 14);
    EXPECT_NE(font->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  });
}

TEST(Fonts, TextStylesNameTheirSizeAndFamily) {
  struct Case {
    const char* name;
    float size;
    FontFamily family;
  };
  const Case cases[] = {{"heading", 20, FontFamily::InterSemiBold}, {"body", 14, FontFamily::Proportional},
                        {"small", 12, FontFamily::Proportional},     {"monospace", 12, FontFamily::Monospace},
                        {"Title", 16, FontFamily::InterSemiBold},    {"MonoLarge", 20, FontFamily::JetBrainsMonoMedium}};
  for (const auto& c : cases) {
    // Without this flag a style missing from the list would skip the comparisons and pass.
    bool found = false;
    for (const auto& s : text_styles()) {
      if (s.name != c.name) continue;
      found = true;
      EXPECT_EQ(s.size, c.size) << c.name;
      EXPECT_EQ(s.family, c.family) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
  // Six of the styles are spelled out above; the count catches one that is added or dropped among
  // the rest.
  EXPECT_EQ(text_styles().size(), 10u);
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  install_fonts(runner.ui(), {});
  runner.frame([](ui::UiContext& ctx) { font_for_style(ctx, "MonoLarge"); });
  runner.frame([](ui::UiContext& ctx) {
    ImFont* f = font_for_style(ctx, "MonoLarge");
    EXPECT_EQ(f->FontSize, 20.0f);
    EXPECT_STREQ(f->ConfigData[0].Name, "JetBrains Mono Medium 20px");
  });
}

TEST(Fonts, AGlyphOnlyASystemFontHasIsDrawnFromItInEveryFamily) {
  // U+21F6 (three rightwards arrows): DejaVu Sans has it, Inter and JetBrains Mono do not.
  constexpr ImWchar kArrows = 0x21F6;
  const FontFamily families[] = {FontFamily::Proportional,        FontFamily::Monospace,
                                 FontFamily::InterSemiBold,       FontFamily::JetBrainsMonoMedium,
                                 FontFamily::SidebarInterBold,    FontFamily::SidebarMonoBold};
  core::ManualClock clock;
  // Without the system font four of the six families still draw the arrow, from a face they
  // already carry. The two sidebar families gain it only in the second pass.
  for (bool with_system : {false, true}) {
    std::vector<platform::SystemFont> system;
    if (with_system) {
      platform::SystemFontCandidate dejavu{"Test Fallback", {"DejaVuSans.ttf"}, 0};
      auto loaded = platform::load_system_font_file("/usr/share/fonts/truetype/dejavu", dejavu);
      ASSERT_TRUE(loaded.has_value());
      system.push_back(*loaded);
    }
    // Each pass gets its own runner, so fonts baked without the system face cannot serve the pass
    // that has it.
    ui::HeadlessRunner runner(clock);
    install_fonts(runner.ui(), system);
    auto draw = [&](ui::UiContext& ctx) {
      for (FontFamily f : families) font_for(ctx, f, 14);
    };
    runner.frame(draw);
    runner.frame([&](ui::UiContext& ctx) {
      for (FontFamily f : families) {
        ImFont* font = font_for(ctx, f, 14);
        // Inside a lambda ASSERT leaves only the lambda, which is enough to keep a null font from
        // being dereferenced below.
        ASSERT_NE(font, nullptr);
        // The proportional, monospace and the two toolkit-default families carry DejaVu already.
        bool has_defaults = f == FontFamily::Proportional || f == FontFamily::Monospace ||
                            f == FontFamily::InterSemiBold || f == FontFamily::JetBrainsMonoMedium;
        EXPECT_EQ(font->FindGlyphNoFallback(kArrows) != nullptr, with_system || has_defaults)
            << static_cast<int>(f) << " system=" << with_system;
      }
    });
  }
}

}  // namespace
}  // namespace tavimo::theme
