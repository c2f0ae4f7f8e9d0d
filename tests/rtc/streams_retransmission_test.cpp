#include "rtc/streams/retransmission.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace tavimo::rtc {
namespace {

using std::chrono::milliseconds;

// The history as a plain deque: what the ring must keep and find.
struct ModelHistory {
  std::deque<std::pair<std::uint64_t, core::Instant>> held;
  void store(std::uint64_t seq, core::Instant at, const RetransmissionSettings& s) {
    if (s.max_packets == 0 || (!held.empty() && seq <= held.back().first)) return;
    held.emplace_back(seq, at);
    while (held.size() > s.max_packets) held.pop_front();
  }
  void prune(core::Instant now, const RetransmissionSettings& s) {
    while (!held.empty() && now - held.front().second > s.max_age) held.pop_front();
    while (held.size() > s.max_packets) held.pop_front();
  }
  bool find(std::uint64_t seq, core::Instant now, const RetransmissionSettings& s) {
    prune(now, s);
    for (const auto& [q, at] : held)
      if (q == seq) return true;
    return false;
  }
};

// Gaps, repeats and late numbers, with the count cap raised and lowered on the way, so the ring
// grows while wrapped and shrinks below what it holds.
TEST(StreamsRetransmission, HistoryMatchesAPlainQueue) {
  std::mt19937 rng(11);
  const std::size_t caps[] = {1, 5, 16, 40, 100, 0};
  RetransmissionSettings settings{16, milliseconds(200), std::nullopt};
  RetransmissionHistory history;
  ModelHistory model;
  core::Instant now{};
  std::uint64_t seq = 100;
  for (int step = 0; step < 20000; ++step) {
    if (step % 97 == 0) settings.max_packets = caps[rng() % std::size(caps)];
    now += milliseconds(rng() % 3);
    const unsigned r = rng() % 10;
    if (r < 6) {
      seq += 1 + rng() % 3;
      const std::uint64_t s = rng() % 20 == 0 ? seq - 5 : seq;  // now and then a late one, not kept
      StoredPacket p;
      p.seq = s;
      p.payload.assign(4, std::uint8_t(s));
      p.sent_at = now;
      history.store(std::move(p), settings);
      model.store(s, now, settings);
    } else {
      const std::uint64_t want = seq - rng() % 60;
      const bool held = model.find(want, now, settings);
      StoredPacket* p = history.find(want, now, settings);
      ASSERT_EQ(p != nullptr, held) << "step " << step << " seq " << want;
      if (p) {
        EXPECT_EQ(p->seq, want);
        EXPECT_EQ(p->payload, std::vector<std::uint8_t>(4, std::uint8_t(want)));
      }
    }
    if (step % 10 == 0) {
      // Everything held is found where it is.
      model.prune(now, settings);
      history.prune(now, settings);
      const auto held = model.held;
      for (const auto& [q, at] : held) {
        StoredPacket* p = history.find(q, now, settings);
        ASSERT_TRUE(p) << "step " << step << " seq " << q;
        EXPECT_EQ(p->seq, q);
      }
    }
    ASSERT_EQ(history.size(), model.held.size());
    ASSERT_EQ(history.newest(), model.held.empty() ? std::nullopt : std::optional(model.held.back().first));
  }
}

}  // namespace
}  // namespace tavimo::rtc
