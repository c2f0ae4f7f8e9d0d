#pragma once
// Sender report (RFC 3550 6.4.1).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "rtc/rtcp/rr.hpp"

namespace tavimo::rtc {

struct SenderReport {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t ntp_time = 0;  // Q32.32 seconds since 1900
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

std::expected<SenderReport, std::string> parse_sender_report(std::uint8_t count, std::span<const std::uint8_t> body);
void write_sender_report(const SenderReport& sr, std::vector<std::uint8_t>& out);

// The middle 32 bits of an NTP time, as LSR carries them.
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return std::uint32_t(ntp >> 16); }

}  // namespace tavimo::rtc
