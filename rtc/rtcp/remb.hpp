#pragma once
// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb), an application-layer feedback.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate_bps = 0;  // exponent and mantissa as written; the mantissa keeps 18 bits
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

// Nothing when the application feedback is not REMB; an error when it is REMB but malformed.
std::expected<std::optional<Remb>, std::string> parse_remb(std::span<const std::uint8_t> body);
void write_remb(const Remb& remb, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
