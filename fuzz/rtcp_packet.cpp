// RTCP compound parsing of arbitrary bytes; whatever parses is written again and must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtcp/compound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo::rtc;
  auto packets = parse_rtcp(std::span<const std::uint8_t>(data, size));
  if (!packets) return 0;
  std::erase_if(*packets, [](const RtcpPacket& p) { return std::holds_alternative<RtcpOther>(p); });
  if (packets->empty()) return 0;
  auto again = write_rtcp(*packets);
  if (!parse_rtcp(again)) std::abort();
  return 0;
}
