#pragma once
// The JSON writer: keys in the order given, exact escaping, invalid UTF-8 as U+FFFD, never fails.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::core {

// Appends `text` as a quoted JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx,
// everything else raw; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

// Appends a number in shortest round-trip form; non-finite values become null.
void append_json_number(std::string& out, double value, bool point_zero = false);

class JsonWriter {
public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonWriter& integer(I value) {
    prefix();
    out_ += std::to_string(value);
    return *this;
  }
  // A double in shortest form; `point_zero` gives whole values ".0".
  JsonWriter& number(double value, bool point_zero = false);
  // A 32-bit float widened to double (0.1f is written 0.10000000149011612).
  JsonWriter& number_f32(float value, bool point_zero = false) { return number(static_cast<double>(value), point_zero); }
  // A value that is already JSON text.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void prefix();
  std::string out_;
  // Per open container: whether a value was written; a pending key suppresses the comma.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

}  // namespace tavimo::core
