#pragma once
// AV1 temporal units → RTP payloads (aggregation header + OBU elements), without any I/O.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/av1_obu.hpp"

namespace tavimo::media {

// Aggregation header bits: Z(1) Y(1) W(2) N(1) reserved(3).
inline constexpr std::uint8_t kAggregationZ = 0x80;  // first element continues an OBU of the previous packet
inline constexpr std::uint8_t kAggregationY = 0x40;  // last element continues in the next packet
inline constexpr std::uint8_t kAggregationN = 0x08;  // first packet of a coded video sequence
constexpr unsigned aggregation_w(std::uint8_t header) { return (header >> 4) & 0x03; }

inline constexpr std::size_t kRtpHeaderSize = 12;

struct Av1Payload {
  std::vector<std::uint8_t> bytes;  // aggregation header, then the elements
  bool marker = false;              // last packet of the temporal unit
};

// Splits one temporal unit (low-overhead form: OBUs with size fields) into RTP payloads of at most
// mtu − 12 bytes. Temporal delimiters, tile lists and padding are left out; size fields are stripped.
// A unit with nothing left to send gives no payloads.
std::expected<std::vector<Av1Payload>, Av1Error> packetize_temporal_unit(std::span<const std::uint8_t> unit,
                                                                         std::size_t mtu);

}  // namespace tavimo::media
