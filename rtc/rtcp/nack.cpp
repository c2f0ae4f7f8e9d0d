/*
 * Converts between a flat list of lost sequence numbers and wire pairs of a first number and a
 * 16-bit mask for those after it.
 */
#include "rtc/rtcp/nack.hpp"

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<Nack, std::string> parse_nack(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || (b.size() - 8) % 4 != 0) return std::unexpected("rtcp: NACK of a wrong length");
  Nack n;
  n.sender_ssrc = rd32(b.data());
  n.media_ssrc = rd32(b.data() + 4);
  for (std::size_t pos = 8; pos + 4 <= b.size(); pos += 4) {
    const std::uint16_t pid = rd16(b.data() + pos), blp = rd16(b.data() + pos + 2);
    n.lost.push_back(pid);
    // Bit i stands for pid + i + 1, so pid 100 with mask 5 gives 100, 101, 103; the cast wraps
    // past 65535.
    for (int i = 0; i < 16; ++i)
      if (blp & (1u << i)) n.lost.push_back(std::uint16_t(pid + i + 1));
  }
  return n;
}

void write_nack(const Nack& n, std::vector<std::uint8_t>& o) {
  const auto at = begin_packet(o, 1, 205);
  put32(o, n.sender_ssrc);
  put32(o, n.media_ssrc);
  std::size_t i = 0;
  while (i < n.lost.size()) {
    const std::uint16_t pid = n.lost[i++];
    std::uint16_t blp = 0;
    while (i < n.lost.size()) {
      // The 16-bit distance survives wraparound: 0 is 1 after 65535. A repeat of pid or a number
      // outside the next 16 starts a new pair.
      const std::uint16_t d = std::uint16_t(n.lost[i] - pid);
      if (d == 0 || d > 16) break;
      blp |= std::uint16_t(1u << (d - 1));
      ++i;
    }
    put16(o, pid);
    put16(o, blp);
  }
  end_packet(o, at);
}

}  // namespace tavimo::rtc
