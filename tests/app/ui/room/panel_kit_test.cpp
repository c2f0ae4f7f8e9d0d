#include <gtest/gtest.h>

#include <string>

#include "app/ui/room/text_fit.hpp"
#include "core/utf8.hpp"

namespace {

using tavimo::ui::room::elide_to_width;
using tavimo::ui::room::percent_text;
using tavimo::ui::room::TextMeasure;

// Every character 10 points wide at size 10, whatever its byte length.
float ten_per_char(std::string_view text, float size, bool) {
  return static_cast<float>(tavimo::core::count_scalars(text)) * size;
}

TEST(PanelKit, ElideKeepsFittingTextAndCutsWholeCharacters) {
  const TextMeasure measure = ten_per_char;
  EXPECT_EQ(elide_to_width(measure, "Sala", 40, 10, false), "Sala");
  // "Conexão" is 7 characters; 50 points hold 4 of them plus the ellipsis.
  EXPECT_EQ(elide_to_width(measure, "Conexão", 50, 10, false), "Cone…");
  // The cut falls right after "ç" (two bytes): it is kept whole or not at all.
  EXPECT_EQ(elide_to_width(measure, "açúcar", 30, 10, false), "aç…");
  EXPECT_EQ(elide_to_width(measure, "çççç", 20, 10, true), "ç…");
  for (float w : {0.0f, 5.0f, 9.9f}) EXPECT_EQ(elide_to_width(measure, "ção", w, 10, false), "…") << w;
  EXPECT_EQ(elide_to_width(measure, "", 0, 10, false), "");
}

TEST(PanelKit, ElideRepairsTextThatIsNotUtf8) {
  const TextMeasure measure = ten_per_char;
  const std::string bad = std::string("ab\xC3") + "\xFF" + "cdef";
  const std::string out = elide_to_width(measure, bad, 40, 10, false);
  EXPECT_TRUE(tavimo::core::is_valid_utf8(out));
  EXPECT_EQ(out, "ab\xEF\xBF\xBD…");
  EXPECT_TRUE(tavimo::core::is_valid_utf8(elide_to_width(measure, "\xC3", 100, 10, false)));
}

TEST(PanelKit, PercentTextUsesADecimalComma) {
  EXPECT_EQ(percent_text(12), "12,0%");
  EXPECT_EQ(percent_text(0.05), "0,1%");
  EXPECT_EQ(percent_text(99.94), "99,9%");
  EXPECT_EQ(percent_text(-1.25), "-1,2%");
}

}  // namespace
