/*
 * Reads and writes the text notation of the settings. parse_notation checks the encoding and runs
 * a recursive Parser, which moves one cursor over the text and builds a tree of Value nodes, each
 * with its line and column. The typed readers then turn single nodes into C++ values and report a
 * mismatch at the node's position. Numbers stay text in the tree until a reader knows the wanted
 * type. The append and write functions go the other way and produce text the parser accepts.
 */
#include "app/settings/notation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/utf8.hpp"

namespace tavimo::settings {
namespace {

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for anything else, which also ends the digit loop in parse_escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
public:
  Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  // Accepts exactly one value with blanks or comments around it; text left over after it is an
  // error rather than ignored.
  std::expected<Value, TextError> document() {
    if (auto r = skip_blank(); !r) return std::unexpected(r.error());
    auto value = parse_value(0);
    if (!value) return value;
    if (auto r = skip_blank(); !r) return std::unexpected(r.error());
    if (pos_ < text_.size()) return fail(TextErrorKind::TrailingCharacters, "unexpected text after the value");
    return value;
  }

private:
  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  // Line bookkeeping moves forward with the parser; positions are mostly asked for in increasing order.
  std::size_t mark_ = 0;
  // Line and column belong to the byte offset mark_, not to pos_, and count from 1.
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;

  std::pair<std::uint32_t, std::uint32_t> where(std::size_t at) {
    // An offset behind the mark cannot be reached by going forward, so counting restarts at the
    // top of the text. This happens mainly for errors that point back to an opening quote or
    // bracket.
    if (at < mark_) {
      mark_ = 0;
      line_ = 1;
      column_ = 1;
    }
    for (; mark_ < at && mark_ < text_.size(); ++mark_) {
      if (text_[mark_] == '\n') {
        ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(text_[mark_]) & 0xC0) != 0x80) {
        // Continuation bytes of UTF-8 are skipped, so a column counts characters: a two-byte
        // letter moves it by one, not two.
        ++column_;
      }
    }
    return {line_, column_};
  }

  std::unexpected<TextError> fail_at(std::size_t at, TextErrorKind kind, std::string_view what) {
    auto [line, column] = where(at);
    return std::unexpected(TextError::at(kind, line, column, std::string(what)));
  }
  std::unexpected<TextError> fail(TextErrorKind kind, std::string_view what) { return fail_at(pos_, kind, what); }

  // Takes the offset explicitly because callers often have moved past the start of the construct
  // by the time they create its node.
  Value node(Value::Kind kind, std::size_t at) {
    Value v;
    v.kind = kind;
    auto [line, column] = where(at);
    v.line = line;
    v.column = column;
    return v;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives a NUL, which matches no character of the notation, so looking ahead
  // needs no bounds check. A NUL may also occur in the text itself, so only at_end tells the two
  // apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  // White space (space, tab, CR, LF), line comments and nested block comments.
  std::expected<void, TextError> skip_blank() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '/') {
        if (peek(1) == '/') {
          while (!at_end() && peek() != '\n') ++pos_;
        } else if (peek(1) == '*') {
          std::size_t start = pos_;
          pos_ += 2;
          std::size_t depth = 1;
          while (depth > 0) {
            // Reported at the outermost opening, since the end of the text would not show which
            // comment was left open.
            if (at_end()) return fail_at(start, TextErrorKind::UnclosedComment, "block comment is never closed");
            if (peek() == '/' && peek(1) == '*') {
              ++depth;
              pos_ += 2;
            } else if (peek() == '*' && peek(1) == '/') {
              --depth;
              pos_ += 2;
            } else {
              ++pos_;
            }
          }
        } else {
          return fail(TextErrorKind::Syntax, "a slash that starts no comment");
        }
      } else {
        break;
      }
    }
    return {};
  }

  // Skips blanks first, so "key : value" reads the same as "key:value".
  std::expected<void, TextError> expect(char c) {
    if (auto r = skip_blank(); !r) return r;
    if (peek() != c || at_end()) return fail(TextErrorKind::Syntax, fmt::format("expected `{}`", c));
    ++pos_;
    return {};
  }

  std::string_view read_word() {
    std::size_t start = pos_;
    while (!at_end() && is_word_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Chooses the construct from its first character alone. `depth` is the number of brackets
  // already open around the value and is what enter compares with the limit.
  std::expected<Value, TextError> parse_value(std::size_t depth) {
    if (auto r = skip_blank(); !r) return std::unexpected(r.error());
    if (at_end()) return fail(TextErrorKind::Syntax, "expected a value, found the end of the text");
    char c = peek();
    if (c == '"') return parse_string();
    if (c == '\'') return parse_char();
    if (c == '(') {
      std::size_t at = pos_;
      return parse_parens(depth, at);
    }
    if (c == '[') return parse_list(depth);
    if (c == '{') return parse_map(depth);
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return parse_number();
    if (is_word_start(c)) {
      std::size_t at = pos_;
      std::string_view word = read_word();
      // These two words are numbers. The whole word has been read before the comparison, so a
      // longer one such as "infinite" stays a Word.
      if (word == "inf" || word == "NaN") {
        Value v = node(Value::Kind::Number, at);
        v.text = word;
        return v;
      }
      Value v = node(Value::Kind::Word, at);
      v.text = word;
      // Blanks and comments may stand between a name and its parenthesis, so "Some (1)" equals
      // "Some(1)". The parenthesised part becomes the word's single item, and a word without one
      // has no items.
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (peek() == '(' && !at_end()) {
        auto body = parse_parens(depth, pos_);
        if (!body) return body;
        v.items.push_back(std::move(*body));
      }
      return v;
    }
    return fail(TextErrorKind::Syntax, fmt::format("unexpected character `{}`", printable(c)));
  }

  // Bytes outside printable ASCII are shown as hex, because a single byte of a longer UTF-8
  // sequence would make the message itself invalid text.
  static std::string printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }

  std::expected<void, TextError> enter(std::size_t depth) {
    // The outermost bracket has depth 0, so a limit of 3 allows three nested brackets and refuses
    // the fourth. This bounds the recursion of parse_value and with it the stack.
    if (depth >= options_.nesting_limit) return fail(TextErrorKind::NestingLimit, "nesting too deep");
    return {};
  }

  // Checks only the shape and keeps the characters as written, sign included; range and type are
  // left to read_unsigned and read_f32.
  std::expected<Value, TextError> parse_number() {
    std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    if (is_word_start(peek())) {
      std::string_view word = read_word();
      if (word != "inf" && word != "NaN") return fail_at(start, TextErrorKind::Syntax, "malformed number");
    } else {
      // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and a
      // lone sign do not.
      std::size_t digits = 0;
      while (is_digit(peek())) ++pos_, ++digits;
      if (peek() == '.') {
        ++pos_;
        while (is_digit(peek())) ++pos_, ++digits;
      }
      if (digits == 0) return fail_at(start, TextErrorKind::Syntax, "malformed number");
      if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '-' || peek() == '+') ++pos_;
        if (!is_digit(peek())) return fail_at(start, TextErrorKind::Syntax, "malformed number");
        while (is_digit(peek())) ++pos_;
      }
      // A letter, digit or underscore directly after the number makes it malformed, so "12px" or
      // "0x10" is refused as a whole instead of splitting into a number and a word.
      if (is_word_char(peek())) return fail_at(start, TextErrorKind::Syntax, "malformed number");
    }
    Value v = node(Value::Kind::Number, start);
    v.text = text_.substr(start, pos_ - start);
    return v;
  }

  // One escape after the backslash; appends the character it stands for.
  std::expected<void, TextError> parse_escape(std::string& out) {
    // The caller has already consumed the backslash, so errors point one character back, at the
    // backslash itself.
    std::size_t start = pos_ - 1;
    if (at_end()) return fail_at(start, TextErrorKind::Syntax, "unfinished escape");
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return {};
      case '\'': out += '\''; return {};
      case '\\': out += '\\'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case '0': out += '\0'; return {};
      case 'u': {
        if (peek() != '{' || at_end()) return fail_at(start, TextErrorKind::Syntax, "expected `{` after \\u");
        ++pos_;
        std::uint32_t cp = 0;
        std::size_t digits = 0;
        while (hex_digit(peek()) >= 0 && !at_end()) {
          // Six digits give at most 0xFFFFFF, so the 32-bit sum cannot overflow before the range
          // check below.
          if (++digits > 6) return fail_at(start, TextErrorKind::Syntax, "more than six digits in \\u{...}");
          cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(peek()));
          ++pos_;
        }
        if (digits == 0 || peek() != '}' || at_end()) return fail_at(start, TextErrorKind::Syntax, "malformed \\u{...}");
        ++pos_;
        // Surrogates and values above 0x10FFFF have no UTF-8 form; appending one would break the
        // valid encoding the rest of the code relies on.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return fail_at(start, TextErrorKind::Syntax, fmt::format("\\u{{{:x}}} is not a character", cp));
        }
        core::append_utf8(out, static_cast<char32_t>(cp));
        return {};
      }
      default:
        return fail_at(start, TextErrorKind::Syntax, fmt::format("unknown escape \\{}", printable(c)));
    }
  }

  std::expected<Value, TextError> parse_string() {
    // The node is made before the cursor moves, so the value's position is that of its opening
    // quote.
    Value v = node(Value::Kind::String, pos_);
    std::size_t start = pos_++;
    while (true) {
      if (at_end()) return fail_at(start, TextErrorKind::Syntax, "text is never closed");
      char c = peek();
      ++pos_;
      if (c == '"') break;
      if (c == '\\') {
        if (auto r = parse_escape(v.text); !r) return std::unexpected(r.error());
      } else {
        v.text += c;  // the whole input is valid UTF-8, so bytes copy through
      }
    }
    return v;
  }

  std::expected<Value, TextError> parse_char() {
    Value v = node(Value::Kind::Char, pos_);
    std::size_t start = pos_++;
    if (at_end()) return fail_at(start, TextErrorKind::Syntax, "character is never closed");
    if (peek() == '\\') {
      ++pos_;
      if (auto r = parse_escape(v.text); !r) return std::unexpected(r.error());
    } else {
      // Takes one whole code point, however many bytes it has. A quote here means an empty pair of
      // quotes, which is not a character.
      auto d = core::decode_utf8(text_, pos_);
      if (!d || peek() == '\'') return fail_at(start, TextErrorKind::Syntax, "malformed character");
      v.text = text_.substr(pos_, d->length);
      pos_ += d->length;
    }
    // Two characters between the quotes also end up here, since something other than the closing
    // quote follows the first.
    if (peek() != '\'' || at_end()) return fail_at(start, TextErrorKind::Syntax, "character is never closed");
    ++pos_;
    return v;
  }

  // Whether a bare word and a colon come next (a record field rather than a tuple element).
  bool field_ahead() {
    // Only looks ahead: the cursor goes back whatever was found. An error in a comment is dropped
    // here because the tuple path then meets the same comment and reports it.
    std::size_t save = pos_;
    bool result = false;
    if (is_word_start(peek())) {
      read_word();
      if (skip_blank()) result = peek() == ':' && !at_end();
    }
    pos_ = save;
    return result;
  }

  // "(" fields or elements ")"; "()" is an empty record.
  std::expected<Value, TextError> parse_parens(std::size_t depth, std::size_t at) {
    if (auto r = enter(depth); !r) return std::unexpected(r.error());
    ++pos_;
    if (auto r = skip_blank(); !r) return std::unexpected(r.error());
    // The first entry decides for the whole parenthesis. "(a:1, 2)" is a record and fails at the 2
    // for want of a field name; "(1, a:2)" is a tuple and fails at the colon.
    bool is_struct = peek() == ')' || field_ahead();
    Value v = node(is_struct ? Value::Kind::Struct : Value::Kind::Tuple, at);
    while (true) {
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (at_end()) return fail_at(at, TextErrorKind::Syntax, "`(` is never closed");
      // Tested at the top of each round, so a comma before the closing parenthesis is allowed:
      // "(1,)" is a tuple of one element.
      if (peek() == ')') break;
      if (is_struct) {
        if (!is_word_start(peek())) return fail(TextErrorKind::Syntax, "expected a field name");
        Value key = node(Value::Kind::Word, pos_);
        key.text = read_word();
        if (auto r = expect(':'); !r) return std::unexpected(r.error());
        auto value = parse_value(depth + 1);
        if (!value) return value;
        // Names and values alternate in `items`, so field i has its name at 2i and its value at 2i
        // + 1. A repeated name is kept as it stands and not refused here.
        v.items.push_back(std::move(key));
        v.items.push_back(std::move(*value));
      } else {
        auto value = parse_value(depth + 1);
        if (!value) return value;
        v.items.push_back(std::move(*value));
      }
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (peek() == ',' && !at_end()) {
        ++pos_;
      } else if (peek() != ')' || at_end()) {
        return fail(TextErrorKind::Syntax, "expected `,` or `)`");
      }
    }
    ++pos_;
    return v;
  }

  std::expected<Value, TextError> parse_list(std::size_t depth) {
    if (auto r = enter(depth); !r) return std::unexpected(r.error());
    Value v = node(Value::Kind::List, pos_);
    // Remembers the opening bracket, so a list that never closes is reported where it began.
    std::size_t at = pos_++;
    while (true) {
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (at_end()) return fail_at(at, TextErrorKind::Syntax, "`[` is never closed");
      if (peek() == ']') break;
      auto value = parse_value(depth + 1);
      if (!value) return value;
      v.items.push_back(std::move(*value));
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (peek() == ',' && !at_end()) {
        ++pos_;
      } else if (peek() != ']' || at_end()) {
        return fail(TextErrorKind::Syntax, "expected `,` or `]`");
      }
    }
    ++pos_;
    return v;
  }

  std::expected<Value, TextError> parse_map(std::size_t depth) {
    if (auto r = enter(depth); !r) return std::unexpected(r.error());
    Value v = node(Value::Kind::Map, pos_);
    std::size_t at = pos_++;
    while (true) {
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (at_end()) return fail_at(at, TextErrorKind::Syntax, "`{` is never closed");
      if (peek() == '}') break;
      // A key may be any value, not just a string or a word. Keys and values alternate in `items`
      // as in a record, and duplicates stay in.
      auto key = parse_value(depth + 1);
      if (!key) return key;
      if (auto r = expect(':'); !r) return std::unexpected(r.error());
      auto value = parse_value(depth + 1);
      if (!value) return value;
      v.items.push_back(std::move(*key));
      v.items.push_back(std::move(*value));
      if (auto r = skip_blank(); !r) return std::unexpected(r.error());
      if (peek() == ',' && !at_end()) {
        ++pos_;
      } else if (peek() != '}' || at_end()) {
        return fail(TextErrorKind::Syntax, "expected `,` or `}`");
      }
    }
    ++pos_;
    return v;
  }
};

// The shared mismatch error: names the wanted type and what was found, at the position of the
// value.
std::unexpected<TextError> invalid_type(const Value& value, std::string_view expected) {
  return std::unexpected(
      error_at(value, TextErrorKind::InvalidType, fmt::format("expected {}, found {}", expected, describe(value))));
}

// Digits of an unsigned integer; a sign or a fraction makes it something else.
std::expected<std::uint64_t, TextError> read_unsigned(const Value& value, std::string_view expected,
                                                      std::uint64_t max) {
  if (value.kind != Value::Kind::Number) return invalid_type(value, expected);
  std::string_view t = value.text;
  // A minus is set aside so that "-0" reads as 0 and "-5" is called out of range. A plus is left
  // in place and fails the digit test, so "+5" is a type mismatch, like "1.5".
  bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return invalid_type(value, expected);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Covers both a number too long for 64 bits and one above the caller's limit, such as 300 with a
  // limit of 255.
  if (ec == std::errc::result_out_of_range || n > max || (negative && n != 0) || end != t.data() + t.size()) {
    return std::unexpected(error_at(value, TextErrorKind::IntegerOutOfRange,
                                    fmt::format("{} does not fit {}", value.text, expected)));
  }
  return n;
}

// For a decimal text beyond the range of double: whether it overflows (rather than underflows).
bool is_huge(std::string_view t) {
  auto e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    bool negative = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    // Capped at a billion, far beyond what a double can hold, so an exponent with very many digits
    // cannot overflow the sum.
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  auto first = whole.find_first_not_of('0');
  // Counts the digits from the first nonzero one to the point and adds the exponent, which gives
  // the order of magnitude: "00123e400" has 5 - 2 = 3 digits, and 3 + 400 is positive, so it
  // overflows. "1e-400" gives -399 and underflows.
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) + exponent > 0;
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  auto lead = fraction.find_first_not_of('0');
  if (lead == std::string_view::npos) return false;
  // With only zeros before the point, the zeros leading the fraction lower the magnitude:
  // "0.005e400" gives 400 - 2 = 398, an overflow.
  return exponent - static_cast<long long>(lead) > 0;
}

// Characters written as \u{...}: controls, white space other than the space, invisible format
// characters, and combining marks that would otherwise join the character before them.
bool needs_code_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // The ordinary space is exempt, so common texts stay readable in the file.
  if (c != 0x20 && core::is_white_space(c)) return true;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF)) {
    return true;
  }
  if (c == 0x00AD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) {
    return true;
  }
  return false;
}

}  // namespace

// Supplies the "found" part of type errors. Numbers and words are quoted because they are short;
// strings, lists and records are only named by kind.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Number: return fmt::format("the number {}", value.text);
    case Value::Kind::String: return "a string";
    case Value::Kind::Char: return "a character";
    case Value::Kind::Word:
      return value.body() ? fmt::format("`{}(...)`", value.text) : fmt::format("the word `{}`", value.text);
    case Value::Kind::List: return "a list";
    case Value::Kind::Tuple: return "a tuple";
    case Value::Kind::Struct: return "a record";
    case Value::Kind::Map: return "a map";
  }
  return "a value";
}

TextError TextError::at(TextErrorKind kind, std::uint32_t line, std::uint32_t column, std::string what) {
  TextError e;
  e.kind = kind;
  e.line = line;
  e.column = column;
  // The bare text is kept apart from the finished message, so within can build the message anew
  // when a field path is added.
  e.what = std::move(what);
  e.message = fmt::format("{}:{}: {}", line, column, e.what);
  return e;
}

void TextError::within(std::string_view key) {
  // Keys are put in front, so callers must add them from the innermost record outwards: "width"
  // and then "mode" gives the path "mode.width".
  field = field.empty() ? std::string(key) : fmt::format("{}.{}", key, field);
  message = fmt::format("{}:{}: {}: {}", line, column, field, what);
}

TextError error_at(const Value& at, TextErrorKind kind, std::string_view what) {
  return TextError::at(kind, at.line, at.column, std::string(what));
}

TextError duplicate_field(const Value& at, std::string_view key, std::string_view record) {
  return error_at(at, TextErrorKind::DuplicateField, fmt::format("duplicate field `{}` in {}", key, record));
}

TextError missing_field(const Value& at, std::string_view key, std::string_view record) {
  return error_at(at, TextErrorKind::MissingField, fmt::format("missing field `{}` in {}", key, record));
}

std::expected<Value, TextError> parse_notation(std::string_view text, const ReadOptions& options) {
  // The parser copies bytes and decodes characters on the assumption that the text is valid, so
  // this check has to come first. The error carries position 1:1 and not that of the broken byte.
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(TextError::at(TextErrorKind::NotUtf8, 1, 1, "the text is not valid UTF-8"));
  }
  try {
    return Parser(text, options).document();
  } catch (const std::exception& e) {  // only allocation failure can get here
    return std::unexpected(TextError::at(TextErrorKind::Syntax, 1, 1, e.what()));
  }
}

std::expected<bool, TextError> read_bool(const Value& value) {
  if (value.is_word("true")) return true;
  if (value.is_word("false")) return false;
  return invalid_type(value, "a boolean");
}

std::expected<std::uint8_t, TextError> read_u8(const Value& value) {
  auto n = read_unsigned(value, "u8", std::numeric_limits<std::uint8_t>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  // The limit passed above makes this narrowing lossless; read_u32 works the same way.
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::uint32_t, TextError> read_u32(const Value& value) {
  auto n = read_unsigned(value, "u32", std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

std::expected<float, TextError> read_f32(const Value& value) {
  if (value.kind != Value::Kind::Number) return invalid_type(value, "f32");
  std::string_view t = value.text;
  bool negative = !t.empty() && t.front() == '-';
  // The sign is taken off because std::from_chars accepts no plus, and put back at the end with
  // copysign, which keeps it for "-0.0" and "-NaN" as well.
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  float magnitude;
  if (t == "inf") {
    magnitude = std::numeric_limits<float>::infinity();
  } else if (t == "NaN") {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else {
    // Through double, so a value beyond the float range becomes infinity as in a cast.
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // On a range error from_chars leaves `d` unchanged and does not tell in which direction it
      // failed, so the text decides: "1e400" becomes infinity, "1e-400" becomes zero.
      d = is_huge(t) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != t.data() + t.size()) {
      return invalid_type(value, "f32");
    }
    magnitude = static_cast<float>(d);
  }
  return std::copysign(magnitude, negative ? -1.0f : 1.0f);
}

std::expected<std::string, TextError> read_text(const Value& value) {
  if (value.kind != Value::Kind::String) return invalid_type(value, "a string");
  return value.text;
}

std::expected<const Value*, TextError> read_optional(const Value& value) {
  // A null pointer is a successful result meaning None; failure is the error side. Callers have to
  // test both.
  if (value.is_word("None")) return nullptr;
  if (value.kind == Value::Kind::Word && value.text == "Some") {
    const Value* body = value.body();
    // Exactly one unnamed element is required. "Some(5)" passes, "Some()" and "Some(a:1)" are
    // records and fail, while "Some((a:1))" yields the inner record. The pointer leads into
    // `value`, which must outlive it.
    if (body && body->kind == Value::Kind::Tuple && body->items.size() == 1) return &body->items.front();
  }
  return invalid_type(value, "an option");
}

// Accepts a record with or without its name in front. A different name gets its own error kind, so
// it can be told from a value that is no record at all. The result points into `value`.
std::expected<const Value*, TextError> read_record(const Value& value, std::string_view declared) {
  if (value.kind == Value::Kind::Struct) return &value;
  if (const Value* body = value.body(); body && body->kind == Value::Kind::Struct) {
    if (value.text == declared) return body;
    return std::unexpected(error_at(value, TextErrorKind::WrongRecordName,
                                    fmt::format("expected struct {}, found the name `{}`", declared, value.text)));
  }
  return invalid_type(value, fmt::format("struct {}", declared));
}

void append_text(std::string& out, std::string_view raw) {
  // A text that is not valid UTF-8 keeps its readable part; each broken sequence becomes U+FFFD.
  std::string repaired;
  std::string_view text = raw;
  if (!core::is_valid_utf8(raw)) {
    repaired = core::to_valid_utf8(raw);
    text = repaired;
  }
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // The text is valid by now, repaired if necessary, so decoding succeeds at every step and the
    // result is used without a test.
    auto d = core::decode_utf8(text, i);
    char32_t c = d->code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_code_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, d->length));
        }
    }
    i += d->length;
  }
  out += '"';
}

void append_f32(std::string& out, float value) {
  if (std::isnan(value)) {
    // The sign of a NaN is written too, since read_f32 restores it.
    out += std::signbit(value) ? "-NaN" : "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back as the same float, then laid out without an exponent:
  // 1e20 is "100000000000000000000.0", not the float's exact "100000002004087734272.0".
  char buf[64];
  // Gives one digit, an optional fraction and an exponent, for example "1.2345e+03" for 1234.5.
  // The code below separates digits and exponent and sets the point itself.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view x = sci.substr(e + 1);
  // std::from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(x.data() + (x.front() == '+' ? 1 : 0), x.data() + x.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent >= 0) {
    // The number of digits before the point. For 1234.5 the digits are "12345" and the exponent is
    // 3, so four go in front and "5" follows the point. For 1e20 the single digit is padded with
    // 20 zeros.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    // For 1.5e-05 this puts four zeros after the point, followed by "15": "0.000015".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

void append_u32(std::string& out, std::uint32_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

std::string write_pretty_text_map(const TextMap& entries) {
  // An empty map stays on one line instead of opening an indented block.
  if (entries.empty()) return "{}";
  std::string out = "{\r\n";
  for (const auto& [key, value] : entries) {
    out += "    ";
    append_text(out, key);
    out += ": ";
    append_text(out, value);
    // The last entry gets a comma as well, which parse_map accepts before the closing brace.
    out += ",\r\n";
  }
  out += '}';
  return out;
}

std::string write_compact_text_map(const TextMap& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    // The string starts as the opening brace alone, so a length above 1 means an entry is already
    // there. The result therefore has commas between entries and none at the end.
    if (out.size() > 1) out += ',';
    append_text(out, key);
    out += ':';
    append_text(out, value);
  }
  out += '}';
  return out;
}

}  // namespace tavimo::settings
