#pragma once
// Full intra request (RFC 5104 4.3.1).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t seq = 0;  // command sequence number; a repeated number is the same request
  bool operator==(const FirEntry&) const = default;
};
struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const Fir&) const = default;
};

std::expected<Fir, std::string> parse_fir(std::span<const std::uint8_t> body);
void write_fir(const Fir& fir, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
