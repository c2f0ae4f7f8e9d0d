#pragma once
// Strict reading of typed values and records from a JsonValue: exact keys, unknown keys skipped with
// their values, a known key twice refused, required fields checked in declaration order, integers only
// in plain integer form and within their width. Errors name the path of the faulty value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_tree.hpp"

namespace tavimo::protocol {

enum class ReadErrorKind : std::uint8_t {
  Syntax,          // not well-formed JSON (or a byte order mark, or too large)
  TooDeep,         // nesting beyond the limit
  NotObject,       // the message is not a JSON object
  MissingTag,      // no "type"
  DuplicateTag,    // "type" twice
  UnknownTag,      // "type" names no kind, or is no string
  InvalidType,     // a value of the wrong JSON type or number form
  InvalidValue,    // an integer out of range
  UnknownVariant,  // a text that is no wire name of the enumeration
  MissingField,
  DuplicateField,
  InvalidRoomId,
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::InvalidType;
  std::string path;     // "members[2].session"; empty at the top level
  std::string detail;   // what is wrong
  std::string context;  // what was being read ("joined"); may be empty

  // One line: context, path and detail.
  std::string message() const;
};

using ReadResult = std::expected<void, ReadError>;

ReadError read_error(ReadErrorKind kind, std::string detail);
// "invalid type: string, expected u64"; numbers are shown with their text, strings never (they may be secret).
ReadError invalid_type(JsonValue found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted);
// "one of `a`, `b`"
std::string one_of(std::span<const std::string_view> accepted);

// Prefixes the error's path with a key or an array index.
ReadError at_key(ReadError error, std::string_view key);
ReadError at_index(ReadError error, std::size_t index);

ReadResult read_value(JsonValue v, std::uint64_t& out);
ReadResult read_value(JsonValue v, std::uint32_t& out);
ReadResult read_value(JsonValue v, std::uint16_t& out);
ReadResult read_value(JsonValue v, bool& out);
ReadResult read_value(JsonValue v, std::string& out);

// Optional values: null is none.
template <class T>
ReadResult read_value(JsonValue v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_value(v, value); !r) return r;
  out = std::move(value);
  return {};
}

// Lists: a JSON array, elements in order; the first failing element fails the list.
template <class T>
ReadResult read_value(JsonValue v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "an array"));
  out.clear();
  out.reserve(v.size());
  std::size_t index = 0;
  for (JsonValue item : v.items()) {
    T& slot = out.emplace_back();
    if (auto r = read_value(item, slot); !r) return std::unexpected(at_index(std::move(r.error()), index));
    ++index;
  }
  return {};
}

// An enumeration from its wire names; `E` has the consecutive values 0..N-1.
template <class E, std::size_t N>
ReadResult read_enum(JsonValue v, E& out, const std::array<std::string_view, N>& wire) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, one_of(wire)));
  std::string_view text = v.as_string();
  for (std::size_t i = 0; i < N; ++i) {
    if (wire[i] == text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(unknown_variant(text, wire));
}

constexpr std::uint32_t field_bit(std::size_t index) { return std::uint32_t{1} << index; }

// Reads the members of a JSON object against `keys` (at most 32). `on_field(index, value)` reads the value
// of keys[index]; a key met twice, a failing field or, after the last member, the first missing field whose
// bit is set in `required` fails the record. `record` names the expected object in type errors.
template <std::size_t N, class OnField>
ReadResult read_record(JsonValue v, std::string_view record, const std::array<std::string_view, N>& keys,
                       std::uint32_t required, OnField&& on_field) {
  static_assert(N <= 32);
  if (!v.is_object()) return std::unexpected(invalid_type(v, record));
  std::uint32_t seen = 0;
  for (JsonMember m : v.members()) {
    std::string_view key = m.key();
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i].size() != key.size() || keys[i] != key) continue;
      if (seen & field_bit(i)) return std::unexpected(duplicate_field(key));
      seen |= field_bit(i);
      if (ReadResult r = on_field(i, m.value()); !r) return std::unexpected(at_key(std::move(r.error()), key));
      break;
    }
  }
  if (std::uint32_t missing = required & ~seen) {
    for (std::size_t i = 0; i < N; ++i) {
      if (missing & field_bit(i)) return std::unexpected(missing_field(keys[i]));
    }
  }
  return {};
}

}  // namespace tavimo::protocol
