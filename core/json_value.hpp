#pragma once
// An owned JSON value for records that are built in one place and written in another (telemetry).
// Objects are ordered by key, so they are written with their keys in ascending byte order.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavimo::core {

class JsonValue {
public:
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Array = std::vector<JsonValue>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(float f) : v_(static_cast<double>(f)) {}  // widened; non-finite is written as null
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  JsonValue(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_object() const { return std::holds_alternative<std::shared_ptr<Object>>(v_); }
  bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(v_); }

  // Sets a member (the value becomes an object first when it is null).
  JsonValue& set(std::string_view key, JsonValue value);
  // Appends to an array (the value becomes an array first when it is null).
  JsonValue& push(JsonValue value);
  const JsonValue* find(std::string_view key) const;
  const Object* as_object() const;
  const Array* as_array() const;
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }

  // Compact JSON text.
  std::string dump() const;
  void append_to(std::string& out) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
  // Containers are shared on copy and copied before a write (copies are cheap, values stay independent).
  Object& object_for_write();
  Array& array_for_write();
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

}  // namespace tavimo::core
