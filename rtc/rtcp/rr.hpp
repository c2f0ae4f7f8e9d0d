#pragma once
// Receiver report (RFC 3550 6.4.2) and the report block that SR and RR share.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;           // the source this block reports on
  std::uint8_t fraction_lost = 0;   // since the previous report, /256
  std::int32_t cumulative_lost = 0; // 24-bit signed
  std::uint32_t highest_seq = 0;    // extended highest sequence number received
  std::uint32_t jitter = 0;         // RTP clock units
  std::uint32_t last_sr = 0;        // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_sr = 0; // 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> reports;  // at most 31
  bool operator==(const ReceiverReport&) const = default;
};

std::expected<ReceiverReport, std::string> parse_receiver_report(std::uint8_t count, std::span<const std::uint8_t> body);
void write_receiver_report(const ReceiverReport& rr, std::vector<std::uint8_t>& out);

// Report blocks at the start of `body`; used by SR too.
std::expected<std::vector<ReportBlock>, std::string> parse_report_blocks(std::uint8_t count, std::span<const std::uint8_t> body);
void write_report_block(const ReportBlock& b, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
