#pragma once
// RTP packets on their way from the publish pipeline's sinks to the session's packet writer, and what the
// writer turns them into for the Peer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/transmit_side.hpp"
#include "client/peer/peer.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::decode {
class HostLatencyTrace;
}

namespace tavimo::capture {

inline constexpr std::size_t kRtpQueueCapacity = 4096;

using RtpPayload = decltype(client::MediaPacket::payload);

struct RtpPacket {
  std::uint64_t kind = 0;   // 0: video
  std::uint64_t layer = 0;  // ladder index, 4 for the light layer
  std::optional<std::uint64_t> pts;
  core::Instant received_at;
  RtpPayload payload;  // the bytes after the RTP header and its extensions; may be empty
  std::uint64_t epoch = 0;
  std::uint32_t rtp_timestamp = 0;
  bool marker = false;
  // The frame's capture time, on the first packet of a first-layer frame (its abs-capture-time).
  std::optional<core::WallTime> capture_time;
};

// Takes a packet in place of the pipeline's own queue without waiting; false when it was dropped.
using RtpOutlet = std::function<bool(RtpPacket&&)>;

// What one RTP sink's callback holds; released with the callback.
struct RtpSinkData {
  std::uint64_t kind = 0;
  std::uint64_t layer = 0;
  core::Sender<RtpPacket> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::uint64_t epoch = 0;
  std::shared_ptr<decode::HostLatencyTrace> trace;
  const core::Clock* clock = &core::system_clock();
  RtpOutlet outlet;             // when set, packets go there instead of `sender`
  std::function<void()> wake;   // after each packet taken, for the reader
};

// The Peer's packet; `rid` names the ladder layer (its height in decimal), none for a single stream.
client::MediaPacket to_media_packet(const RtpPacket& packet, std::uint64_t seq_no, std::uint8_t payload_type,
                                    std::optional<std::string> rid);
// A sink's packet as the session's queue carries it. A frame's first packet that carries the frame's capture
// time (wall clock) has it moved onto the monotonic clock with `wall_now`, the wall time of the hand-off; the
// others carry their hand-off instant.
session::OutgoingPacket to_outgoing_packet(RtpPacket&& packet, core::WallTime wall_now);

}  // namespace tavimo::capture
