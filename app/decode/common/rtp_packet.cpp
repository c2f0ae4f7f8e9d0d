/*
 * Builds a plain RTP packet by filling in a header and passing it to rtc::write_rtp with an empty
 * extension map.
 */
#include "app/decode/common/rtp_packet.hpp"

namespace tavimo::decode {

RtpBytes build_rtp_packet(std::uint8_t payload_type, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                          std::uint32_t ssrc, std::span<const std::uint8_t> payload) {
  rtc::RtpHeader header;
  header.marker = marker;
  header.payload_type = payload_type;
  header.sequence = sequence;
  header.timestamp = timestamp;
  header.ssrc = ssrc;
  return rtc::write_rtp(header, payload, rtc::ExtensionMap{});
}

}  // namespace tavimo::decode
