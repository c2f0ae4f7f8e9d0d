#include "app/decode/common/rtp_packet.hpp"

#include <algorithm>

namespace tavimo::decode {

RtpBytes build_rtp_packet(std::uint8_t payload_type, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                          std::uint32_t ssrc, std::span<const std::uint8_t> payload) {
  RtpBytes out(kRtpHeaderSize + payload.size());
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | (payload_type & 0x7F));
  out[2] = static_cast<std::uint8_t>(sequence >> 8);
  out[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kRtpHeaderSize);
  return out;
}

std::optional<std::uint16_t> rtp_sequence_number(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  return static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
}

std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize) return std::nullopt;
  return (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) | (std::uint32_t{packet[10]} << 8) |
         std::uint32_t{packet[11]};
}

}  // namespace tavimo::decode
