/*
 * Restores the sequence order of RTP packets while bounding the wait for a missing one. push
 * widens the 16-bit sequence number to 64 bits relative to expected_, passes an in-order packet
 * straight on when nothing is held, and otherwise parks it in held_ for release to hand out. Time
 * alone makes packets due, so the caller has to call release at next_deadline even when nothing
 * arrives.
 */
#include "app/decode/common/reorder_buffer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tavimo::decode {

void ReorderBuffer::SkippedSet::add(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  // Skips only ever happen above everything skipped before, so a new range can only touch the last one.
  if (!ranges_.empty()) {
    auto last = std::prev(ranges_.end());
    // Touching ranges merge too: [10, 12) followed by [12, 15) becomes [10, 15).
    if (last->second >= from) {
      last->second = std::max(last->second, to);
      return;
    }
  }
  ranges_.emplace(from, to);
}

bool ReorderBuffer::SkippedSet::remove(std::uint64_t n) {
  auto it = ranges_.upper_bound(n);
  if (it == ranges_.begin()) return false;
  --it;
  auto [lo, hi] = *it;
  if (n >= hi) return false;
  // Taking 12 out of [10, 15) leaves [10, 12) and [13, 15), so a second copy of 12 is no longer
  // found. The bounds were copied above because the erase destroys the entry.
  ranges_.erase(it);
  if (lo < n) ranges_.emplace(lo, n);
  if (n + 1 < hi) ranges_.emplace(n + 1, hi);
  return true;
}

void ReorderBuffer::SkippedSet::remove_below(std::uint64_t cutoff) {
  while (!ranges_.empty()) {
    auto first = ranges_.begin();
    if (first->first >= cutoff) return;
    auto hi = first->second;
    ranges_.erase(first);
    if (hi > cutoff) {
      ranges_.emplace(cutoff, hi);
      return;
    }
  }
}

ReorderBuffer::ReorderBuffer(bool low_latency)
    : remember_skipped_(!low_latency), hold_(low_latency ? kLowLatencyHold : kJitterBufferHold) {}

void ReorderBuffer::set_round_trip(core::Duration rtt) {
  if (remember_skipped_) return;  // with the jitter buffer the hold is its own
  // A 40 ms round trip gives 40 + 10 + 5 = 55 ms; 0 ms is raised to 8 ms, and 100 ms is capped
  // from 130 to 100 ms.
  const core::Duration wanted = rtt + rtt / 4 + std::chrono::milliseconds{5};
  hold_ = std::clamp<core::Duration>(wanted, kLowLatencyHold, kLowLatencyLongestHold);
}

std::vector<RtpBytes> ReorderBuffer::push(RtpBytes packet, core::Instant now) {
  std::vector<RtpBytes> out;
  push(std::move(packet), now, out);
  return out;
}

void ReorderBuffer::flush_held(std::vector<RtpBytes>& out) {
  for (auto& [n, held] : held_) out.push_back(std::move(held.packet));
  if (!held_.empty()) expected_ = std::prev(held_.end())->first + 1;
  held_.clear();
  arrivals_.clear();
  arrivals_sorted_ = true;
}

// Leaves held_ alone, so flush_held has to run first or old numbers would mix with the new base.
void ReorderBuffer::restart() {
  expected_.reset();
  skipped_.clear();
}

void ReorderBuffer::push(RtpBytes packet, core::Instant now, std::vector<RtpBytes>& out) {
  auto sequence = rtp_sequence_number(packet);
  if (!sequence) {
    out.push_back(std::move(packet));
    return;
  }
  const std::uint16_t seq = *sequence;

  // Another SSRC (sender restart, layer switch) is a new numbering: what is held of the old one goes out
  // first. Late packets of the SSRC just left (up to 4096 behind where it stopped) would land inside the
  // new numbering and are dropped; anything else from it is a switch back.
  if (auto ssrc = rtp_ssrc(packet)) {
    if (ssrc_ && *ssrc_ != *ssrc) {
      // The 16-bit difference survives the wrap: with left_next_ 5, sequence 65533 is 8 behind.
      const auto behind_left = static_cast<std::int16_t>(seq - left_next_);
      if (left_ssrc_ == *ssrc && behind_left < 0 && behind_left >= -static_cast<int>(kMaxStep)) return;
      flush_held(out);
      left_ssrc_ = *ssrc_;
      left_next_ = expected_ ? static_cast<std::uint16_t>(*expected_) : seq;
      restart();
    }
    ssrc_ = *ssrc;
  }

  // The low 16 bits of the base are zero, so those of n equal the packet's sequence number, and
  // there is room below for negative steps.
  if (!expected_) expected_ = kFirstBase + seq;
  auto step = static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(*expected_));
  std::uint64_t n = *expected_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));

  if (step < 0) {
    if (remember_skipped_ && skipped_.remove(n)) {
      out.push_back(std::move(packet));
      return;
    }
    if (step >= -static_cast<int>(kMaxStep)) return;  // late: already released or skipped over
    // Far behind: the numbering restarted below us; waiting for it to climb back would freeze the video.
    flush_held(out);
    restart();
    expected_ = kFirstBase + seq;
    n = *expected_;
  } else if (step > static_cast<int>(kMaxStep)) {
    flush_held(out);
    skipped_.clear();
    expected_ = n;
  }

  if (held_.empty() && n == *expected_) {
    out.push_back(std::move(packet));
    expected_ = n + 1;
    return;
  }
  // A duplicate of a held number is discarded, and the first copy keeps its arrival time.
  if (held_.try_emplace(n, Held{now, std::move(packet)}).second) {
    if (!arrivals_.empty() && now < arrivals_.back().at) arrivals_sorted_ = false;
    arrivals_.push_back({now, n});
  }
  release(now, out);
}

void ReorderBuffer::release_front(std::vector<RtpBytes>& out) {
  auto first = held_.begin();
  out.push_back(std::move(first->second.packet));
  expected_ = std::max(expected_.value_or(0), first->first + 1);
  held_.erase(first);
  if (held_.empty()) {
    arrivals_.clear();
    arrivals_sorted_ = true;
  }
}

// Needs at least one held packet. Entries whose packet has gone are dropped only when they reach
// the front; once the clock has stepped back, all held packets are scanned until the buffer
// empties.
core::Instant ReorderBuffer::oldest_arrival() const {
  if (arrivals_sorted_) {
    for (;;) {
      const Arrival& front = arrivals_.front();
      auto it = held_.find(front.n);
      if (it != held_.end() && it->second.arrival == front.at) return front.at;
      arrivals_.pop_front();
    }
  }
  auto oldest = held_.begin()->second.arrival;
  for (const auto& [n, held] : held_) oldest = std::min(oldest, held.arrival);
  return oldest;
}

void ReorderBuffer::release(core::Instant now, std::vector<RtpBytes>& out) {
  // With 5 expected and 7 and 8 held, the end of the hold skips 5 and 6, releases 7, and 8 follows
  // without a wait of its own.
  while (!held_.empty()) {
    const std::uint64_t f = held_.begin()->first;
    const std::uint64_t e = expected_.value_or(f);
    if (f <= e) {
      release_front(out);
      continue;
    }
    if (held_.size() <= max_held_) {
      auto waited = now - oldest_arrival();
      if (waited < hold_) return;
    }
    if (remember_skipped_) {
      skipped_.add(e, f);
      // Forgetting numbers over kMaxStep behind keeps the set bounded; the test stops the unsigned
      // subtraction from wrapping.
      if (f >= kMaxStep) skipped_.remove_below(f - kMaxStep);
    }
    release_front(out);
  }
}

std::vector<RtpBytes> ReorderBuffer::release(core::Instant now) {
  std::vector<RtpBytes> out;
  release(now, out);
  return out;
}

std::optional<core::Instant> ReorderBuffer::next_deadline() const {
  if (held_.empty()) return std::nullopt;
  return oldest_arrival() + hold_;
}

}  // namespace tavimo::decode
