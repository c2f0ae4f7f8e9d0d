#include "app/capture/rtp_handoff.hpp"

#include <chrono>

namespace tavimo::capture {

client::MediaPacket to_media_packet(const RtpPacket& packet, std::uint64_t seq_no, std::uint8_t payload_type,
                                    std::optional<std::string> rid) {
  return {packet.payload, seq_no, packet.rtp_timestamp, payload_type, packet.marker, std::move(rid)};
}

std::uint64_t abs_capture_ntp(core::WallTime time) {
  constexpr std::uint64_t kNtpUnixOffset = 2'208'988'800;  // seconds from 1900 to 1970
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  if (ns < 0) return kNtpUnixOffset << 32;
  const auto unsigned_ns = static_cast<std::uint64_t>(ns);
  const std::uint64_t seconds = unsigned_ns / 1'000'000'000 + kNtpUnixOffset;
  const std::uint64_t fraction = ((unsigned_ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (seconds << 32) | fraction;
}

}  // namespace tavimo::capture
