#pragma once
// The settings text notation: a reader into a small tree of values, and the pieces the writers share
// (quoted texts, 32-bit floats, the pretty map of the settings file).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::settings {

enum class TextErrorKind {
  Syntax,              // a malformed token, an unexpected character, an unknown escape
  UnclosedComment,
  NotUtf8,
  NestingLimit,
  TrailingCharacters,  // something other than white space and comments after the outermost value
  InvalidType,         // a value of the wrong kind for its field
  IntegerOutOfRange,
  NoSuchVariant,
  WrongRecordName,
  MissingField,
  DuplicateField,
};

struct TextError {
  TextErrorKind kind = TextErrorKind::Syntax;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string field;    // the key path to the faulty value, outermost first ("preset.mixer.volume")
  std::string what;
  std::string message;  // "line:column: field: what"

  static TextError at(TextErrorKind kind, std::uint32_t line, std::uint32_t column, std::string what);
  // Puts a key in front of the field path as the error leaves a record.
  void within(std::string_view key);
};

struct ReadOptions {
  std::size_t nesting_limit = 128;
};

// One value as written in the text, before it is given a type. Words are bare identifiers
// (true, None, Dark, Some, Chosen, record names), optionally followed by a parenthesised body.
struct Value {
  enum class Kind : std::uint8_t {
    Number,  // text: the token as written ("12", "-1.5e3", "inf", "-NaN")
    String,  // text: the decoded characters
    Char,    // text: the decoded character
    Word,    // text: the word; items: the body when one follows
    List,    // items: the elements
    Tuple,   // items: the elements; "()" is an empty Struct
    Struct,  // items: key (a Word), value, key, value, ...
    Map,     // items: key, value, key, value, ...
  };

  Kind kind = Kind::Word;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string text;
  std::vector<Value> items;

  bool is_word(std::string_view w) const { return kind == Kind::Word && items.empty() && text == w; }
  const Value* body() const { return kind == Kind::Word && !items.empty() ? &items.front() : nullptr; }
};

// Describes a value's kind for error messages ("a string", "the word `Dark`").
std::string describe(const Value& value);

TextError error_at(const Value& at, TextErrorKind kind, std::string_view what);

// Reads one whole value: white space and comments around it, nothing else after it.
std::expected<Value, TextError> parse_notation(std::string_view text, const ReadOptions& options = {});

// Typed views of values shared by the record readers.
std::expected<bool, TextError> read_bool(const Value& value);
std::expected<std::uint8_t, TextError> read_u8(const Value& value);
std::expected<std::uint32_t, TextError> read_u32(const Value& value);
std::expected<float, TextError> read_f32(const Value& value);
std::expected<std::string, TextError> read_text(const Value& value);
// The inside of "Some(...)", or nullptr for "None".
std::expected<const Value*, TextError> read_optional(const Value& value);
// The field list of a record: "(...)" or "Name(...)" where Name must equal `declared`.
// `expected` names the record in errors ("struct Config").
std::expected<const Value*, TextError> read_record(const Value& value, std::string_view declared);

// Walks the fields of a record body against its key table: an unknown key is skipped, a known key
// twice is a duplicate-field error naming `record`. `take(index, value)` reads one known field.
// Gives which keys were seen.
template <class Take>
std::expected<std::vector<bool>, TextError> read_fields(const Value& body, std::string_view record,
                                                      const std::string_view* keys, std::size_t key_count,
                                                      Take&& take);

TextError missing_field(const Value& at, std::string_view key, std::string_view record);

// Moves a read value into its field, or passes the error on.
template <class T>
std::expected<void, TextError> assign(T& field, std::expected<T, TextError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// Writing.
void append_text(std::string& out, std::string_view text);  // quoted and escaped
void append_f32(std::string& out, float value);
void append_u32(std::string& out, std::uint32_t value);
inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

using TextMap = std::map<std::string, std::string, std::less<>>;

// The pretty layout of a map of texts: "{", CR LF, then per entry four spaces, "key": "value", a comma
// and CR LF, then "}" with nothing after it; "{}" when empty.
std::string write_pretty_text_map(const TextMap& entries);
// The compact layout: "{", the entries "key":"value" separated by commas, "}"; no blanks.
std::string write_compact_text_map(const TextMap& entries);

// ---- template body ----

TextError duplicate_field(const Value& at, std::string_view key, std::string_view record);

template <class Take>
std::expected<std::vector<bool>, TextError> read_fields(const Value& body, std::string_view record,
                                                      const std::string_view* keys, std::size_t key_count,
                                                      Take&& take) {
  std::vector<bool> seen(key_count, false);
  for (std::size_t i = 0; i + 1 < body.items.size(); i += 2) {
    const Value& key = body.items[i];
    std::size_t index = key_count;
    for (std::size_t k = 0; k < key_count; ++k) {
      if (keys[k] == key.text) {
        index = k;
        break;
      }
    }
    if (index == key_count) continue;
    if (seen[index]) return std::unexpected(duplicate_field(key, key.text, record));
    seen[index] = true;
    if (auto r = take(index, body.items[i + 1]); !r) {
      r.error().within(key.text);
      return std::unexpected(std::move(r.error()));
    }
  }
  return seen;
}

}  // namespace tavimo::settings
