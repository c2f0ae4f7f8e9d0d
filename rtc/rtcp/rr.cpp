/*
 * Reads and writes receiver reports and the 24-byte report blocks that sender reports carry too.
 * The report functions handle the sender's SSRC themselves and pass the rest to the block
 * functions. The number of blocks is not in the body but in the packet header, so the reader needs
 * it as an argument.
 */
#include "rtc/rtcp/rr.hpp"

#include <algorithm>

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<std::vector<ReportBlock>, std::string> parse_report_blocks(std::uint8_t count, std::span<const std::uint8_t> b) {
  // Bytes after the counted blocks are accepted and ignored.
  if (b.size() < std::size_t(count) * 24) return std::unexpected("rtcp: report blocks past the end");
  std::vector<ReportBlock> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = b.data() + i * 24;
    ReportBlock r;
    r.ssrc = rd32(p);
    r.fraction_lost = p[4];
    const std::uint32_t lost = rd24(p + 5);
    // Extends the sign of the 24-bit field: 0xffffff becomes -1.
    r.cumulative_lost = (lost & 0x800000) ? std::int32_t(lost | 0xff000000u) : std::int32_t(lost);
    r.highest_seq = rd32(p + 8);
    r.jitter = rd32(p + 12);
    r.last_sr = rd32(p + 16);
    r.delay_since_sr = rd32(p + 20);
    out.push_back(r);
  }
  return out;
}

void write_report_block(const ReportBlock& r, std::vector<std::uint8_t>& o) {
  put32(o, r.ssrc);
  put8(o, r.fraction_lost);
  // Clamping has to come before the mask: 0x800000, one above the maximum, would otherwise read
  // back as the most negative value.
  const std::int32_t lost = std::clamp(r.cumulative_lost, -0x800000, 0x7fffff);
  put24(o, std::uint32_t(lost) & 0xffffff);
  put32(o, r.highest_seq);
  put32(o, r.jitter);
  put32(o, r.last_sr);
  put32(o, r.delay_since_sr);
}

std::expected<ReceiverReport, std::string> parse_receiver_report(std::uint8_t count, std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::unexpected("rtcp: receiver report too short");
  ReceiverReport rr;
  rr.sender_ssrc = rd32(b.data());
  auto blocks = parse_report_blocks(count, b.subspan(4));
  if (!blocks) return std::unexpected(blocks.error());
  rr.reports = std::move(*blocks);
  return rr;
}

void write_receiver_report(const ReceiverReport& rr, std::vector<std::uint8_t>& o) {
  // The header's count has five bits, so reports after the 31st are dropped.
  const std::size_t n = std::min<std::size_t>(rr.reports.size(), 31);
  const auto at = begin_packet(o, std::uint8_t(n), 201);
  put32(o, rr.sender_ssrc);
  for (std::size_t i = 0; i < n; ++i) write_report_block(rr.reports[i], o);
  end_packet(o, at);
}

}  // namespace tavimo::rtc
