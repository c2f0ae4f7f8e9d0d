#include "core/safe_text.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

using namespace tavimo::core;

namespace {
const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(PrintableText, ControlCharactersAreReplaced) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0.9.1", "0.9.1"},
      {"sala é ✓", "sala é ✓"},
      {"1.0\x1b[2J", "1.0" + kRep + "[2J"},                 // clears the screen
      {"1.0\rerro: falso", "1.0" + kRep + "erro: falso"},  // overwrites the line
      {"a\nb\tc", "a" + kRep + "b" + kRep + "c"},
      {std::string("a\0b", 3), "a" + kRep + "b"},
      {"\x7f", kRep},
      {"\xC2\x9B" "2J", kRep + "2J"},  // C1 control sequence introducer
      {"\xC2\xA0", "\xC2\xA0"},        // no-break space is printable
      {"\xff", kRep},                  // invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

TEST(CappedText, LongTextEndsInAnEllipsisAtACodePoint) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"ééé", 2, "éé\u2026"},  // two-byte characters are never split
      {"a\nbcd", 2, "a" + kRep + "\u2026"},
      {"\xff\xffzz", 2, kRep + kRep + "\u2026"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_text(c.in, c.limit), c.out) << c.in;
  EXPECT_EQ(capped_text(std::string(16u << 20, 'x')), std::string(kCappedTextLimit, 'x') + "\u2026");
}

TEST(MaskUrlUserInfo, CredentialsBeforeTheHostAreMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:segredo@updates.example/latest.json", "https://***@updates.example/latest.json"},
      {"https://token@h", "https://***@h"},
      {"https://a:b@c@h:443/x?y=1", "https://***@h:443/x?y=1"},
      {"https://h/path@x", "https://h/path@x"},  // an @ after the authority is no user-info
      {"https://h?q=a@b", "https://h?q=a@b"},
      {"https://h", "https://h"},
      {"plain text @ here", "plain text @ here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_user_info(c.in), c.out) << c.in;
}

TEST(PrintableText, LogLinesNeverCarryRawControls) {
  std::string line = log::format_line("m\x1b[2J", {{"v", "1\x1b[2J"}, {"w", "a\rb"}, {"x", "t\tn\n"}});
  EXPECT_EQ(line, "m" + kRep + "[2J v=1" + kRep + "[2J w=a" + kRep + "b x=\"t\\tn\\n\"");
}
