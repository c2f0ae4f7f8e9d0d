#pragma once
// A strict JSON reader producing a read-only tree that keeps every object member in arrival order,
// duplicates included. Syntax as RFC 8259 with: no byte order mark, only space, tab, LF and CR around
// tokens, no comments, a nesting limit, and numbers kept in the form they were written.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::protocol {

enum class JsonType : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// How a number was written. Only `Unsigned` and `Negative` carry an exact integer.
enum class NumberForm : std::uint8_t {
  Unsigned,     // integer from 0 to 2^64-1 (also "-0")
  Negative,     // integer from -2^63 to -1
  BigUnsigned,  // integer above 2^64-1
  BigNegative,  // integer below -2^63
  Fraction,     // written with a decimal point or an exponent
};

struct JsonError {
  enum class Kind : std::uint8_t { Syntax, ByteOrderMark, TooDeep, TooLarge };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // byte offset of the fault
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
  std::string message;     // full description, position included
  bool number_overflow = false;  // a number beyond the double range stopped the parser
};

struct JsonLimits {
  // Deepest allowed nesting; the outermost array or object is level 1.
  std::size_t max_depth = 127;
  // Numbers beyond the double range are kept as written (a fraction or a big integer) instead of refused, so
  // that a reader can skip them under keys it does not know.
  bool keep_huge_numbers = false;
};

class JsonDocument;
class JsonMember;

// A view of one value inside a JsonDocument; valid while the document lives.
class JsonValue {
public:
  JsonType type() const;
  bool is_null() const { return type() == JsonType::Null; }
  bool is_object() const { return type() == JsonType::Object; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_string() const { return type() == JsonType::String; }

  bool as_bool() const;                // Boolean only
  std::string_view as_string() const;  // String only (decoded, valid UTF-8)
  NumberForm number_form() const;      // Number only
  std::uint64_t as_u64() const;        // NumberForm::Unsigned only
  std::int64_t as_i64() const;         // NumberForm::Negative only
  double as_double() const;            // any number
  // The number as written (Fraction and Big forms), or its decimal text (Unsigned, Negative).
  std::string number_text() const;

  // Elements of an array or members of an object; 0 for other values.
  std::size_t size() const;

  class ItemIterator;
  class MemberIterator;
  struct Items {
    const JsonDocument* doc;
    std::uint32_t first;
    ItemIterator begin() const;
    ItemIterator end() const;
  };
  struct Members {
    const JsonDocument* doc;
    std::uint32_t first;
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  Items items() const;      // array elements in order (empty for non-arrays)
  Members members() const;  // object members in arrival order (empty for non-objects)

  // A short name of the value's type for messages: "null", "boolean", "integer", "number", "string", ...
  std::string_view type_name() const;

private:
  friend class JsonDocument;
  friend class JsonMember;
  JsonValue(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

class JsonMember {
public:
  std::string_view key() const;
  JsonValue value() const { return JsonValue(doc_, index_); }

private:
  friend class JsonValue::MemberIterator;
  JsonMember(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

class JsonValue::ItemIterator {
public:
  JsonValue operator*() const { return JsonValue(doc_, index_); }
  ItemIterator& operator++();
  bool operator==(const ItemIterator& o) const { return index_ == o.index_; }

private:
  friend struct JsonValue::Items;
  ItemIterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

class JsonValue::MemberIterator {
public:
  JsonMember operator*() const { return JsonMember(doc_, index_); }
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

private:
  friend struct JsonValue::Members;
  MemberIterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const JsonDocument* doc_;
  std::uint32_t index_;
};

// The parsed tree. Nodes live in one array and all texts in one buffer.
class JsonDocument {
public:
  JsonValue root() const { return JsonValue(this, 0); }

private:
  friend class JsonValue;
  friend class JsonMember;
  friend class JsonValue::ItemIterator;
  friend class JsonValue::MemberIterator;
  friend class TreeBuilder;

  static constexpr std::uint32_t kNone = 0;  // the root is never a sibling or a child

  struct Node {
    JsonType type = JsonType::Null;
    NumberForm form = NumberForm::Unsigned;
    bool boolean = false;
    std::uint32_t key_offset = 0, key_length = 0;    // member key, when inside an object
    std::uint32_t text_offset = 0, text_length = 0;  // string, or number as written for other forms
    std::uint32_t next = kNone;                      // next sibling
    std::uint32_t first_child = kNone;
    std::uint32_t last_child = kNone;
    std::uint32_t count = 0;
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
    } number{};
  };

  std::string_view text(std::uint32_t offset, std::uint32_t length) const {
    return std::string_view(texts_).substr(offset, length);
  }

  std::vector<Node> nodes_;
  std::string texts_;
};

// Parses one JSON text whole; anything but whitespace after the value is an error.
std::expected<JsonDocument, JsonError> parse_json(std::string_view text, JsonLimits limits = {});

}  // namespace tavimo::protocol
