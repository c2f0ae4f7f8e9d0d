#include "rtc/bwe/send_side_estimator.hpp"

#include <algorithm>

#include "rtc/rtp/rtp_packet.hpp"

namespace tavimo::rtc {

void SendSideEstimator::on_sent(std::uint64_t seq, std::size_t size, core::Instant now) {
  sent_.push_back(Sent{seq, size, now});
  // Feedback older than a few seconds no longer helps.
  while (!sent_.empty() && (now - sent_.front().at > std::chrono::seconds(5) || sent_.size() > 65536)) sent_.pop_front();
}

SendSideEstimator::Sent* SendSideEstimator::find(std::uint64_t seq) {
  // Numbers are sent one after another, so the entry is usually at its offset from the oldest.
  if (!sent_.empty() && seq >= sent_.front().seq && seq - sent_.front().seq < sent_.size()) {
    Sent& s = sent_[std::size_t(seq - sent_.front().seq)];
    if (s.seq == seq) return &s;
  }
  auto it = std::lower_bound(sent_.begin(), sent_.end(), seq, [](const Sent& s, std::uint64_t v) { return s.seq < v; });
  return it != sent_.end() && it->seq == seq ? &*it : nullptr;
}

double SendSideEstimator::on_feedback(const TransportFeedback& fb, core::Instant now) {
  if (sent_.empty()) return estimate();
  // Arrival times are on the receiver's clock; only their differences matter.
  std::int64_t arrival_us = std::int64_t(fb.reference_time) * 64'000;
  const std::uint64_t base = extend_sequence(sent_.back().seq, fb.base_seq);
  struct Ack {
    Sent* sent;
    std::int64_t arrival_us;
  };
  std::vector<Ack> acks;
  std::uint64_t lost = 0, total = 0;
  for (std::size_t i = 0; i < fb.deltas.size(); ++i) {
    const std::uint64_t seq = base + i;
    Sent* s = find(seq);
    if (!fb.deltas[i]) {
      if (s && !s->acked) ++lost;
      if (s) ++total;
      continue;
    }
    arrival_us += std::int64_t(*fb.deltas[i]) * 250;
    if (!s || s->acked) continue;
    s->acked = true;
    ++total;
    acks.push_back(Ack{s, arrival_us});
  }
  std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.sent->seq < b.sent->seq; });
  const core::Instant epoch{};
  for (const auto& a : acks) {
    const core::Instant arrived = epoch + std::chrono::microseconds(a.arrival_us);
    detector_.on_packet(a.sent->at, arrived, a.sent->size);
    arrivals_.emplace_back(arrived, a.sent->size);
    arrival_bytes_ += a.sent->size;
  }
  if (!arrivals_.empty()) {
    const auto newest = arrivals_.back().first;
    while (!arrivals_.empty() && newest - arrivals_.front().first > std::chrono::milliseconds(500)) {
      arrival_bytes_ -= arrivals_.front().second;
      arrivals_.pop_front();
    }
    const auto span = std::chrono::duration<double>(newest - arrivals_.front().first).count();
    if (span >= 0.1) acked_bps_ = double(arrival_bytes_) * 8.0 / span;
  }

  // Loss over windows of about a second, updated as each closes; a partial window counts once it
  // holds enough packets to mean something.
  lost_ += lost;
  total_ += total;
  if (!loss_window_start_) loss_window_start_ = now;
  if (now - *loss_window_start_ >= std::chrono::seconds(1) || total_ >= 200) {
    if (total_ > 0) loss_fraction_ = double(lost_) / double(total_);
    lost_ = total_ = 0;
    loss_window_start_ = now;
  }
  if (detector_.state() == BandwidthUsage::Overusing || loss_fraction_ > 0.02) starting_ = false;
  loss_.update(loss_fraction_, acked_bps_, now, starting_);
  aimd_.update(detector_.state(), acked_bps_, now, starting_);
  return estimate();
}

}  // namespace tavimo::rtc
