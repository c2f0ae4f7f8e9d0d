#pragma once
// Video RTP packets in sequence order: a missing packet is waited for a bounded time, then skipped.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <vector>

#include "app/decode/common/rtp_packet.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {

class ReorderBuffer {
public:
  static constexpr std::size_t kMaxHeld = 4096;
  // A sequence step further than this either way is a restart of the numbering, not reordering.
  static constexpr std::uint16_t kMaxStep = 4096;
  static constexpr core::Duration kLowLatencyHold = std::chrono::milliseconds{8};
  static constexpr core::Duration kJitterBufferHold = std::chrono::milliseconds{200};
  // Low latency on a longer path: a retransmission asked for at the gap can come back in a round trip,
  // which costs less than a keyframe (a round trip too, plus the encoder's and the larger frame's time).
  // Held up to this long; beyond it the keyframe is asked for instead.
  static constexpr core::Duration kLowLatencyLongestHold = std::chrono::milliseconds{100};
  static constexpr std::uint64_t kFirstBase = std::uint64_t{1} << 32;

  // Low latency waits 8 ms and drops packets whose gap was skipped; otherwise it waits 200 ms and passes
  // such late packets on, since the pipeline's jitter buffer can still place them.
  explicit ReorderBuffer(bool low_latency);

  // The packets to deliver now, in order. `packet` is one whole RTP packet.
  std::vector<RtpBytes> push(RtpBytes packet, core::Instant now);
  // The same, appending to `out`.
  void push(RtpBytes packet, core::Instant now, std::vector<RtpBytes>& out);
  // Appends the packets that are due to `out`, in order.
  void release(core::Instant now, std::vector<RtpBytes>& out);
  std::vector<RtpBytes> release(core::Instant now);
  // The earliest arrival + hold over the held packets; none when nothing is held.
  std::optional<core::Instant> next_deadline() const;

  // Low latency: the hold for a round trip, long enough for one retransmission (the round trip and a
  // quarter, plus 5 ms), never below 8 ms nor above the longest hold. Otherwise the hold stays.
  void set_round_trip(core::Duration rtt);

  std::optional<std::uint64_t> expected() const { return expected_; }
  std::size_t held_count() const { return held_.size(); }
  bool remember_skipped() const { return remember_skipped_; }
  core::Duration hold() const { return hold_; }

private:
  struct Held {
    core::Instant arrival;
    RtpBytes packet;
  };

  // Skipped sequence numbers as disjoint half-open ranges [first, second), keyed by their start.
  class SkippedSet {
  public:
    void add(std::uint64_t from, std::uint64_t to);
    bool remove(std::uint64_t n);
    void remove_below(std::uint64_t cutoff);
    void clear() { ranges_.clear(); }

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
  };

  void flush_held(std::vector<RtpBytes>& out);
  void restart();
  void release_front(std::vector<RtpBytes>& out);
  core::Instant oldest_arrival() const;

  std::optional<std::uint64_t> expected_;
  bool remember_skipped_;
  SkippedSet skipped_;
  core::Duration hold_;
  std::map<std::uint64_t, Held> held_;
  std::size_t max_held_ = kMaxHeld;
  // The SSRC being numbered, and the one left at the last change with its next sequence number.
  std::optional<std::uint32_t> ssrc_;
  std::optional<std::uint32_t> left_ssrc_;
  std::uint16_t left_next_ = 0;
  // Arrivals of the held packets in the order they came, with entries of packets already gone left to
  // drop from the front; while the clock never went back the front names the oldest held packet.
  struct Arrival {
    core::Instant at;
    std::uint64_t n;
  };
  mutable std::deque<Arrival> arrivals_;
  bool arrivals_sorted_ = true;
};

// The earliest of `deadline` and every buffer's next deadline; `buffer_of` maps an element of `legs` to
// its ReorderBuffer.
template <std::ranges::input_range Legs, class BufferOf = std::identity>
core::Instant next_reorder_deadline(Legs&& legs, core::Instant deadline, BufferOf buffer_of = {}) {
  for (auto&& leg : legs) {
    const ReorderBuffer& buffer = std::invoke(buffer_of, leg);
    if (auto due = buffer.next_deadline(); due && *due < deadline) deadline = *due;
  }
  return deadline;
}

}  // namespace tavimo::decode
