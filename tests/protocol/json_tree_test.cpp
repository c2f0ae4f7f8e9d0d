/*
 * Exercises a JSON parser that returns either a document, read through light value and member
 * handles, or an error with kind, message and position. The accepted cases check that nothing is
 * lost on the way: member order, repeated keys, escapes and the exact digits of numbers. The
 * refused cases check where parsing stops, what the message may contain and how deep nesting may
 * go.
 */
#include "protocol/json_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavimo::protocol {
namespace {

TEST(JsonTree, KeepsMemberOrderAndDuplicates) {
  // The key "b" appears twice with different values and one key is empty. A map-like tree would
  // merge the two, so size() has to be 4.
  auto doc = parse_json(R"({"b":1,"a":[true,null,"x\u00e9\n"],"b":{"c":-2},"":{}})");
  ASSERT_TRUE(doc) << doc.error().message;
  JsonValue root = doc->root();
  ASSERT_TRUE(root.is_object());
  std::vector<std::string> keys;
  for (JsonMember m : root.members()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", ""}));
  EXPECT_EQ(root.size(), 4u);

  auto it = root.members().begin();
  EXPECT_EQ((*it).value().as_u64(), 1u);
  ++it;
  std::vector<JsonType> types;
  for (JsonValue v : (*it).value().items()) types.push_back(v.type());
  EXPECT_EQ(types, (std::vector<JsonType>{JsonType::Boolean, JsonType::Null, JsonType::String}));
  // Despite its name this is the second item: the increment applies to begin() before the
  // dereference, which lands on null.
  auto third = *++(*it).value().items().begin();
  EXPECT_TRUE(third.is_null());
  ++it;
  // Reached by position, since the key "b" alone would not say which of the two members is meant.
  JsonValue nested = (*(*it).value().members().begin()).value();
  EXPECT_EQ(nested.number_form(), NumberForm::Negative);
  EXPECT_EQ(nested.as_i64(), -2);
}

TEST(JsonTree, DecodesStrings) {
  auto doc = parse_json(R"(["a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc->root().items().begin()).as_string(), "a\"b\\c/d\b\f\n\r\t\x01\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonTree, NumberForms) {
  // Whole numbers are sorted by the range they fit: up to 2^64 - 1 is Unsigned, down to -2^63 is
  // Negative, and beyond that the Big forms keep all digits. A dot or exponent makes a Fraction
  // even when the value is whole, as in 5.0 or 1e2, and its spelling is kept. -0 is shown as a
  // plain 0.
  struct Row {
    const char* text;
    NumberForm form;
    std::string shown;
  } rows[] = {
      {"0", NumberForm::Unsigned, "0"},
      {"-0", NumberForm::Unsigned, "0"},
      {"18446744073709551615", NumberForm::Unsigned, "18446744073709551615"},
      {"18446744073709551616", NumberForm::BigUnsigned, "18446744073709551616"},
      {"-9223372036854775808", NumberForm::Negative, "-9223372036854775808"},
      {"-9223372036854775809", NumberForm::BigNegative, "-9223372036854775809"},
      {"5.0", NumberForm::Fraction, "5.0"},
      {"1e2", NumberForm::Fraction, "1e2"},
      {"1E+2", NumberForm::Fraction, "1E+2"},
      {"-0.5", NumberForm::Fraction, "-0.5"},
  };
  for (const Row& r : rows) {
    auto doc = parse_json(r.text);
    ASSERT_TRUE(doc) << r.text;
    EXPECT_EQ(doc->root().number_form(), r.form) << r.text;
    EXPECT_EQ(doc->root().number_text(), r.shown) << r.text;
  }
}

TEST(JsonTree, Refusals) {
  // Line and column count from 1 and point at the character that cannot be accepted: in {"a":1,}
  // that is the closing brace at column 8. For 1e999, which is too large, it is the last digit.
  // Form feed and vertical tab are not JSON whitespace.
  struct Row {
    std::string text;
    JsonError::Kind kind;
    std::size_t line, column;
  } rows[] = {
      {"\xEF\xBB\xBF{}", JsonError::Kind::ByteOrderMark, 1, 1},
      {"{} x", JsonError::Kind::Syntax, 1, 4},
      {"{}\n\n  ]", JsonError::Kind::Syntax, 3, 3},
      {"\f{}", JsonError::Kind::Syntax, 1, 1},
      {"{}\v", JsonError::Kind::Syntax, 1, 3},
      {"{\"a\":1,}", JsonError::Kind::Syntax, 1, 8},
      {"[01]", JsonError::Kind::Syntax, 1, 3},
      {"/* c */ {}", JsonError::Kind::Syntax, 1, 1},
      {"[1e999]", JsonError::Kind::Syntax, 1, 6},
      {"[\"\t\"]", JsonError::Kind::Syntax, 1, 3},
      {"", JsonError::Kind::Syntax, 1, 1},
  };
  for (const Row& r : rows) {
    auto doc = parse_json(r.text);
    ASSERT_FALSE(doc) << r.text;
    EXPECT_EQ(doc.error().kind, r.kind) << r.text << ": " << doc.error().message;
    EXPECT_EQ(doc.error().line, r.line) << r.text << ": " << doc.error().message;
    EXPECT_EQ(doc.error().column, r.column) << r.text << ": " << doc.error().message;
  }
}

TEST(JsonTree, ErrorsNeverQuoteTheTextTheyStoppedIn) {
  // The string is never closed, so parsing stops inside the value. A message quoting it would
  // carry the value into any place where errors are printed.
  auto doc = parse_json(R"({"token":"s3cr3t-value)");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message.find("s3cr3t"), std::string::npos) << doc.error().message;
}

TEST(JsonTree, DepthLimit) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nest(127)));
  auto deep = parse_json(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonError::Kind::TooDeep);
  // The error points at the first bracket beyond the default limit of 127, not at the end of the
  // input.
  EXPECT_EQ(deep.error().column, 128u);
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(200, '[') + "\"]"));
  // Deep input far beyond the limit is refused without recursion.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
  // The limit is inclusive: three levels pass with max_depth 3, four do not.
  EXPECT_TRUE(parse_json(nest(3), JsonLimits{.max_depth = 3}));
  EXPECT_FALSE(parse_json(nest(4), JsonLimits{.max_depth = 3}));
}

}  // namespace
}  // namespace tavimo::protocol
