/*
 * Keeps sent packets in ascending seq so that a lookup can use binary search, and limits resends
 * by comparing two sliding byte counts. A lookup prunes by age and count before it searches. The
 * byte counts move their window forward on each read or write.
 */
#include "rtc/streams/retransmission.hpp"

#include <algorithm>

namespace tavimo::rtc {

void RetransmissionHistory::store(StoredPacket packet, const RetransmissionSettings& settings) {
  if (settings.max_packets == 0) return;
  // Duplicates are dropped here too; the binary search in find relies on strictly ascending
  // numbers.
  if (!packets_.empty() && packet.seq <= packets_.back().seq) return;  // out of order: not kept
  while (packets_.size() >= settings.max_packets) packets_.pop_front();
  packets_.push_back(std::move(packet));
}

void RetransmissionHistory::prune(core::Instant now, const RetransmissionSettings& settings) {
  while (!packets_.empty() && now - packets_.front().sent_at > settings.max_age) packets_.pop_front();
  while (packets_.size() > settings.max_packets) packets_.pop_front();
}

StoredPacket* RetransmissionHistory::find(std::uint64_t seq, core::Instant now, const RetransmissionSettings& settings) {
  prune(now, settings);
  std::size_t lo = 0, hi = packets_.size();  // first held number not below seq
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (packets_[mid].seq < seq) lo = mid + 1;
    else hi = mid;
  }
  if (lo == packets_.size() || packets_[lo].seq != seq) return nullptr;
  return &packets_[lo];
}

void ByteWindow::roll(core::Instant now) {
  const std::int64_t slot = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 100;
  if (head_ < 0 || slot - head_ >= std::int64_t(buckets_.size())) {
    buckets_.fill(0);
  } else {
    // Clears just the buckets entered since the last call: moving from slot 118 to 123 zeroes
    // buckets 9, 0, 1, 2 and 3.
    for (std::int64_t s = head_ + 1; s <= slot; ++s) buckets_[std::size_t(s % std::int64_t(buckets_.size()))] = 0;
  }
  if (slot > head_) head_ = slot;
}

void ByteWindow::add(core::Instant now, std::uint64_t bytes) {
  roll(now);
  buckets_[std::size_t(head_ % std::int64_t(buckets_.size()))] += bytes;
}

std::uint64_t ByteWindow::total(core::Instant now) {
  roll(now);
  std::uint64_t t = 0;
  for (auto b : buckets_) t += b;
  return t;
}

bool RatioGate::try_resend(core::Instant now, std::uint64_t bytes, std::optional<double> cap) {
  if (cap) {
    const double allowed = *cap * double(media_.total(now));
    // With a cap of 0.5 and 10000 media bytes, 4000 resent plus 1000 new makes exactly 5000 and
    // passes.
    if (double(resent_.total(now) + bytes) > allowed) return false;
  }
  // Counted without a cap as well, so a cap set later sees these bytes.
  resent_.add(now, bytes);
  return true;
}

}  // namespace tavimo::rtc
