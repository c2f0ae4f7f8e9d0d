/*
 * Judges a frame once, at its first packet, by comparing its transit with the lowest transit held
 * in a short queue of buckets. admit repeats the last answer while the timestamp stays the same
 * and hands a changed one to admit_frame, which updates the timeline, then the buckets, then the
 * run of late frames.
 */
#include "app/decode/common/late_packet_gate.hpp"

#include <algorithm>
#include <limits>

namespace tavimo::decode {

std::int64_t LatePacketGate::lowest_us() const {
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const auto& b : buckets_) lowest = std::min(lowest, b.lowest_us);
  return lowest;
}

bool LatePacketGate::admit(std::uint32_t rtp_timestamp, core::Instant now, core::Duration latency) {
  if (last_timestamp_ && rtp_timestamp == *last_timestamp_) {
    if (!last_admitted_) ++dropped_;
    return last_admitted_;
  }
  last_admitted_ = admit_frame(rtp_timestamp, now, latency);
  return last_admitted_;
}

bool LatePacketGate::admit_frame(std::uint32_t rtp_timestamp, core::Instant now, core::Duration latency) {
  // The signed difference survives a wrap: from 4294967295 to 4 adds 5, and an older timestamp
  // subtracts.
  if (!last_timestamp_) origin_ = now;
  else extended_ += static_cast<std::int32_t>(rtp_timestamp - *last_timestamp_);
  last_timestamp_ = rtp_timestamp;
  const auto arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count();
  const std::int64_t transit_us = arrival_us - extended_ * 100 / 9;  // 90 kHz ticks in microseconds

  while (!buckets_.empty() && now - buckets_.front().start >= kWindow) buckets_.pop_front();
  const auto jump_us = std::chrono::duration_cast<std::chrono::microseconds>(kJump).count();
  // The empty check keeps lowest_us from returning its maximum here, which the subtraction could
  // overflow on.
  if ((late_since_ && now - *late_since_ >= kRebase) || (!buckets_.empty() && transit_us - lowest_us() > jump_us)) {
    buckets_.clear();
    late_since_.reset();
  }
  // Runs before the lateness test, so after a reset the frame is its own reference and late_us is
  // 0.
  if (buckets_.empty() || now - buckets_.back().start >= kBucket) buckets_.push_back({now, transit_us});
  else buckets_.back().lowest_us = std::min(buckets_.back().lowest_us, transit_us);

  const auto late_us = transit_us - lowest_us();
  if (late_us <= std::chrono::duration_cast<std::chrono::microseconds>(latency).count()) {
    late_since_.reset();
    return true;
  }
  if (!late_since_) late_since_ = now;
  ++dropped_;
  return false;
}

}  // namespace tavimo::decode
