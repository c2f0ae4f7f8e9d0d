/*
 * Reads and writes full intra requests: two leading 32-bit words, then 8-byte entries of an SSRC,
 * a sequence byte and three bytes that are written as zero and ignored on reading.
 */
#include "rtc/rtcp/fir.hpp"

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<Fir, std::string> parse_fir(std::span<const std::uint8_t> b) {
  // Zero entries are accepted: 8 bytes pass, 16 give one entry, 12 are refused.
  if (b.size() < 8 || (b.size() - 8) % 8 != 0) return std::unexpected("rtcp: FIR of a wrong length");
  Fir fir;
  fir.sender_ssrc = rd32(b.data());
  for (std::size_t pos = 8; pos + 8 <= b.size(); pos += 8) fir.entries.push_back(FirEntry{rd32(b.data() + pos), b[pos + 4]});
  return fir;
}

void write_fir(const Fir& fir, std::vector<std::uint8_t>& o) {
  const auto at = begin_packet(o, 4, 206);
  put32(o, fir.sender_ssrc);
  put32(o, 0);  // media source: unused for FIR
  for (const auto& e : fir.entries) {
    put32(o, e.ssrc);
    put8(o, e.seq);
    put24(o, 0);
  }
  end_packet(o, at);
}

}  // namespace tavimo::rtc
