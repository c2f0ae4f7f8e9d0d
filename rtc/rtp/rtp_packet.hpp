#pragma once
// RTP fixed header (RFC 3550) with RFC 8285 header extensions in the one-byte and two-byte forms, and
// the extension values the stack reads and writes: mid, rid, repaired rid, abs-send-time,
// transport-wide sequence number, abs-capture-time.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/config.hpp"

namespace tavimo::rtc {

// abs-capture-time: the capture instant as a 64-bit NTP timestamp (Q32.32) and, optionally, the
// estimated offset of the capturer's clock (Q32.32, signed).
struct AbsCaptureTime {
  std::uint64_t ntp = 0;
  std::optional<std::int64_t> clock_offset;
  bool operator==(const AbsCaptureTime&) const = default;
};

struct RtpExtensions {
  std::optional<std::string> mid;
  std::optional<std::string> rid;
  std::optional<std::string> repaired_rid;
  std::optional<std::uint32_t> abs_send_time;  // 24 bits, seconds in 6.18 fixed point
  std::optional<std::uint16_t> transport_seq;
  std::optional<AbsCaptureTime> abs_capture_time;
  bool operator==(const RtpExtensions&) const = default;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  RtpExtensions ext;
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacketView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;  // without padding
  std::size_t header_length = 0;           // fixed header, CSRCs and extension block
};

// Fixed-header fields straight from a packet's bytes, for paths that need no whole parse: the sequence number
// (bytes 2 and 3; none below 4 bytes), the timestamp (bytes 4 to 7) and the SSRC (bytes 8 to 11), the last
// two none below the 12-byte header.
std::optional<std::uint16_t> rtp_sequence_number(std::span<const std::uint8_t> packet);
std::optional<std::uint32_t> rtp_timestamp(std::span<const std::uint8_t> packet);
std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet);

// Whole-packet parse; extension ids are looked up in `map`, unknown ids are skipped. Never reads out of
// bounds and never throws.
std::expected<RtpPacketView, std::string> parse_rtp(std::span<const std::uint8_t> packet, const ExtensionMap& map);

// Serialises header and payload. The one-byte extension form is used when every present extension fits
// it (id 1..14, 1..16 bytes), else the two-byte form; extensions without an id in `map` are left out.
void write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload, const ExtensionMap& map,
               std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload,
                                    const ExtensionMap& map);

// abs-send-time of a time in nanoseconds (any epoch; only the low 64 s matter).
std::uint32_t abs_send_time_of(std::int64_t nanos);

// Extends 16-bit sequence numbers to 64 bits: each new value is placed nearest to the highest one seen.
class SequenceExtender {
public:
  std::uint64_t extend(std::uint16_t seq);
  std::optional<std::uint64_t> highest() const { return highest_; }

private:
  std::optional<std::uint64_t> highest_;
};

// The 64-bit value nearest to `reference` whose low 16 bits are `seq` (never below 0).
std::uint64_t extend_sequence(std::uint64_t reference, std::uint16_t seq);

}  // namespace tavimo::rtc
