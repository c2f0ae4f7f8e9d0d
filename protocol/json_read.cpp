/*
 * Turns JSON nodes into typed C++ values and builds the errors for those that do not fit. A reader
 * tests the JSON type before it takes the value, writes its output only on success, and otherwise
 * returns a ReadError with an empty path. The list and record templates then wrap that error with
 * at_index and at_key on the way out, so the path grows from the faulty value towards the root.
 * message() joins the pieces into one line.
 */
#include "protocol/json_read.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/utf8.hpp"

namespace tavimo::protocol {

namespace {

// Enumeration texts shown in errors are cut so that a long value cannot flood a log line.
constexpr std::size_t kShownTextBytes = 64;

// A number's text as errors show it, cut like enumeration texts.
std::string shown_number(const JsonValue& v) {
  std::string text = v.number_text();
  // Number text is plain ASCII, so a cut at any byte cannot split a character. The ellipsis comes
  // on top of the 64 bytes kept.
  if (text.size() > kShownTextBytes) {
    text.resize(kShownTextBytes);
    text += "…";
  }
  return text;
}

template <class U>
ReadResult read_unsigned(JsonValue v, U& out, std::string_view width) {
  if (v.type() != JsonType::Number) return std::unexpected(invalid_type(v, width));
  switch (v.number_form()) {
    case NumberForm::Unsigned:
      // The range is tested before the narrowing cast, which would otherwise wrap: as u16, 65536
      // would become 0. For u64 the test is never true.
      if (v.as_u64() > std::numeric_limits<U>::max()) {
        return std::unexpected(
            read_error(ReadErrorKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", v.as_u64(), width)));
      }
      out = static_cast<U>(v.as_u64());
      return {};
    case NumberForm::Negative:
    case NumberForm::BigNegative:
      return std::unexpected(read_error(ReadErrorKind::InvalidValue,
                                        fmt::format("invalid value: integer `{}`, expected {}", shown_number(v), width)));
    // An integer that fits no 64-bit form counts as a wrong type, whereas one that is negative or
    // merely too large for U is a wrong value.
    case NumberForm::BigUnsigned:
      return std::unexpected(read_error(
          ReadErrorKind::InvalidType, fmt::format("invalid type: integer `{}` beyond 64 bits, expected {}", shown_number(v), width)));
    // A number written with a point or exponent is refused even when it is whole: 1.0 and 1e3 both
    // end in the type error below.
    case NumberForm::Fraction: break;
  }
  return std::unexpected(invalid_type(v, width));
}

}  // namespace

std::string ReadError::message() const {
  std::string out;
  if (!context.empty()) {
    out += context;
    out += ": ";
  }
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += detail;
  return out;
}

ReadError read_error(ReadErrorKind kind, std::string detail) {
  ReadError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

ReadError invalid_type(JsonValue found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case JsonType::Number: what = fmt::format("{} `{}`", found.type_name(), shown_number(found)); break;
    case JsonType::Boolean: what = fmt::format("boolean `{}`", found.as_bool()); break;
    default: what = found.type_name(); break;
  }
  return read_error(ReadErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", what, expected));
}

// The key stands in the detail only. read_record adds no path step for it, so the path ends at the
// record that lacks the field.
ReadError missing_field(std::string_view key) {
  return read_error(ReadErrorKind::MissingField, fmt::format("missing field `{}`", key));
}

ReadError duplicate_field(std::string_view key) {
  return read_error(ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key));
}

std::string one_of(std::span<const std::string_view> accepted) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += accepted[i];
    out += '`';
  }
  return out;
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string_view shown = core::utf8_prefix(text, kShownTextBytes);
  return read_error(ReadErrorKind::UnknownVariant,
                    fmt::format("unknown variant `{}{}`, expected {}", shown, shown.size() < text.size() ? "…" : "",
                                one_of(accepted)));
}

ReadError at_key(ReadError error, std::string_view key) {
  std::string path(key);
  if (!error.path.empty()) {
    // No dot goes before an index: "session" becomes "[2].session" in at_index and then
    // "members[2].session" here.
    if (error.path.front() != '[') path += '.';
    path += error.path;
  }
  error.path = std::move(path);
  return error;
}

ReadError at_index(ReadError error, std::size_t index) {
  std::string path = fmt::format("[{}]", index);
  if (!error.path.empty()) {
    if (error.path.front() != '[') path += '.';
    path += error.path;
  }
  error.path = std::move(path);
  return error;
}

ReadResult read_value(JsonValue v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
ReadResult read_value(JsonValue v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
ReadResult read_value(JsonValue v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

ReadResult read_value(JsonValue v, bool& out) {
  if (v.type() != JsonType::Boolean) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

ReadResult read_value(JsonValue v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out.assign(v.as_string());
  return {};
}

}  // namespace tavimo::protocol
