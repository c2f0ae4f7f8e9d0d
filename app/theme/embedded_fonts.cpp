// The built-in font files, in the program's read-only data as they ship in Debian's font packages.
#include "app/theme/fonts.hpp"

#define TAVIMO_EMBED_FONT(symbol, file)                                                             \
  asm(".section .rodata\n.balign 16\n.global " #symbol "_begin\n" #symbol "_begin:\n.incbin \"" file \
      "\"\n.global " #symbol "_end\n" #symbol "_end:\n.previous\n");                                \
  extern "C" const unsigned char symbol##_begin[];                                                  \
  extern "C" const unsigned char symbol##_end[];

// The directory macros must expand to string literals, because they are joined to the file name
// and to the .incbin text by literal concatenation. The files are read while this source is
// assembled, so a missing one stops the build.
TAVIMO_EMBED_FONT(tavimo_font_inter_regular, TAVIMO_INTER_DIR "/Inter-Regular.otf")
TAVIMO_EMBED_FONT(tavimo_font_inter_semibold, TAVIMO_INTER_DIR "/Inter-SemiBold.otf")
TAVIMO_EMBED_FONT(tavimo_font_inter_bold, TAVIMO_INTER_DIR "/Inter-Bold.otf")
TAVIMO_EMBED_FONT(tavimo_font_mono_regular, TAVIMO_MONO_DIR "/JetBrainsMono-Regular.ttf")
TAVIMO_EMBED_FONT(tavimo_font_mono_medium, TAVIMO_MONO_DIR "/JetBrainsMono-Medium.ttf")
TAVIMO_EMBED_FONT(tavimo_font_mono_bold, TAVIMO_MONO_DIR "/JetBrainsMono-Bold.ttf")
TAVIMO_EMBED_FONT(tavimo_font_dejavu_sans, TAVIMO_DEJAVU_DIR "/DejaVuSans.ttf")
TAVIMO_EMBED_FONT(tavimo_font_dejavu_mono, TAVIMO_DEJAVU_DIR "/DejaVuSansMono.ttf")

namespace tavimo::theme {

namespace {
std::span<const std::uint8_t> bytes_of(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

// The table is static, so the spans and the FontData pointers that find_font takes from it stay
// valid until the program ends.
std::span<const FontData> builtin_fonts() {
  // The two emoji keys point at the same DejaVu Sans bytes as the default proportional key, so
  // families that name them still resolve.
  static const FontData fonts[] = {
      {"Inter", bytes_of(tavimo_font_inter_regular_begin, tavimo_font_inter_regular_end), 0},
      {"Inter Semi Bold", bytes_of(tavimo_font_inter_semibold_begin, tavimo_font_inter_semibold_end), 0},
      {"JetBrains Mono", bytes_of(tavimo_font_mono_regular_begin, tavimo_font_mono_regular_end), 0},
      {"JetBrains Mono Medium", bytes_of(tavimo_font_mono_medium_begin, tavimo_font_mono_medium_end), 0},
      {"Sidebar Inter Bold", bytes_of(tavimo_font_inter_bold_begin, tavimo_font_inter_bold_end), 0},
      {"Sidebar Mono Bold", bytes_of(tavimo_font_mono_bold_begin, tavimo_font_mono_bold_end), 0},
      // The toolkit's default faces under the keys the families name.
      {kDefaultProportionalKey, bytes_of(tavimo_font_dejavu_sans_begin, tavimo_font_dejavu_sans_end), 0},
      {kDefaultMonospaceKey, bytes_of(tavimo_font_dejavu_mono_begin, tavimo_font_dejavu_mono_end), 0},
      {"NotoEmoji-Regular", bytes_of(tavimo_font_dejavu_sans_begin, tavimo_font_dejavu_sans_end), 0},
      {"emoji-icon-font", bytes_of(tavimo_font_dejavu_sans_begin, tavimo_font_dejavu_sans_end), 0},
  };
  return fonts;
}

}  // namespace tavimo::theme
