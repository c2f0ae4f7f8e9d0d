// Reorder buffer cost per packet (push + release) for in-order, 1 % reordered and 0.5 % lost streams of
// 1200-byte packets, in both hold modes, beside a plain std::deque push_back/pop_front of the same
// packets as the limit. Packets are moved in and recycled from the output, so nothing is allocated or
// copied in the measured loop; 65536 packets make the sequence numbers wrap exactly between rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "app/decode/common/reorder_buffer.hpp"
#include "app/decode/common/rtp_packet.hpp"

using tavimo::decode::ReorderBuffer;
using tavimo::decode::RtpBytes;

namespace {

// 65536 is the full range of a 16-bit sequence number, so pool slot i holds the packet numbered i,
// and a packet that comes out is put back by its own number alone.
constexpr std::size_t kPackets = 65536;
constexpr std::size_t kPayload = 1200 - tavimo::decode::kRtpHeaderSize;
// Simulated time between two arrivals: one full round spans 65536 * 100 us, about 6.55 s.
constexpr auto kSpacing = std::chrono::microseconds{100};  // 10 000 packets/s
constexpr int kRounds = 8;
constexpr int kRepeats = 5;

std::vector<RtpBytes> make_pool() {
  std::vector<RtpBytes> pool;
  pool.reserve(kPackets);
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  for (std::size_t i = 0; i < kPackets; ++i) {
    pool.push_back(tavimo::decode::build_rtp_packet(96, false, static_cast<std::uint16_t>(i), 0, 0x1234, payload));
  }
  return pool;
}

enum class Stream { InOrder, Reordered, Lost };

// Arrival order as indices into the pool.
std::vector<std::uint32_t> arrival_order(Stream stream) {
  std::vector<std::uint32_t> order(kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) order[i] = i;
  // The fixed seed gives the same disorder on every run of a build, so figures can be compared.
  std::mt19937 rng(14);
  std::uniform_real_distribution<double> u(0, 1);
  if (stream == Stream::Reordered) {
    for (std::size_t i = 0; i + 1 < kPackets; ++i) {
      if (u(rng) < 0.01) {
        std::swap(order[i], order[i + 1]);
        // Steps over the packet just pushed back, which could otherwise be swapped again and drift
        // further. A swap at 1 turns 0 1 2 3 into 0 2 1 3 and the next draw is for place 3, so no
        // packet is more than one place late.
        ++i;
      }
    }
  } else if (stream == Stream::Lost) {
    // Lost packets are missing from the order, about 328 of 65536, and the same ones in every
    // round. Their pool slots are simply not touched.
    std::erase_if(order, [&](std::uint32_t) { return u(rng) < 0.005; });
  }
  return order;
}

struct Figure {
  double ns_per_packet;
  std::size_t delivered;
};

// Keeps the fastest of the repeats, each with a new buffer, while the delivered count is that of
// the last one. The pool must be full on entry, since packets are moved out of it.
Figure run_reorder(std::vector<RtpBytes>& pool, const std::vector<std::uint32_t>& order, bool low_latency) {
  double best = 1e30;
  std::size_t delivered = 0;
  for (int r = 0; r < kRepeats; ++r) {
    ReorderBuffer buffer(low_latency);
    // Time moves only by kSpacing, so how long a packet is held depends on the arrivals and not on
    // the speed of the machine.
    tavimo::core::Instant now{std::chrono::seconds{1}};
    std::vector<RtpBytes> out;
    out.reserve(8192);
    delivered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint32_t index : order) {
        buffer.push(std::move(pool[index]), now, out);
        // A push may hand out none, one or several packets, and not always the one just given, so
        // the slot comes from the packet and not from index. The next round takes its packets from
        // these slots.
        for (RtpBytes& p : out) pool[*tavimo::decode::rtp_sequence_number(p)] = std::move(p);
        delivered += out.size();
        out.clear();
        now += kSpacing;
      }
    }
    // A second past the last arrival, to bring out what is still held. This drain is timed;
    // putting its packets back is not.
    buffer.release(now + std::chrono::seconds{1}, out);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (RtpBytes& p : out) pool[*tavimo::decode::rtp_sequence_number(p)] = std::move(p);
    delivered += out.size();
    best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count() /
                              static_cast<double>(order.size() * kRounds));
  }
  return {best, delivered};
}

// Same moves and the same return by sequence number as the reorder run, so that cost is in both
// figures. The queue holds one packet at most.
Figure run_deque(std::vector<RtpBytes>& pool, const std::vector<std::uint32_t>& order) {
  double best = 1e30;
  std::size_t delivered = 0;
  for (int r = 0; r < kRepeats; ++r) {
    std::deque<RtpBytes> queue;
    delivered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint32_t index : order) {
        queue.push_back(std::move(pool[index]));
        RtpBytes p = std::move(queue.front());
        queue.pop_front();
        pool[*tavimo::decode::rtp_sequence_number(p)] = std::move(p);
        ++delivered;
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count() /
                              static_cast<double>(order.size() * kRounds));
  }
  return {best, delivered};
}

}  // namespace

int main() {
  std::vector<RtpBytes> pool = make_pool();
  std::printf("%-12s %-14s %12s %12s %8s %12s\n", "stream", "mode", "ns/packet", "deque ns", "ratio", "delivered");
  for (Stream stream : {Stream::InOrder, Stream::Reordered, Stream::Lost}) {
    const auto order = arrival_order(stream);
    const char* name = stream == Stream::InOrder ? "in-order" : stream == Stream::Reordered ? "1% reorder" : "0.5% lost";
    // One deque run for each stream is the divisor for both hold modes.
    const Figure limit = run_deque(pool, order);
    for (bool low_latency : {true, false}) {
      const Figure f = run_reorder(pool, order, low_latency);
      std::printf("%-12s %-14s %12.1f %12.1f %8.2f %12zu\n", name, low_latency ? "low latency" : "jitter buffer",
                  f.ns_per_packet, limit.ns_per_packet, f.ns_per_packet / limit.ns_per_packet, f.delivered);
    }
  }
  return 0;
}
