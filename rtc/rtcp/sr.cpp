/*
 * Reads and writes sender reports: 24 fixed bytes with the sender's SSRC, clock times and
 * counters, then report blocks handled by the code shared with receiver reports.
 */
#include "rtc/rtcp/sr.hpp"

#include <algorithm>

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<SenderReport, std::string> parse_sender_report(std::uint8_t count, std::span<const std::uint8_t> b) {
  if (b.size() < 24) return std::unexpected("rtcp: sender report too short");
  SenderReport sr;
  const std::uint8_t* p = b.data();
  sr.sender_ssrc = rd32(p);
  // Whole seconds form the high half and the fraction the low one, so the words 1 and 0x80000000
  // mean 1.5 seconds.
  sr.ntp_time = std::uint64_t(rd32(p + 4)) << 32 | rd32(p + 8);
  sr.rtp_time = rd32(p + 12);
  sr.packet_count = rd32(p + 16);
  sr.octet_count = rd32(p + 20);
  auto blocks = parse_report_blocks(count, b.subspan(24));
  if (!blocks) return std::unexpected(blocks.error());
  sr.reports = std::move(*blocks);
  return sr;
}

void write_sender_report(const SenderReport& sr, std::vector<std::uint8_t>& o) {
  // This number goes into the five-bit header count and must equal the blocks written below.
  const std::size_t n = std::min<std::size_t>(sr.reports.size(), 31);
  const auto at = begin_packet(o, std::uint8_t(n), 200);
  put32(o, sr.sender_ssrc);
  put32(o, std::uint32_t(sr.ntp_time >> 32));
  put32(o, std::uint32_t(sr.ntp_time));
  put32(o, sr.rtp_time);
  put32(o, sr.packet_count);
  put32(o, sr.octet_count);
  for (std::size_t i = 0; i < n; ++i) write_report_block(sr.reports[i], o);
  end_packet(o, at);
}

}  // namespace tavimo::rtc
