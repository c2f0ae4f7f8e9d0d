/*
 * Measures text with the theme's fonts.
 */
#include <imgui.h>

#include <cfloat>

#include "app/theme/fonts.hpp"
#include "app/ui/room/text_fit.hpp"

namespace tavimo::ui::room {

TextMeasure context_text_measure(UiContext& ctx) {
  // Captures the context by reference, so the measurer must not outlive it.
  return [&ctx](std::string_view text, float size, bool monospace) {
    ImFont* font = theme::font_for(ctx, monospace ? theme::FontFamily::Monospace : theme::FontFamily::InterSemiBold,
                                   size);
    // Without a font, text counts as zero wide.
    if (font == nullptr) return 0.0f;
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
  };
}

}  // namespace tavimo::ui::room
