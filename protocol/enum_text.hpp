#pragma once
// Wire names and variant names of the protocol's closed enumerations, and their generic reading,
// writing and debug text. Each enumeration specialises EnumText with its names in declaration order.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_read.hpp"

namespace tavimo::protocol {

template <class E>
struct EnumText;

template <class E>
concept WireEnum = requires {
  EnumText<E>::wire;
  EnumText<E>::variant;
};

template <WireEnum E>
constexpr std::string_view wire_name(E e) {
  return EnumText<E>::wire[static_cast<std::size_t>(e)];
}

template <WireEnum E>
constexpr std::string_view variant_name(E e) {
  return EnumText<E>::variant[static_cast<std::size_t>(e)];
}

// The value whose wire name is exactly `text`.
template <WireEnum E>
constexpr std::optional<E> from_wire_name(std::string_view text) {
  const auto& wire = EnumText<E>::wire;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
ReadResult read_value(JsonValue v, E& out) {
  return read_enum(v, out, EnumText<E>::wire);
}

template <WireEnum E>
void append_debug(std::string& out, E e) {
  out += variant_name(e);
}

}  // namespace tavimo::protocol
