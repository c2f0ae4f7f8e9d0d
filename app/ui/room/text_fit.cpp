/*
 * Shortens text with a measurer supplied by the caller and formats percentages, without touching
 * ImGui.
 */
#include "app/ui/room/text_fit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/ui/room/texts.hpp"
#include "core/utf8.hpp"

namespace tavimo::ui::room {

std::string elide_to_width(const TextMeasure& measure, std::string_view text, float max_width, float size,
                           bool monospace) {
  std::string valid = core::to_valid_utf8(text);
  if (measure(valid, size, monospace) <= max_width) return valid;
  std::size_t length = valid.size();
  std::string candidate;
  // Shrinks from the end and measures with the ellipsis included, so the first candidate that fits
  // is the longest.
  while (length > 0) {
    // Drop the last whole character.
    length = core::utf8_prefix_length(valid, length - 1);
    candidate.assign(valid, 0, length);
    candidate += texts::kEllipsis;
    if (measure(candidate, size, monospace) <= max_width) return candidate;
  }
  return std::string(texts::kEllipsis);
}

std::string percent_text(double percent) {
  // One rounded decimal: 7.26 becomes "7.3%", then "7,3%".
  std::string out = fmt::format("{:.1f}%", percent);
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

}  // namespace tavimo::ui::room
