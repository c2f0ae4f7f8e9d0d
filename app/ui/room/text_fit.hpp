#pragma once
// Texts that fit a width, and percentages with a decimal comma.
#include <functional>
#include <string>
#include <string_view>

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

// Width in points of one line of `text` at `size` points, in the monospace family or in "Inter Semi Bold".
using TextMeasure = std::function<float(std::string_view text, float size, bool monospace)>;

// The text unchanged when it fits `max_width`; else its longest prefix of whole characters that fits
// followed by "…", or "…" alone. Text that is not UTF-8 is repaired first.
std::string elide_to_width(const TextMeasure& measure, std::string_view text, float max_width, float size,
                           bool monospace);

// The measurer of the context's fonts (the theme's families).
TextMeasure context_text_measure(UiContext& ctx);

// "{:.1}%" with the decimal point as a comma: 12 -> "12,0%".
std::string percent_text(double percent);

}  // namespace tavimo::ui::room
