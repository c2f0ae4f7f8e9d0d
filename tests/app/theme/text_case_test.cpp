/*
 * Checks full and simple Unicode case mapping, including mappings that change the length, invalid
 * UTF-8, and independence from the locale in the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/theme/text_case.hpp"

namespace tavimo::theme {
namespace {

TEST(TextCase, FullMappingsAndInvalidBytes) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  };
  // The invalid-byte literals are split because a hex escape would otherwise take in the letter b
  // after it.
  const Case cases[] = {
      {"ß", "SS", "ß"},
      {"ﬁ", "FI", "ﬁ"},
      {"Ä", "Ä", "ä"},
      {"ação", "AÇÃO", "ação"},
      {"Transmitir Tela", "TRANSMITIR TELA", "transmitir tela"},
      {"a\xff" "b", "A\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b"},  // an invalid byte becomes U+FFFD
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upper_full(c.in), c.upper) << c.in;
    EXPECT_EQ(lower_full(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(lower_simple(U'Ä'), U'ä');
  EXPECT_EQ(lower_simple(U'A'), U'a');
  EXPECT_EQ(lower_simple(U'ß'), U'ß');
  // The first value past the last code point, 0x10FFFF, comes back unchanged.
  EXPECT_EQ(lower_simple(char32_t{0x110000}), char32_t{0x110000});
}

TEST(TextCase, TurkishEnvironmentDoesNotChangeTheMapping) {
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  // Turkish rules would pair i with a dotted capital İ.
  setenv("LC_ALL", "tr_TR.UTF-8", 1);
  EXPECT_EQ(upper_full("i"), "I");
  EXPECT_EQ(lower_full("I"), "i");
  if (old) setenv("LC_ALL", saved.c_str(), 1);
  else unsetenv("LC_ALL");
}

}  // namespace
}  // namespace tavimo::theme
