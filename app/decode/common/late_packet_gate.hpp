#pragma once
// Video frames that reach the jitter buffer later than the playout latency after their on-time moment:
// shown, they would play late, and a run of them moves the buffer's whole timeline later, where it stays
// until its skew estimate drifts back. They are dropped here instead; the loss gate then waits for a
// keyframe and the picture comes back live. A frame is judged by its first packet, so the tail of a large
// keyframe that takes a while to arrive stays with it.
//
// The on-time moment of a packet is its RTP time plus the lowest transit (arrival minus RTP time) seen
// over the last seconds, so clock drift between the machines is followed. When nothing has been on time
// for a while, or a packet is seconds beyond any lateness a queue explains, the sender's timeline has
// moved (new timestamps after a rebuilt pipeline, a path that got longer for good): the transit seen
// now becomes the new reference.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.hpp"

namespace tavimo::decode {

class LatePacketGate {
public:
  static constexpr core::Duration kBucket = std::chrono::seconds{1};
  static constexpr core::Duration kWindow = std::chrono::seconds{10};
  static constexpr core::Duration kRebase = std::chrono::seconds{2};
  static constexpr core::Duration kJump = std::chrono::seconds{3};

  // Whether a video packet of RTP timestamp `rtp_timestamp` (90 kHz), handed on at `now`, is still in
  // time for a playout `latency`; the packets after the first of a frame get the first one's answer.
  bool admit(std::uint32_t rtp_timestamp, core::Instant now, core::Duration latency);
  std::uint64_t dropped() const { return dropped_; }

private:
  struct Bucket {
    core::Instant start;
    std::int64_t lowest_us;
  };
  bool admit_frame(std::uint32_t rtp_timestamp, core::Instant now, core::Duration latency);
  std::int64_t lowest_us() const;

  std::optional<std::uint32_t> last_timestamp_;
  bool last_admitted_ = false;
  std::int64_t extended_ = 0;  // RTP ticks since the first packet
  core::Instant origin_{};
  std::deque<Bucket> buckets_;  // one per second of arrivals, oldest first
  std::optional<core::Instant> late_since_;  // the first of the packets dropped since the last one admitted
  std::uint64_t dropped_ = 0;
};

}  // namespace tavimo::decode
