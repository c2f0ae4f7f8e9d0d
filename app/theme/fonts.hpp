#pragma once
// The UI's typefaces: the built-in font data, the families (ordered font keys; the first face with a
// glyph wins), and one ImGui font per (family, pixel size), baked on first use before the next frame.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_fonts.hpp"

struct ImFont;

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::theme {

inline constexpr std::string_view kDefaultProportionalKey = "DejaVu Sans";
inline constexpr std::string_view kDefaultMonospaceKey = "DejaVu Sans Mono";

struct FontData {
  std::string_view key;
  // ImGui 1.86's AddFont copies data the atlas does not own, once per baked (family, size).
  std::span<const std::uint8_t> bytes;
  int face_index = 0;
};

// The non-ASCII code points of the tree's text headers (gathered at build time), sorted.
std::span<const std::uint16_t> gathered_code_points();
// The glyph ranges every font is baked with: Latin, Latin-1, Latin Extended-A, General Punctuation, Arrows,
// Geometric Shapes and the gathered points.
const std::uint16_t* glyph_ranges();

// Every built-in face (the six of the UI and the toolkit's defaults), in the program's read-only data.
std::span<const FontData> builtin_fonts();

enum class FontFamily : std::uint8_t {
  Proportional,
  Monospace,
  InterSemiBold,
  JetBrainsMonoMedium,
  SidebarInterBold,
  SidebarMonoBold,
};

// The family's font keys in order.
std::vector<std::string> family_keys(FontFamily family);

// Installs the font definitions into the context (once per window run); the system fonts end every
// family, in their order.
void install_fonts(ui::UiContext& ctx);
void install_fonts(ui::UiContext& ctx, const std::vector<platform::SystemFont>& system_fonts);

struct TextStyle {
  std::string_view name;  // "heading", "body", "button", "small", "monospace" or a named one
  float size = 14;        // points
  FontFamily family = FontFamily::Proportional;
};

// The UI's text styles: the five built-in ones, then "Display", "Title", "BodyStrong", "CaptionStrong",
// "MonoLarge".
std::span<const TextStyle> text_styles();
// The style's font (see font_for); the body style's for an unknown name.
ImFont* font_for_style(ui::UiContext& ctx, std::string_view style);

// The font of `family` at `size` points; baked before the next frame on first use, so this frame gets
// ImGui's current font instead.
ImFont* font_for(ui::UiContext& ctx, FontFamily family, float size);

}  // namespace tavimo::theme
