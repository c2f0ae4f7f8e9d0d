/*
 * Turns a buffer of concatenated RTCP packets into a list of typed values and back. parse_rtcp
 * walks the buffer header by header, cuts out one body at a time and lets parse_one choose the
 * body parser by packet type and format; lift puts the typed result into the common variant. The
 * first error ends the walk and discards the packets already read. When writing, the type held by
 * the variant selects the writer, which appends to the output buffer.
 */
#include "rtc/rtcp/compound.hpp"

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

namespace {

template <typename T>
std::expected<RtcpPacket, std::string> lift(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return RtcpPacket{std::move(*r)};
}

std::expected<RtcpPacket, std::string> parse_one(std::uint8_t count, std::uint8_t pt, std::span<const std::uint8_t> body) {
  switch (pt) {
    case 200: return lift(parse_sender_report(count, body));
    case 201: return lift(parse_receiver_report(count, body));
    case 202: return lift(parse_sdes(count, body));
    case 203: return lift(parse_bye(count, body));
    case 205:
      if (count == 1) return lift(parse_nack(body));
      if (count == 15) return lift(parse_transport_feedback(body));
      break;
    case 206:
      if (count == 1) return lift(parse_pli(body));
      if (count == 4) return lift(parse_fir(body));
      if (count == 15) {
        auto r = parse_remb(body);
        if (!r) return std::unexpected(r.error());
        // An empty optional means format 15 carried some other application feedback, which ends up
        // as RtcpOther instead of failing the compound.
        if (*r) return RtcpPacket{std::move(**r)};
      }
      break;
    default:
      break;
  }
  return RtcpPacket{RtcpOther{pt, count}};
}

}  // namespace

std::expected<std::vector<RtcpPacket>, std::string> parse_rtcp(std::span<const std::uint8_t> b) {
  std::vector<RtcpPacket> out;
  std::size_t pos = 0;
  if (b.empty()) return std::unexpected("rtcp: empty");
  while (pos < b.size()) {
    if (pos + 4 > b.size()) return std::unexpected("rtcp: header past the end");
    const std::uint8_t* p = b.data() + pos;
    if ((p[0] >> 6) != 2) return std::unexpected("rtcp: version is not 2");
    // The length field counts 32-bit words minus one, so 6 gives 28 bytes. len is therefore at
    // least 4, which keeps pos advancing and len - 4 from wrapping.
    const std::size_t len = (std::size_t(rd16(p + 2)) + 1) * 4;
    if (pos + len > b.size()) return std::unexpected("rtcp: packet past the end");
    std::span<const std::uint8_t> body = b.subspan(pos + 4, len - 4);
    if (p[0] & 0x20) {  // padding, allowed on the last packet only
      // The last byte is the padding size, itself included: a 12-byte body ending in 4 keeps 8
      // bytes. A size larger than the body would make the subtraction below wrap.
      if (pos + len != b.size() || body.empty() || body.back() == 0 || body.back() > body.size())
        return std::unexpected("rtcp: bad padding");
      body = body.first(body.size() - body.back());
    }
    auto packet = parse_one(p[0] & 0x1f, p[1], body);
    if (!packet) return std::unexpected(packet.error());
    out.push_back(std::move(*packet));
    pos += len;
  }
  return out;
}

// Appends to out without clearing it. A kind added to the variant without a branch here would
// still compile, but write nothing.
void write_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) write_sender_report(p, out);
        else if constexpr (std::is_same_v<T, ReceiverReport>) write_receiver_report(p, out);
        else if constexpr (std::is_same_v<T, Sdes>) write_sdes(p, out);
        else if constexpr (std::is_same_v<T, Bye>) write_bye(p, out);
        else if constexpr (std::is_same_v<T, Nack>) write_nack(p, out);
        else if constexpr (std::is_same_v<T, Pli>) write_pli(p, out);
        else if constexpr (std::is_same_v<T, Fir>) write_fir(p, out);
        else if constexpr (std::is_same_v<T, Remb>) write_remb(p, out);
        else if constexpr (std::is_same_v<T, TransportFeedback>) write_transport_feedback(p, out);
      },
      packet);
}

std::vector<std::uint8_t> write_rtcp(const std::vector<RtcpPacket>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) write_rtcp(p, out);
  return out;
}

}  // namespace tavimo::rtc
