#pragma once
// Plain unsigned decimal fields of SDP and candidate lines: digits only, within the type's range.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tavimo::rtc {

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace tavimo::rtc
