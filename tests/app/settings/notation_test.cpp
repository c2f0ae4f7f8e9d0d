/*
 * Checks the text notation behind the settings file from the bottom up: single floats and strings,
 * then the reader's treatment of comments, nesting and errors, and last the outer map of string
 * entries. Most value tables go both ways, writing a value, comparing the exact text and parsing
 * it back. A settings record is itself stored as a string inside the map, so its text is escaped a
 * second time, and one test follows a path through both layers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "app/settings/notation.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/storage.hpp"

using namespace tavimo::settings;

namespace {

// The append functions add to the end of a string; starting from an empty one leaves just the
// written token to compare.
std::string text_of(std::string_view raw) {
  std::string out;
  append_text(out, raw);
  return out;
}

std::string f32_of(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

}  // namespace

TEST(NotationFloat, WritesShortestFormAndReadsItBack) {
  // Floats are written without an exponent and with the fewest digits that read back to the same
  // value. The largest float becomes 34028235 followed by zeros, and the smallest, about 1.4e-45,
  // needs only a single 1. Whole numbers keep ".0".
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {120.0f, "120.0"},
      {87.5f, "87.5"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {-3.25f, "-3.25"},
      {1e20f, "100000000000000000000.0"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000.0"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "-NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f32_of(c.value), c.text);
    auto value = parse_notation(c.text);
    ASSERT_TRUE(value) << value.error().message;
    auto back = read_f32(*value);
    ASSERT_TRUE(back) << back.error().message;
    // Bit for bit: the sign of zero and of NaN survives.
    if (std::isnan(c.value)) {
      // NaN compares unequal even to itself, so only its kind and its sign are checked.
      EXPECT_TRUE(std::isnan(*back));
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
    } else {
      // A plain comparison would accept 0.0 in place of -0.0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(c.value));
    }
  }
}

TEST(NotationFloat, AcceptsOtherNumberFormsForFloats) {
  // Numbers out of range are not errors: 1e400 and -1e40 become infinities, the latter because a
  // float ends near 3.4e38, and 1e-400 becomes zero. A whole number is accepted where a float is
  // wanted.
  struct Case {
    const char* text;
    float value;
  } cases[] = {{"120", 120.0f}, {"1.5e2", 150.0f}, {"+inf", std::numeric_limits<float>::infinity()},
               {"1e400", std::numeric_limits<float>::infinity()}, {"1e-400", 0.0f}, {"-1e40", -std::numeric_limits<float>::infinity()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_notation(c.text);
    ASSERT_TRUE(value) << value.error().message;
    auto f = read_f32(*value);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(*f, c.value);
  }
}

TEST(NotationText, EscapesAndReadsBack) {
  // Tab, line breaks and NUL have short escapes, while other control characters take lower-case
  // hex without padding. The no-break space, the line separator and a lone combining accent are
  // escaped too, but accented letters and emoji stay as they are. The NUL row passes its length of
  // 8, since a plain literal would end at the NUL.
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", R"("a\"b")"},
      {"it's", R"("it\'s")"},
      {"C:\\Clips", R"("C:\\Clips")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0here", 8), R"("nul\0here")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"São Paulo · ação", "\"São Paulo · ação\""},
      {"a\u00a0b\u2028c", R"("a\u{a0}b\u{2028}c")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(text_of(c.raw), c.written);
    auto value = parse_notation(c.written);
    ASSERT_TRUE(value) << value.error().message;
    auto back = read_text(*value);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(NotationText, BackslashDoublesInTheRecordAndAgainInTheFile) {
  Settings s;
  s.clip_dir = "C:\\Clips";
  auto record = write_settings_text(s);
  ASSERT_TRUE(record);
  // One backslash in the path is two in the record.
  EXPECT_NE(record->find(R"(clip_dir:"C:\\Clips")"), std::string::npos);
  auto file = write_settings_map({{"settings", *record}});
  ASSERT_TRUE(file);
  // The map escapes the record again, so the two backslashes become four and each quote gains one.
  EXPECT_NE(file->find(R"(clip_dir:\"C:\\\\Clips\")"), std::string::npos);
  auto map = parse_settings_map(*file);
  ASSERT_TRUE(map);
  auto back = read_settings_text(map->at("settings"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->clip_dir, "C:\\Clips");
}

TEST(NotationText, ReadsCodeEscapesAndRefusesNonCharacters) {
  // Upper-case hex and leading zeros are accepted. Surrogates from d800 to dfff and codes above
  // 10ffff are no characters and fail, as do empty or missing braces, an unknown escape and an
  // unclosed string.
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: the read fails
  } cases[] = {
      {R"("\u{41}")", "A"},
      {R"("\u{E9}")", "é"},
      {R"("\u{0041}")", "A"},
      {R"("\u{10ffff}")", "\U0010FFFF"},
      {R"("\u{d800}")", nullptr},
      {R"("\u{dfff}")", nullptr},
      {R"("\u{110000}")", nullptr},
      {R"("\u{1000000}")", nullptr},
      {R"("\u{}")", nullptr},
      {R"("\u41")", nullptr},
      {R"("\q")", nullptr},
      {R"("open)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_notation(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(value);
      continue;
    }
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->text, c.decoded);
  }
}

TEST(NotationReader, SkipsWhiteSpaceCommentsAndTrailingCommas) {
  // Block comments nest, so the first closing mark ends only the inner one. The type names before
  // the parentheses are optional, and a comment may stand directly between a colon and its value.
  const char* text =
      "// leading line comment\r\n"
      "Settings /* a /* nested */ block */ (\n"
      "\troom : \"x\" , // after a field\n"
      "\tui_scale:/**/150,\n"
      "\tpreset: Preset(codec: Vp9, fps: 60, kbps: 8000, mixer: Config(applications: {\"a\": (),},),),\n"
      ")\n"
      "/* trailing */ // end";
  auto s = read_settings_text(text);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->room, "x");
  EXPECT_EQ(s->ui_scale, 150u);
  EXPECT_EQ(s->preset.codec, VideoCodec::Vp9);
  EXPECT_EQ(s->preset.mixer.applications.size(), 1u);
}

TEST(NotationReader, RefusesMalformedTexts) {
  // The kind separates damage inside the record, which is Syntax, from extra text after a complete
  // one, which is TrailingCharacters. In the second row the closing mark ends just the inner
  // comment, so the outer one swallows the parenthesis.
  struct Case {
    const char* text;
    TextErrorKind kind;
  } cases[] = {
      {"(room:\"x\") /* open", TextErrorKind::UnclosedComment},
      {"(room:\"x\" /* a /* b */ )", TextErrorKind::UnclosedComment},
      {"(room: / \"x\")", TextErrorKind::Syntax},
      {"(room:\"x\") x", TextErrorKind::TrailingCharacters},
      {"(room:\"x\"))", TextErrorKind::TrailingCharacters},
      {"(room:\"x\"", TextErrorKind::Syntax},
      {"(room \"x\")", TextErrorKind::Syntax},
      {"(room:\"x\" ui_scale:1)", TextErrorKind::Syntax},
      {"(,)", TextErrorKind::Syntax},
      {"", TextErrorKind::Syntax},
      {"(room:\"\xff\")", TextErrorKind::NotUtf8},
      {"(ui_scale:1x)", TextErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_settings_text(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind) << s.error().message;
  }
}

TEST(NotationReader, NestingStopsAt128Levels) {
  // The surrounding record counts as a level: 127 brackets make 128 levels and pass, 128 make 129
  // and fail. The field x is unknown to the settings, yet its value is still measured.
  auto nested = [](int levels) {
    std::string t = "(x:";
    for (int i = 0; i < levels; ++i) t += "[";
    t += "1";
    for (int i = 0; i < levels; ++i) t += "]";
    return t + ")";
  };
  EXPECT_TRUE(read_settings_text(nested(127)));
  auto deep = read_settings_text(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, TextErrorKind::NestingLimit);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(read_settings_text(nested(100000)));
}

TEST(NotationReader, ErrorsCarryLineAndColumn) {
  auto s = read_settings_text("(\n  room: \"x\",\n  ui_scale: true,\n)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, TextErrorKind::InvalidType);
  EXPECT_EQ(s.error().line, 3u);
  // Counting starts at 1 and points at the value, not the key: two spaces, eight letters, a colon
  // and a space put "true" at column 13.
  EXPECT_EQ(s.error().column, 13u);
  EXPECT_EQ(s.error().field, "ui_scale");
  EXPECT_EQ(s.error().message.rfind("3:13: ui_scale: ", 0), 0u) << s.error().message;
  auto nested = read_settings_text("(preset:(codec:H264,fps:1,kbps:1,mixer:(volume:300)))");
  ASSERT_FALSE(nested);
  // The field is given as the full path from the outermost record, so equal names in different
  // records can be told apart.
  EXPECT_EQ(nested.error().field, "preset.mixer.volume");
}

TEST(SettingsMap, PrettyLayoutIsByteExact) {
  EXPECT_EQ(*write_settings_map({}), "{}");
  EXPECT_EQ(*write_settings_map({{"settings", "(a:\"b\")"}}), "{\r\n    \"settings\": \"(a:\\\"b\\\")\",\r\n}");
  // Entries come out sorted by key, whatever order they were given in. Each takes a line with four
  // spaces, a trailing comma and CRLF, while an empty map stays on one line.
  EXPECT_EQ(*write_settings_map({{"b", "2"}, {"a", "1"}}), "{\r\n    \"a\": \"1\",\r\n    \"b\": \"2\",\r\n}");
}

TEST(SettingsMap, ReadsMapsAndRefusesAnythingElse) {
  auto map = parse_settings_map("{\r\n  \"settings\": \"one\",\r\n  \"window\": \"w\",\r\n  \"settings\": \"two\",\r\n}");
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("settings"), "two") << "the later entry wins";
  EXPECT_TRUE(parse_settings_map("{}"));
  // Refused in turn: empty text, a record, a number as value, a key without quotes, a second map
  // after the first, and a list.
  for (const char* bad : {"", "(settings:\"x\")", "{\"settings\": 1}", "{settings: \"x\"}", "{\"a\":\"b\"} {}",
                          "[\"a\"]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_settings_map(bad));
  }
}
