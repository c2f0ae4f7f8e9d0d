#pragma once
// What a send stream keeps for answering NACKs: the history of sent packets (bounded by count and age)
// and the gate that caps resent bytes at a share of the media bytes.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/ring_queue.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace tavimo::rtc {

struct RetransmissionSettings {
  std::size_t max_packets = 1000;
  core::Duration max_age = std::chrono::seconds(3);
  // Resent bytes over the last second at most this share of the media bytes; nothing: no cap.
  std::optional<double> ratio_cap;
  bool operator==(const RetransmissionSettings&) const = default;
};

struct StoredPacket {
  std::uint64_t seq = 0;  // extended
  RtpHeader header;       // as first sent, without the per-send extensions
  std::vector<std::uint8_t> payload;
  core::Instant sent_at{};
  std::optional<core::Instant> resent_at;
};

class RetransmissionHistory {
public:
  void store(StoredPacket packet, const RetransmissionSettings& settings);
  // The packet of that extended number, when it is held and young enough; valid until the next store.
  StoredPacket* find(std::uint64_t seq, core::Instant now, const RetransmissionSettings& settings);
  void prune(core::Instant now, const RetransmissionSettings& settings);
  std::size_t size() const { return packets_.size(); }
  std::optional<std::uint64_t> newest() const {
    return packets_.empty() ? std::nullopt : std::optional<std::uint64_t>(packets_.back().seq);
  }

private:
  // Ascending seq; popped slots let go of their payloads and are reused, not reallocated.
  core::RingQueue<StoredPacket> packets_;
};

// Bytes sent over a sliding second, in ten buckets of 100 ms.
class ByteWindow {
public:
  void add(core::Instant now, std::uint64_t bytes);
  std::uint64_t total(core::Instant now);

private:
  void roll(core::Instant now);
  std::array<std::uint64_t, 10> buckets_{};
  std::int64_t head_ = -1;  // index of the newest bucket in 100 ms units since the epoch of Instant
};

class RatioGate {
public:
  void media_sent(core::Instant now, std::uint64_t bytes) { media_.add(now, bytes); }
  // Whether `bytes` may be resent now; counts them when so.
  bool try_resend(core::Instant now, std::uint64_t bytes, std::optional<double> cap);

private:
  ByteWindow media_, resent_;
};

}  // namespace tavimo::rtc
