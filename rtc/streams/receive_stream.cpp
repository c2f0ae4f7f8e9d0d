/*
 * Tracks one incoming RTP stream: which numbers arrived, which to ask for again, and what receiver
 * reports say about loss and jitter. Each arrival goes through on_packet, where NackRegister first
 * turns away duplicates, so the counters see distinct packets only. The register keeps a ring of
 * seen numbers and an ordered map of missing ones; due() hands out the missing ones and counts the
 * requests. Sequence numbers here are already extended to 64 bits, and on_packet does not advance
 * ext_, from which the loss figures take their highest number.
 */
#include "rtc/streams/receive_stream.hpp"

#include <algorithm>
#include <cmath>

namespace tavimo::rtc {

bool NackRegister::received(std::uint64_t seq, core::Instant) {
  if (highest_ && seq + window_ <= *highest_) return false;  // older than the window: nothing to learn
  if (has(seq)) return false;
  // The slot holds the full number, so has() can tell seq from an older one that shared the slot.
  seen_[seq % window_] = seq;
  missing_.erase(seq);
  if (!highest_) {
    highest_ = seq;
    return true;
  }
  if (seq > *highest_) {
    // Everything between the old highest and this one is missing. A jump wider than kMaxGap is a
    // restart of the numbering or an outage no history covers: asking for it would only flood the sender.
    if (seq - *highest_ > kMaxGap) {
      missing_.clear();
    } else {
      // With window 100, highest 500 and seq 700, only 601 to 699 are listed.
      const std::uint64_t from = std::max(*highest_ + 1, seq >= window_ ? seq - window_ + 1 : 0);
      for (std::uint64_t s = from; s < seq; ++s)
        if (!has(s)) missing_.emplace(s, Missing{});
    }
    highest_ = seq;
    while (!missing_.empty() && missing_.begin()->first + window_ <= *highest_) missing_.erase(missing_.begin());
  }
  return true;
}

std::vector<std::uint64_t> NackRegister::due(core::Instant now, core::Duration retry) {
  std::vector<std::uint64_t> out;
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto& m = it->second;
    // The last request goes out with the entry still listed; the next call drops it, whatever the
    // retry wait. A later arrival is still accepted while inside the window.
    if (m.requests >= kMaxRequests) {
      it = missing_.erase(it);
      continue;
    }
    if (!m.asked || now - *m.asked >= retry) {
      m.asked = now;
      ++m.requests;
      out.push_back(it->first);
    }
    ++it;
  }
  return out;
}

std::optional<core::Instant> NackRegister::next_due(core::Duration retry) const {
  std::optional<core::Instant> next;
  for (const auto& [seq, m] : missing_) {
    // A number not yet asked for is due at once, hence the minimum instant.
    const core::Instant at = m.asked ? *m.asked + retry : core::Instant::min();
    if (!next || at < *next) next = at;
  }
  return next;
}

bool ReceiveStream::on_packet(std::uint64_t seq, std::uint32_t rtp_time, std::uint32_t clock_rate, std::size_t payload,
                              core::Instant now, bool repair) {
  if (!nack_.received(seq, now)) {
    ++counters_.duplicates;
    return false;
  }
  // A reordered packet from before the first arrival moves the base back, which raises the
  // expected count.
  if (!base_seq_ || seq < *base_seq_) base_seq_ = seq;
  ++counters_.packets;
  counters_.bytes += payload;
  last_arrival_ = now;
  if (repair) {
    ++counters_.rtx_packets;
    return true;  // a late repair says nothing about the network's jitter
  }
  // Interarrival jitter (RFC 3550 A.8) in RTP clock units.
  if (clock_rate > 0) {
    const auto arrival = std::int64_t(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() *
                                      std::int64_t(clock_rate) / 1'000'000);
    const std::int64_t transit = arrival - std::int64_t(rtp_time);
    if (last_transit_) {
      // The 32-bit RTP time wraps: take the difference modulo 2^32 as signed.
      const auto d = std::int32_t(std::uint32_t(transit - *last_transit_));
      // Smoothing by 1/16: from 0, a difference of 160 units gives 10.
      jitter_ += (std::abs(double(d)) - jitter_) / 16.0;
    }
    last_transit_ = transit;
  }
  return true;
}

std::uint64_t ReceiveStream::expected_packets() const {
  if (!base_seq_ || !ext_.highest()) return 0;
  return *ext_.highest() - *base_seq_ + 1;
}

std::int64_t ReceiveStream::cumulative_lost() const {
  if (!base_seq_ || !ext_.highest()) return 0;
  const std::int64_t expected = std::int64_t(*ext_.highest() - *base_seq_ + 1);
  // Repairs do not count: the report describes the network, before retransmission.
  return expected - std::int64_t(counters_.packets - counters_.rtx_packets);
}

// Each call closes a report interval by moving the prior totals, so an extra call would shorten
// the next one.
ReportBlock ReceiveStream::report_block(core::Instant now) {
  ReportBlock b;
  b.ssrc = ssrc_;
  if (base_seq_ && ext_.highest()) {
    const std::uint64_t expected = *ext_.highest() - *base_seq_ + 1;
    const std::uint64_t received = counters_.packets - counters_.rtx_packets;
    const std::int64_t expected_interval = std::int64_t(expected - expected_prior_);
    const std::int64_t received_interval = std::int64_t(received - received_prior_);
    expected_prior_ = expected;
    received_prior_ = received;
    const std::int64_t lost_interval = expected_interval - received_interval;
    if (expected_interval > 0 && lost_interval > 0) {
      // Loss in 1/256 units: 5 lost of 50 gives 1280 / 50 = 25. Total loss would give 256, which
      // does not fit the byte.
      b.fraction_lost = std::uint8_t(std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
      loss_ = float(lost_interval) / float(expected_interval);
    } else {
      loss_ = 0.0f;
    }
    b.cumulative_lost = std::int32_t(std::clamp<std::int64_t>(cumulative_lost(), -0x800000, 0x7fffff));
    b.highest_seq = std::uint32_t(*ext_.highest());
  }
  b.jitter = std::uint32_t(jitter_);
  if (last_sr_) {
    b.last_sr = last_sr_->first;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_->second).count();
    // Units of 1/65536 second: 500 ms becomes 32768.
    b.delay_since_sr = std::uint32_t(std::max<std::int64_t>(0, since) * 65536 / 1'000'000);
  }
  return b;
}

}  // namespace tavimo::rtc
