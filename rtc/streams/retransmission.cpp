#include "rtc/streams/retransmission.hpp"

#include <algorithm>

namespace tavimo::rtc {

void RetransmissionHistory::store(StoredPacket packet, const RetransmissionSettings& settings) {
  if (settings.max_packets == 0) return;
  if (count_ != 0 && packet.seq <= at(count_ - 1).seq) return;  // out of order: not kept
  while (count_ >= settings.max_packets) pop_front();
  if (count_ == slots_.size()) grow(settings.max_packets);
  at(count_) = std::move(packet);
  ++count_;
}

void RetransmissionHistory::pop_front() {
  slots_[head_] = StoredPacket{};  // the payload goes now, not when the slot is next written
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void RetransmissionHistory::grow(std::size_t max_packets) {
  const std::size_t capacity = std::min(std::max<std::size_t>(16, 2 * slots_.size()), max_packets);
  std::vector<StoredPacket> slots;
  slots.reserve(capacity);
  for (std::size_t i = 0; i < count_; ++i) slots.push_back(std::move(at(i)));
  slots.resize(capacity);
  slots_ = std::move(slots);
  head_ = 0;
}

void RetransmissionHistory::prune(core::Instant now, const RetransmissionSettings& settings) {
  while (count_ != 0 && now - at(0).sent_at > settings.max_age) pop_front();
  while (count_ > settings.max_packets) pop_front();
}

StoredPacket* RetransmissionHistory::find(std::uint64_t seq, core::Instant now, const RetransmissionSettings& settings) {
  prune(now, settings);
  std::size_t lo = 0, hi = count_;  // first held number not below seq
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).seq < seq) lo = mid + 1;
    else hi = mid;
  }
  if (lo == count_ || at(lo).seq != seq) return nullptr;
  return &at(lo);
}

void ByteWindow::roll(core::Instant now) {
  const std::int64_t slot = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 100;
  if (head_ < 0 || slot - head_ >= std::int64_t(buckets_.size())) {
    buckets_.fill(0);
  } else {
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
    if (double(resent_.total(now) + bytes) > allowed) return false;
  }
  resent_.add(now, bytes);
  return true;
}

}  // namespace tavimo::rtc
