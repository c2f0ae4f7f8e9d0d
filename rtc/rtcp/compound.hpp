#pragma once
// A compound RTCP packet (RFC 3550 6.1) as a list of the packet kinds the stack knows; packets of other
// kinds are kept by type only. With reduced-size RTCP (RFC 5506) a compound may hold feedback alone.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/rtcp/fir.hpp"
#include "rtc/rtcp/nack.hpp"
#include "rtc/rtcp/pli.hpp"
#include "rtc/rtcp/remb.hpp"
#include "rtc/rtcp/rr.hpp"
#include "rtc/rtcp/sdes.hpp"
#include "rtc/rtcp/sr.hpp"
#include "rtc/rtcp/twcc.hpp"

namespace tavimo::rtc {

struct RtcpOther {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // count or feedback format
  bool operator==(const RtcpOther&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Remb, TransportFeedback, RtcpOther>;

// Every packet of the compound; a malformed packet fails the whole compound, as RFC 3550's validity
// checks ask (version 2, lengths adding up to the datagram).
std::expected<std::vector<RtcpPacket>, std::string> parse_rtcp(std::span<const std::uint8_t> compound);

void write_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out);  // RtcpOther writes nothing
std::vector<std::uint8_t> write_rtcp(const std::vector<RtcpPacket>& packets);

}  // namespace tavimo::rtc
