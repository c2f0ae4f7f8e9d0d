#pragma once
// Generic NACK (RFC 4585 6.2.1): lost sequence numbers of one media source.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // in the order written: each PID, then its BLP bits
  bool operator==(const Nack&) const = default;
};

std::expected<Nack, std::string> parse_nack(std::span<const std::uint8_t> body);
// `lost` is written as PID/BLP pairs, each PID followed by the next 16 numbers it covers.
void write_nack(const Nack& nack, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
