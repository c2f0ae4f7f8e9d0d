/*
 * Declares the value type for a picture loss indication and the functions that convert it from and
 * to wire bytes.
 */
#pragma once
// Picture loss indication (RFC 4585 6.3.1).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

std::expected<Pli, std::string> parse_pli(std::span<const std::uint8_t> body);
void write_pli(const Pli& pli, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
