#pragma once
// The server's number for a connected member; a stream is named by its publisher's SessionId.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace tavimo::protocol {

struct SessionId {
  std::uint64_t value = 0;

  constexpr std::uint64_t get() const { return value; }
  friend constexpr auto operator<=>(const SessionId&, const SessionId&) = default;
};

// "SessionId(7)"
inline void append_debug(std::string& out, SessionId id) {
  out += "SessionId(";
  out += std::to_string(id.value);
  out += ')';
}

}  // namespace tavimo::protocol

template <>
struct std::hash<tavimo::protocol::SessionId> {
  std::size_t operator()(tavimo::protocol::SessionId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
