/*
 * Converts the two messages that set up a data channel, the open and its ack, between bytes and
 * DataChannelParams. Parsing checks the type, then the fixed 12 bytes, then that the two text
 * lengths account for the rest exactly. The encoders write the same layout, so a parsed open can
 * be encoded again.
 */
#include "rtc/sctp/dcep.hpp"

namespace tavimo::rtc {

namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kUnorderedBit = 0x80;

// Neither reader checks bounds; parse_dcep makes sure of the 12 fixed bytes before it calls them.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

std::expected<DcepMessage, std::string> parse_dcep(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::unexpected("empty DCEP message");
  if (message[0] == kAck) {
    if (message.size() != 1) return std::unexpected("DCEP ack with trailing bytes");
    return DcepAck{};
  }
  if (message[0] != kOpen) return std::unexpected("unknown DCEP message type");
  if (message.size() < 12) return std::unexpected("DCEP open too short");
  DcepOpen open;
  DataChannelParams& p = open.params;
  const std::uint8_t type = message[1];
  // The top bit carries the ordering and the rest the reliability: 0x81 is an unordered channel
  // with a limit on retransmissions.
  p.ordered = (type & kUnorderedBit) == 0;
  switch (type & ~kUnorderedBit) {
    case 0x00: p.reliability = Reliability::Reliable; break;
    case 0x01: p.reliability = Reliability::MaxRetransmits; break;
    case 0x02: p.reliability = Reliability::MaxLifetime; break;
    default: return std::unexpected("unknown DCEP channel type");
  }
  p.priority = be16(message, 2);
  p.reliability_parameter = be32(message, 4);
  // The parameter has no meaning for a reliable channel. Clearing it makes equal channels compare
  // equal, whatever the peer sent.
  if (p.reliability == Reliability::Reliable) p.reliability_parameter = 0;
  const std::size_t label_len = be16(message, 8), protocol_len = be16(message, 10);
  // Must match exactly, which also keeps both text reads below in bounds. A label of 4 bytes and
  // no protocol need a message of 16.
  if (message.size() != 12 + label_len + protocol_len) return std::unexpected("DCEP open lengths disagree");
  auto text = [&](std::size_t at, std::size_t len) {
    // The bytes are taken as they are, with no check of their encoding, and may include NULs.
    return std::string(reinterpret_cast<const char*>(message.data() + at), len);
  };
  p.label = text(12, label_len);
  p.protocol = text(12 + label_len, protocol_len);
  return open;
}

std::vector<std::uint8_t> encode_dcep_open(const DataChannelParams& p) {
  std::vector<std::uint8_t> out;
  // The length fields have 16 bits, so a longer label or protocol is cut to 65535 bytes to keep
  // the lengths and the text in agreement.
  const std::size_t label_len = std::min<std::size_t>(p.label.size(), 0xffff);
  const std::size_t protocol_len = std::min<std::size_t>(p.protocol.size(), 0xffff);
  out.reserve(12 + label_len + protocol_len);
  out.push_back(kOpen);
  std::uint8_t type = p.reliability == Reliability::Reliable         ? 0x00
                      : p.reliability == Reliability::MaxRetransmits ? 0x01
                                                                     : 0x02;
  if (!p.ordered) type |= kUnorderedBit;
  out.push_back(type);
  put16(out, p.priority);
  put32(out, p.reliability == Reliability::Reliable ? 0 : p.reliability_parameter);
  put16(out, static_cast<std::uint16_t>(label_len));
  put16(out, static_cast<std::uint16_t>(protocol_len));
  out.insert(out.end(), p.label.begin(), p.label.begin() + static_cast<std::ptrdiff_t>(label_len));
  out.insert(out.end(), p.protocol.begin(), p.protocol.begin() + static_cast<std::ptrdiff_t>(protocol_len));
  return out;
}

std::vector<std::uint8_t> encode_dcep_ack() { return {kAck}; }

}  // namespace tavimo::rtc
