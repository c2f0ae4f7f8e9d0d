#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/float_text.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"

using namespace tavimo::core;

TEST(FloatText, ShortestRoundTripTable) {
  struct Row {
    double value;
    bool point_zero;
    const char* text;
  } rows[] = {
      {120.0, true, "120.0"},
      {120.0, false, "120"},
      {87.5, true, "87.5"},
      {-0.0, true, "-0.0"},
      {static_cast<double>(0.1f), true, "0.10000000149011612"},
      {static_cast<double>(59.94f), false, "59.939998626708984"},
      {1e21, false, "1e21"},
      {1e-7, false, "1e-7"},
  };
  for (const auto& r : rows) EXPECT_EQ(float_text(r.value, FloatForm{.point_zero = r.point_zero}), r.text) << r.text;
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(1e21, FloatForm{.no_exponent = true}), "1000000000000000000000");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_text(std::nan("")), "NaN");
}

TEST(JsonWriter, NonFiniteIsNullAndFloatsAreWidened) {
  JsonWriter w;
  w.begin_array()
      .number(std::nan(""))
      .number(std::numeric_limits<double>::infinity())
      .number_f32(0.1f)
      .number(120.0, true)
      .end_array();
  EXPECT_EQ(w.str(), "[null,null,0.10000000149011612,120.0]");
}

TEST(JsonWriter, KeysInGivenOrderAndNesting) {
  JsonWriter w;
  w.begin_object()
      .key("z").integer(1)
      .key("a").begin_array().integer(-2).boolean(true).null().end_array()
      .key("m").begin_object().end_object()
      .key("s").string("x")
      .key("u").integer(std::numeric_limits<std::uint64_t>::max())
      .end_object();
  EXPECT_EQ(w.str(), R"({"z":1,"a":[-2,true,null],"m":{},"s":"x","u":18446744073709551615})");
}

TEST(JsonWriter, EscapingTable) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"é€😀", "\"é€😀\""},
      {"a\xC3(b", "\"a\xEF\xBF\xBD(b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is ill-formed byte by byte
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},                          // truncated 4-byte character
      // Plain runs around every kind of escape.
      {"ab\"cd\\ef\ngh\x01ij\x7f", R"("ab\"cd\\ef\ngh\u0001ij)" "\x7f\""},
      {"nome é\xC3(fim", "\"nome é\xEF\xBF\xBD(fim\""},
  };
  for (const auto& r : rows) EXPECT_EQ(json_quote(r.in), r.out);
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  std::string text = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t max = 0; max < std::size(expected); ++max) {
    size_t len = utf8_prefix_length(text, max);
    EXPECT_EQ(len, expected[max]) << max;
    EXPECT_TRUE(is_valid_utf8(text.substr(0, len)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\xC2\x85 nome\xE3\x80\x80"), "nome");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80\xC2\x85"), "");
  EXPECT_EQ(trim_white_space("a\xC2\x85" "b"), "a\xC2\x85" "b");
  EXPECT_EQ(trim_white_space("\t\n x \r"), "x");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE2\x80\xAF" "é"), "é");
}

TEST(Utf8, ValidationAndDecoding) {
  EXPECT_TRUE(is_valid_utf8("aé€😀"));
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
  auto d = decode_utf8("😀", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code_point, U'😀');
  EXPECT_EQ(d->length, 4u);
  EXPECT_EQ(count_scalars("aé😀"), 3u);
  std::string out;
  append_utf8(out, U'€');
  EXPECT_EQ(out, "€");
  EXPECT_EQ(to_valid_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}
