/*
 * Escapes strings and numbers into JSON text and, in JsonWriter, joins them into a document. Keys
 * and values pass through prefix, which decides on the comma from a stack with one flag per open
 * container. The caller keeps the order right, with a key before each object member and a matching
 * end call per begin, since neither is checked.
 */
#include "core/json_writer.hpp"

#include <cmath>

#include "core/float_text.hpp"
#include "core/utf8.hpp"

namespace tavimo::core {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A run of printable ASCII that needs no escape goes out in one piece.
    std::size_t plain = pos;
    while (plain < text.size()) {
      const auto p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > pos) {
      out.append(text.substr(pos, plain - pos));
      pos = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      auto d = decode_utf8(text, pos);
      if (d) {
        out.append(text.substr(pos, d->length));
        pos += d->length;
      } else {
        // The three bytes are U+FFFD in UTF-8. The skip that follows has to be at least one byte,
        // or the loop would not move on.
        out.append("\xEF\xBF\xBD");
        pos += ill_formed_length(text, pos);
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_number(std::string& out, double value, bool point_zero) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  out.append(float_text(value, FloatForm{.point_zero = point_zero}));
}

// For {"a":1,"b":2}, key a finds the flag false and sets it, 1 clears after_key_ and adds nothing,
// and key b finds the flag true and writes the comma. At the top level the stack is empty, so
// values there get no separator.
void JsonWriter::prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Runs before the push, so that the comma and the mark go to the enclosing container, not the
  // new one.
  prefix();
  out_.push_back('{');
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // The parent was marked at the begin call, so closing only drops this level's flag.
  if (!has_value_.empty()) has_value_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  prefix();
  out_.push_back('[');
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (!has_value_.empty()) has_value_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  prefix();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  prefix();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  prefix();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  prefix();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::number(double value, bool point_zero) {
  prefix();
  append_json_number(out_, value, point_zero);
  return *this;
}

// The text goes in unchecked, so it must be one complete value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  prefix();
  out_.append(json);
  return *this;
}

}  // namespace tavimo::core
