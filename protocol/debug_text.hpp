#pragma once
// One-line debug texts of the protocol types for log lines: `Name { field: value, ... }`, lists in
// brackets, optional values as `None` or `Some(value)`, texts quoted and escaped, enumerations by
// variant name. Every protocol type has an append_debug overload next to its declaration.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::protocol {

void append_debug(std::string& out, std::uint64_t v);
void append_debug(std::string& out, std::uint32_t v);
void append_debug(std::string& out, std::uint16_t v);
template <std::same_as<bool> B>
void append_debug(std::string& out, B v) {
  out += v ? "true" : "false";
}
void append_debug(std::string& out, std::string_view text);  // quoted and escaped
inline void append_debug(std::string& out, const std::string& text) { append_debug(out, std::string_view(text)); }

template <class T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out += ')';
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug(out, list[i]);
  }
  out += ']';
}

// Writes `Name { a: 1, b: 2 }`; a record without fields is its name alone.
class DebugRecord {
public:
  DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  ~DebugRecord() {
    if (any_) out_ += " }";
  }
  DebugRecord(const DebugRecord&) = delete;
  DebugRecord& operator=(const DebugRecord&) = delete;

  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    key(name);
    append_debug(out_, value);
    return *this;
  }
  // A field whose value is written as given (masked secrets, summaries).
  DebugRecord& raw(std::string_view name, std::string_view shown) {
    key(name);
    out_ += shown;
    return *this;
  }

private:
  void key(std::string_view name) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool any_ = false;
};

// "Some(***)" for a secret text that is present, "None" otherwise.
std::string_view masked(const std::optional<std::string>& secret);
// "<offer, 1234 bytes>" in place of an SDP body.
std::string sdp_summary(std::string_view sdp_kind, std::string_view sdp);

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace tavimo::protocol
