/*
 * Reads and writes picture loss indications, whose body is just two SSRCs.
 */
#include "rtc/rtcp/pli.hpp"

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<Pli, std::string> parse_pli(std::span<const std::uint8_t> b) {
  // Only a short body fails; bytes after the first eight are ignored.
  if (b.size() < 8) return std::unexpected("rtcp: PLI too short");
  return Pli{rd32(b.data()), rd32(b.data() + 4)};
}

void write_pli(const Pli& pli, std::vector<std::uint8_t>& o) {
  const auto at = begin_packet(o, 1, 206);
  put32(o, pli.sender_ssrc);
  put32(o, pli.media_ssrc);
  end_packet(o, at);
}

}  // namespace tavimo::rtc
