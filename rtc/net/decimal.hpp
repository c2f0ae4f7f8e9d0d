#pragma once
// Fields of SDP and candidate lines: blanks around them, plain unsigned decimal numbers.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tavimo::rtc {

// Without spaces and tabs at both ends and a trailing carriage return.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Digits only, within the type's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace tavimo::rtc
