/*
 * Converts bandwidth estimates between a 64-bit bit rate and the wire's 6-bit exponent and 18-bit
 * mantissa, with the list of SSRCs that follows.
 */
#include "rtc/rtcp/remb.hpp"

#include <algorithm>

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<std::optional<Remb>, std::string> parse_remb(std::span<const std::uint8_t> b) {
  // The name is checked before the full length, so only a body that carries it can fail as too
  // short.
  if (b.size() < 12 || b[8] != 'R' || b[9] != 'E' || b[10] != 'M' || b[11] != 'B') return std::optional<Remb>{};
  if (b.size() < 16) return std::unexpected("rtcp: REMB too short");
  Remb r;
  r.sender_ssrc = rd32(b.data());
  const std::size_t n = b[12];
  const std::uint32_t exp = b[13] >> 2;
  const std::uint64_t mantissa = std::uint64_t(b[13] & 3) << 16 | rd16(b.data() + 14);
  // 18-bit mantissa shifted by up to 63: saturate instead of overflowing.
  r.bitrate_bps = exp > 46 ? (mantissa ? UINT64_MAX : 0) : mantissa << exp;
  if (b.size() < 16 + 4 * n) return std::unexpected("rtcp: REMB SSRC list past the end");
  for (std::size_t i = 0; i < n; ++i) r.ssrcs.push_back(rd32(b.data() + 16 + 4 * i));
  return std::optional<Remb>{std::move(r)};
}

void write_remb(const Remb& r, std::vector<std::uint8_t>& o) {
  const auto at = begin_packet(o, 15, 206);
  put32(o, r.sender_ssrc);
  put32(o, 0);
  o.insert(o.end(), {'R', 'E', 'M', 'B'});
  // The SSRC count is a single byte, so entries after the 255th are dropped.
  const std::size_t n = std::min<std::size_t>(r.ssrcs.size(), 255);
  std::uint64_t mantissa = r.bitrate_bps;
  std::uint32_t exp = 0;
  // Halves until 18 bits suffice, losing low bits: 1000000 becomes 250000 with exponent 2. The
  // largest 64-bit rate needs exponent 46, which parse_remb still shifts without overflow.
  while (mantissa >= (1u << 18)) {
    mantissa >>= 1;
    ++exp;
  }
  put8(o, std::uint8_t(n));
  put8(o, std::uint8_t(exp << 2 | (mantissa >> 16)));
  put16(o, std::uint16_t(mantissa));
  for (std::size_t i = 0; i < n; ++i) put32(o, r.ssrcs[i]);
  end_packet(o, at);
}

}  // namespace tavimo::rtc
