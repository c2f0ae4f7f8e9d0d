#pragma once
// Records described once. BOOST_DESCRIBE_STRUCT next to a struct lists its members, which are its keys in
// written order; a WireRecord<T> specialisation names the record and says what a key needs beyond its name.
// The strict reader, the writer and the debug text of every described record come from these two, as do the
// reading and writing of the tagged unions of messages (WireUnion).
#include <array>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_writer.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/enum_text.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/session_id.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

// What a key needs beyond its name. Optional members are never required; the others are, unless defaulted.
using KeyRules = std::uint8_t;
inline constexpr KeyRules kRequired = 0;
inline constexpr KeyRules kDefaulted = 1 << 0;                  // may be absent when read
inline constexpr KeyRules kOmitDefault = (1 << 1) | kDefaulted;  // left out when written while at its default
inline constexpr KeyRules kNullWhenAbsent = 1 << 2;             // an absent optional is written as null
inline constexpr KeyRules kSecret = 1 << 3;                     // "***" in debug texts
inline constexpr KeyRules kFlatten = 1 << 4;                    // a record whose keys stand in the enclosing one
inline constexpr KeyRules kOfferSdp = 1 << 5;                   // shown by kind and length in debug texts
inline constexpr KeyRules kAnswerSdp = 1 << 6;

struct KeyRule {
  std::string_view member;
  KeyRules rules = kRequired;
  std::string_view key{};  // the wire key when it is spelled differently from the member
};

// Specialised next to each described record:
//   static constexpr std::string_view name;           the debug text's name ("Layer")
//   static constexpr KeyRules defaults;               optional: the rules of unlisted keys (else kRequired)
//   static constexpr std::array<KeyRule, N> keys;     optional: the keys that differ from the defaults
//   static T blank();                                 optional: for records without a default constructor
template <class T>
struct WireRecord;

// The annotation of one record in one line, next to its description: the debug name, then the keys that
// differ from the defaults; the second form first gives the rules of unlisted keys.
//   TAVIMO_WIRE_RECORD(Member, "Member", {"guest", kDefaulted}, {"supervisor", kDefaulted});
//   TAVIMO_WIRE_RECORD_DEFAULTS(ColorSpec, "ColorSpec", kDefaulted);
// A record that needs more (a blank value) specialises WireRecord itself.
#define TAVIMO_WIRE_RECORD(T, text, ...)                                           \
  template <>                                                                       \
  struct WireRecord<T> {                                                            \
    static constexpr std::string_view name = text;                                  \
    __VA_OPT__(static constexpr auto keys = std::to_array<KeyRule>({__VA_ARGS__});) \
  }
#define TAVIMO_WIRE_RECORD_DEFAULTS(T, text, rules, ...)                           \
  template <>                                                                       \
  struct WireRecord<T> {                                                            \
    static constexpr std::string_view name = text;                                  \
    static constexpr KeyRules defaults = rules;                                     \
    __VA_OPT__(static constexpr auto keys = std::to_array<KeyRule>({__VA_ARGS__});) \
  }

template <class T>
concept Described = requires { WireRecord<T>::name; } && boost::describe::has_describe_members<T>::value;

namespace describe_detail {

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T, class D>
using member_t = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
constexpr KeyRules default_rules() {
  if constexpr (requires { WireRecord<T>::defaults; }) {
    return WireRecord<T>::defaults;
  } else {
    return kRequired;
  }
}

inline constexpr std::size_t kNoRule = ~std::size_t{0};

template <class T>
constexpr std::size_t rule_index(std::string_view member) {
  if constexpr (requires { WireRecord<T>::keys; }) {
    for (std::size_t i = 0; i < WireRecord<T>::keys.size(); ++i) {
      if (WireRecord<T>::keys[i].member == member) return i;
    }
  }
  return kNoRule;
}

template <class T>
constexpr KeyRules rules_of(std::string_view member) {
  if constexpr (requires { WireRecord<T>::keys; }) {
    std::size_t i = rule_index<T>(member);
    if (i != kNoRule) return WireRecord<T>::keys[i].rules;
  }
  return default_rules<T>();
}

template <class T>
constexpr std::string_view key_of(std::string_view member) {
  if constexpr (requires { WireRecord<T>::keys; }) {
    std::size_t i = rule_index<T>(member);
    if (i != kNoRule && !WireRecord<T>::keys[i].key.empty()) return WireRecord<T>::keys[i].key;
  }
  return member;
}

template <class T, class D>
constexpr bool flattened() {
  return (rules_of<T>(D::name) & kFlatten) != 0;
}

template <class T>
constexpr bool rules_name_members() {
  if constexpr (requires { WireRecord<T>::keys; }) {
    for (const KeyRule& rule : WireRecord<T>::keys) {
      bool found = false;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) { found = found || rule.member == decltype(d)::name; });
      if (!found) return false;
    }
  }
  return true;
}

template <class T>
constexpr std::size_t key_count() {
  std::size_t n = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    using D = decltype(d);
    if constexpr (flattened<T, D>()) {
      n += key_count<member_t<T, D>>();
    } else {
      ++n;
    }
  });
  return n;
}

}  // namespace describe_detail

template <class T>
T blank_value() {
  if constexpr (requires { WireRecord<T>::blank(); }) {
    return WireRecord<T>::blank();
  } else {
    return T{};
  }
}

// ---- writing ----

inline void write_value(core::JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(core::JsonWriter& w, std::uint64_t v) { w.integer(v); }
inline void write_value(core::JsonWriter& w, std::uint32_t v) { w.integer(v); }
inline void write_value(core::JsonWriter& w, std::uint16_t v) { w.integer(v); }
inline void write_value(core::JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_value(core::JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(core::JsonWriter& w, SessionId v) { w.integer(v.value); }
inline void write_value(core::JsonWriter& w, const RoomId& v) { w.string(v.str()); }

template <WireEnum E>
void write_value(core::JsonWriter& w, E v) {
  w.string(wire_name(v));
}

template <class T>
void write_value(core::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write_value(core::JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_value(w, item);
  w.end_array();
}

// The record's keys into the object being written, in description order.
template <Described T>
void write_json_fields(core::JsonWriter& w, const T& record) {
  using namespace describe_detail;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    using D = decltype(d);
    using M = member_t<T, D>;
    constexpr KeyRules rules = rules_of<T>(D::name);
    constexpr std::string_view key = key_of<T>(D::name);
    const M& value = record.*D::pointer;
    if constexpr ((rules & kFlatten) != 0) {
      write_json_fields(w, value);
    } else if constexpr (is_optional<M>) {
      if (value) {
        w.key(key);
        write_value(w, *value);
      } else if constexpr ((rules & kNullWhenAbsent) != 0) {
        w.key(key).null();
      }
    } else {
      if constexpr ((rules & kOmitDefault) == kOmitDefault) {
        if (value == M{}) return;
      }
      w.key(key);
      write_value(w, value);
    }
  });
}

template <Described T>
void write_json(core::JsonWriter& w, const T& record) {
  w.begin_object();
  write_json_fields(w, record);
  w.end_object();
}

template <Described T>
void write_value(core::JsonWriter& w, const T& record) {
  write_json(w, record);
}

// ---- reading ----

ReadResult read_value(JsonValue v, SessionId& out);
ReadResult read_value(JsonValue v, RoomId& out);  // a valid room id

namespace describe_detail {

template <class T>
using FieldReader = ReadResult (*)(T&, JsonValue);

template <class T>
struct RecordCodec;

template <class T, class D>
ReadResult read_member(T& out, JsonValue v) {
  return read_value(v, out.*D::pointer);
}

template <class T, class D, std::size_t J>
ReadResult read_flat_member(T& out, JsonValue v) {
  return RecordCodec<member_t<T, D>>::readers[J](out.*D::pointer, v);
}

// "a Layer object", "an IceServer object"
template <class T>
struct ObjectText {
  static constexpr std::string_view name = WireRecord<T>::name;
  static constexpr bool vowel = std::string_view("AEIOU").find(name.front()) != std::string_view::npos;
  static constexpr std::string_view article = vowel ? "an " : "a ";
  static constexpr std::string_view tail = " object";
  static constexpr auto chars = [] {
    std::array<char, article.size() + name.size() + tail.size()> out{};
    std::size_t n = 0;
    for (char c : article) out[n++] = c;
    for (char c : name) out[n++] = c;
    for (char c : tail) out[n++] = c;
    return out;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};

// The keys of a record with its flattened records' keys in place, which of them are required, and a reader of
// each key's value.
template <class T>
struct RecordCodec {
  static_assert(rules_name_members<T>(), "a key rule names no member of the record");
  static constexpr std::size_t size = key_count<T>();
  static_assert(size <= 32, "a record reads at most 32 keys");

  static constexpr std::array<std::string_view, size> keys = [] {
    std::array<std::string_view, size> out{};
    std::size_t n = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      if constexpr (flattened<T, D>()) {
        for (std::string_view key : RecordCodec<member_t<T, D>>::keys) out[n++] = key;
      } else {
        out[n++] = key_of<T>(D::name);
      }
    });
    return out;
  }();

  static constexpr std::uint32_t required = [] {
    std::uint32_t out = 0;
    std::size_t n = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      using M = member_t<T, D>;
      if constexpr (flattened<T, D>()) {
        out |= RecordCodec<M>::required << n;
        n += RecordCodec<M>::size;
      } else {
        if (!is_optional<M> && (rules_of<T>(D::name) & kDefaulted) == 0) out |= field_bit(n);
        ++n;
      }
    });
    return out;
  }();

  static constexpr std::array<FieldReader<T>, size> readers = [] {
    std::array<FieldReader<T>, size> out{};
    std::size_t n = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      if constexpr (flattened<T, D>()) {
        constexpr std::size_t inner = RecordCodec<member_t<T, D>>::size;
        [&]<std::size_t... J>(std::index_sequence<J...>) {
          ((out[n + J] = &read_flat_member<T, D, J>), ...);
        }(std::make_index_sequence<inner>{});
        n += inner;
      } else {
        out[n++] = &read_member<T, D>;
      }
    });
    return out;
  }();
};

}  // namespace describe_detail

// The keys of `v` into `out`: unknown keys skipped, a key twice refused, required keys checked in key order.
template <Described T>
ReadResult read_fields(JsonValue v, T& out) {
  using Codec = describe_detail::RecordCodec<T>;
  return read_record(v, describe_detail::ObjectText<T>::text, Codec::keys, Codec::required,
                     [&](std::size_t i, JsonValue x) -> ReadResult { return Codec::readers[i](out, x); });
}

template <Described T>
ReadResult read_value(JsonValue v, T& out) {
  return read_fields(v, out);
}

// ---- debug texts ----

// `Name { key: value, ... }` in description order; secrets as "***", SDP bodies by kind and length.
template <Described T>
void append_debug(std::string& out, const T& record) {
  using namespace describe_detail;
  DebugRecord text(out, WireRecord<T>::name);
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    using D = decltype(d);
    using M = member_t<T, D>;
    constexpr KeyRules rules = rules_of<T>(D::name);
    const M& value = record.*D::pointer;
    if constexpr ((rules & kSecret) != 0) {
      if constexpr (is_optional<M>) {
        text.raw(D::name, masked(value));
      } else {
        text.raw(D::name, "***");
      }
    } else if constexpr ((rules & kOfferSdp) != 0) {
      text.raw(D::name, sdp_summary("offer", value));
    } else if constexpr ((rules & kAnswerSdp) != 0) {
      text.raw(D::name, sdp_summary("answer", value));
    } else {
      text.field(D::name, value);
    }
  });
}

// ---- tagged unions ----

// Specialised for a message type U with a `kind` variant of described records:
//   static constexpr std::array<std::string_view, N> tags;   the "type" of each kind, in variant order
//   static constexpr std::string_view what;                  "server message"
template <class U>
struct WireUnion;

namespace describe_detail {

template <class U>
using Kind = decltype(std::declval<U&>().kind);

template <class U, std::size_t I>
std::expected<U, ReadError> read_kind(JsonValue body) {
  using K = std::variant_alternative_t<I, Kind<U>>;
  K kind = blank_value<K>();
  if (auto r = read_fields(body, kind); !r) return std::unexpected(std::move(r.error()));
  return U{Kind<U>(std::in_place_index<I>, std::move(kind))};
}

template <class U>
using KindReader = std::expected<U, ReadError> (*)(JsonValue);

template <class U>
inline constexpr auto kind_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<KindReader<U>, sizeof...(I)>{&read_kind<U, I>...};
}(std::make_index_sequence<std::variant_size_v<Kind<U>>>{});

std::expected<JsonDocument, ReadError> parse_message_object(std::string_view text, std::string_view what);

// The index of the kind named by the object's "type".
std::expected<std::size_t, ReadError> find_tag(JsonValue root, std::span<const std::string_view> tags);

}  // namespace describe_detail

template <class U>
std::string_view tag_of(const U& message) {
  return WireUnion<U>::tags[message.kind.index()];
}

// Reads the text of one websocket text message whole, or reports the first fault.
template <class U>
std::expected<U, ReadError> read_tagged(std::string_view text) {
  using namespace describe_detail;
  static_assert(WireUnion<U>::tags.size() == std::variant_size_v<Kind<U>>);
  auto doc = parse_message_object(text, WireUnion<U>::what);
  if (!doc) return std::unexpected(std::move(doc.error()));
  JsonValue root = doc->root();
  auto index = find_tag(root, WireUnion<U>::tags);
  if (!index) return std::unexpected(std::move(index.error()));
  auto message = kind_readers<U>[*index](root);
  if (!message) message.error().context = std::string(WireUnion<U>::tags[*index]);
  return message;
}

// One compact JSON object, "type" first.
template <class U>
void write_tagged(core::JsonWriter& w, const U& message) {
  w.begin_object().key("type").string(tag_of(message));
  std::visit([&](const auto& kind) { write_json_fields(w, kind); }, message.kind);
  w.end_object();
}

template <class U>
std::string tagged_json(const U& message) {
  core::JsonWriter w;
  write_tagged(w, message);
  return w.take();
}

template <class U>
void append_tagged_debug(std::string& out, const U& message) {
  std::visit([&](const auto& kind) { append_debug(out, kind); }, message.kind);
}

}  // namespace tavimo::protocol
