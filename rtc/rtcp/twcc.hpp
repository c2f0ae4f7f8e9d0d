#pragma once
// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01):
// for a run of transport-wide sequence numbers, whether each packet arrived and when.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_seq = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, units of 64 ms
  std::uint8_t feedback_count = 0;
  // One entry per sequence number from base_seq on: the receive delta in 250 µs units against the previous
  // received packet (the first one against the reference time), or nothing for a packet not received.
  std::vector<std::optional<std::int16_t>> deltas;
  bool operator==(const TransportFeedback&) const = default;
};

std::expected<TransportFeedback, std::string> parse_transport_feedback(std::span<const std::uint8_t> body);
void write_transport_feedback(const TransportFeedback& fb, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc
