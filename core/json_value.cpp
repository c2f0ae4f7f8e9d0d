/*
 * Builds, reads, compares and prints a JSON tree whose arrays and objects sit behind shared
 * pointers. Writes go through object_for_write or array_for_write, which give the value a
 * container of its own before set or push changes it; find, as_object and as_array copy nothing.
 * dump starts an empty string, and append_to walks the tree recursively, adding to that one
 * string.
 */
#include "core/json_value.hpp"

#include "core/json_writer.hpp"

namespace tavimo::core {

// Any value that isn't an object, null or not, is dropped for an empty one. A shared object is
// cloned one level deep: nested containers stay shared until they are written themselves.
JsonValue::Object& JsonValue::object_for_write() {
  auto* p = std::get_if<std::shared_ptr<Object>>(&v_);
  if (!p) {
    v_ = std::make_shared<Object>();
    p = std::get_if<std::shared_ptr<Object>>(&v_);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<Object>(**p);
  }
  return **p;
}

JsonValue::Array& JsonValue::array_for_write() {
  auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  if (!p) {
    v_ = std::make_shared<Array>();
    p = std::get_if<std::shared_ptr<Array>>(&v_);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<Array>(**p);
  }
  return **p;
}

// On an object v, v.set("a", v) makes no cycle: the parameter raises use_count to 2, so the write
// clones the map and the old one becomes the member.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  auto& obj = object_for_write();
  auto it = obj.find(key);
  if (it != obj.end()) {
    it->second = std::move(value);
    return it->second;
  }
  return obj.emplace(std::string(key), std::move(value)).first->second;
}

// The reference lasts only until the next push, which may move the elements.
JsonValue& JsonValue::push(JsonValue value) {
  auto& arr = array_for_write();
  arr.push_back(std::move(value));
  return arr.back();
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

const JsonValue::Object* JsonValue::as_object() const {
  auto* p = std::get_if<std::shared_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}

const JsonValue::Array* JsonValue::as_array() const {
  auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}

void JsonValue::append_to(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const { append_json_number(out, d); }
    void operator()(const std::string& s) const { append_json_string(out, s); }
    void operator()(const std::shared_ptr<Array>& a) const {
      out.push_back('[');
      bool first = true;
      for (const auto& v : *a) {
        if (!first) out.push_back(',');
        first = false;
        v.append_to(out);
      }
      out.push_back(']');
    }
    void operator()(const std::shared_ptr<Object>& o) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : *o) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        v.append_to(out);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v_);
}

std::string JsonValue::dump() const {
  std::string out;
  append_to(out);
  return out;
}

// The stored types must match first, so JsonValue(1) and JsonValue(1u) differ. Containers are then
// compared by content, where comparing v_ would compare their pointers.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* x = a.as_object()) return *x == *b.as_object();
  if (auto* x = a.as_array()) return *x == *b.as_array();
  return a.v_ == b.v_;
}

}  // namespace tavimo::core
