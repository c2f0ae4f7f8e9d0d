#pragma once
// Plain RTP packets: the fixed 12-byte header and bounds-checked reads of its fields.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavimo::decode {

using RtpBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kRtpHeaderSize = 12;

// Version 2, no padding, no extension, no CSRC; the marker is the top bit of byte 1.
RtpBytes build_rtp_packet(std::uint8_t payload_type, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                          std::uint32_t ssrc, std::span<const std::uint8_t> payload);

// Bytes 2 and 3; none below 4 bytes.
std::optional<std::uint16_t> rtp_sequence_number(std::span<const std::uint8_t> packet);
// Bytes 8 to 11; none below the 12-byte header.
std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet);

}  // namespace tavimo::decode
