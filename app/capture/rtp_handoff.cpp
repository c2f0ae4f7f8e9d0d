/*
 * Converts a sink's packet into the session's queue entry and into the Peer's packet, with no
 * state of its own. The queue entry takes the payload out of the packet; the Peer's packet leaves
 * its source unchanged.
 */
#include "app/capture/rtp_handoff.hpp"

#include <algorithm>
#include <chrono>

namespace tavimo::capture {

client::MediaPacket to_media_packet(const RtpPacket& packet, std::uint64_t seq_no, std::uint8_t payload_type,
                                    std::optional<std::string> rid) {
  return {packet.payload, seq_no, packet.rtp_timestamp, payload_type, packet.marker, std::move(rid)};
}

session::OutgoingPacket to_outgoing_packet(RtpPacket&& p, core::WallTime wall_now) {
  session::OutgoingPacket out;
  out.kind = session::OutgoingPacket::Kind::Video;
  // Clamped in 64 bits before narrowing, so 257 becomes kLightLayer instead of wrapping to 1.
  out.layer = static_cast<std::uint8_t>(std::min<std::uint64_t>(p.layer, session::kLightLayer));
  out.frame_time = p.pts;
  out.capture_time = p.received_at;
  // The age is measured on the wall clock and taken off the monotonic instant: captured 30 ms
  // before `wall_now` gives `received_at` minus 30 ms. A capture time later than `wall_now` is
  // ignored.
  if (p.capture_time && *p.capture_time <= wall_now) {
    const auto age = std::chrono::duration_cast<core::Duration>(wall_now - *p.capture_time);
    if (age < p.received_at.time_since_epoch()) out.capture_time = p.received_at - age;
  }
  out.payload = std::move(p.payload);
  out.generation = p.epoch;
  out.rtp_time = p.rtp_timestamp;
  out.marker = p.marker;
  return out;
}

}  // namespace tavimo::capture
