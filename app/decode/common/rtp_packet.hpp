#pragma once
// Plain RTP packets for the reception path: the fixed 12-byte header, written and read by rtc/rtp.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtp/rtp_packet.hpp"

namespace tavimo::decode {

using RtpBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kRtpHeaderSize = 12;

// Version 2, no padding, no extension, no CSRC; the marker is the top bit of byte 1.
RtpBytes build_rtp_packet(std::uint8_t payload_type, bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                          std::uint32_t ssrc, std::span<const std::uint8_t> payload);

using rtc::rtp_sequence_number;
using rtc::rtp_ssrc;
using rtc::rtp_timestamp;

}  // namespace tavimo::decode
