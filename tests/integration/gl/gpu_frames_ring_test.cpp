// The ring's hand-over between decoder and renderer on a fake GPU that records every wait, copy and
// sync: every order of the two sides' steps, checked for ordering on the GPU and for deadlocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/decode/texture_ring.hpp"

namespace tavimo::decode {
namespace {

// Two GPU queues (0: decoder, 1: renderer) as lists of commands; syncs are numbered.
struct FakeGpu {
  enum class Kind { Wait, Copy, Signal };
  struct Command {
    Kind kind;
    std::uintptr_t sync = 0;
    unsigned from = 0, to = 0;
  };
  std::vector<Command> queues[2];
  std::uintptr_t next_sync = 0;
  std::set<std::uintptr_t> released;
  std::vector<std::string> faults;
};

class RecordingQueue final : public RingQueue {
public:
  RecordingQueue(FakeGpu& gpu, int side) : gpu_(gpu), side_(side) {}
  void wait(RingSync sync) override {
    const auto id = reinterpret_cast<std::uintptr_t>(sync);
    if (gpu_.released.contains(id)) gpu_.faults.push_back("wait on a released sync");
    gpu_.queues[side_].push_back({FakeGpu::Kind::Wait, id});
    ++waits;
  }
  bool copy(unsigned from, unsigned to, std::uint32_t, std::uint32_t) override {
    gpu_.queues[side_].push_back({FakeGpu::Kind::Copy, 0, from, to});
    return true;
  }
  RingSync signal() override {
    const auto id = ++gpu_.next_sync;
    gpu_.queues[side_].push_back({FakeGpu::Kind::Signal, id});
    return reinterpret_cast<RingSync>(id);
  }
  void release(RingSync sync) override { gpu_.released.insert(reinterpret_cast<std::uintptr_t>(sync)); }
  int waits = 0;

private:
  FakeGpu& gpu_;
  int side_;
};

std::shared_ptr<SharedTextureRing> fake_ring() {
  auto ring = std::make_shared<SharedTextureRing>();
  ring->width = 4;
  ring->height = 4;
  for (unsigned i = 0; i < SharedTextureRing::kSlots; ++i) ring->slots[i].texture = 1 + i;
  return ring;
}

constexpr unsigned kSourceBase = 100;  // the decoder's texture of frame n is kSourceBase + n
constexpr unsigned kDestBase = 200;    // the renderer's k-th destination is kDestBase + k

// Happens-before over both queues: program order plus signal -> wait. A cycle is a deadlock.
struct GpuOrder {
  std::vector<std::pair<int, std::size_t>> nodes;
  std::map<std::pair<int, std::size_t>, std::size_t> index;
  std::vector<std::vector<bool>> before;  // before[a][b]: a completes before b starts
  bool cycle = false;

  explicit GpuOrder(const FakeGpu& gpu) {
    std::map<std::uintptr_t, std::size_t> signal_of;
    for (int side = 0; side < 2; ++side)
      for (std::size_t i = 0; i < gpu.queues[side].size(); ++i) {
        index[{side, i}] = nodes.size();
        nodes.emplace_back(side, i);
        if (gpu.queues[side][i].kind == FakeGpu::Kind::Signal) signal_of[gpu.queues[side][i].sync] = nodes.size() - 1;
      }
    const std::size_t n = nodes.size();
    std::vector<std::vector<std::size_t>> edges(n);
    for (std::size_t a = 0; a < n; ++a) {
      auto [side, i] = nodes[a];
      if (i + 1 < gpu.queues[side].size()) edges[a].push_back(index[{side, i + 1}]);
      const auto& c = gpu.queues[side][i];
      if (c.kind == FakeGpu::Kind::Wait) {
        auto s = signal_of.find(c.sync);
        if (s != signal_of.end()) edges[s->second].push_back(a);
      }
    }
    before.assign(n, std::vector<bool>(n, false));
    for (std::size_t a = 0; a < n; ++a) {
      std::vector<std::size_t> stack = edges[a];
      while (!stack.empty()) {
        std::size_t b = stack.back();
        stack.pop_back();
        if (before[a][b]) continue;
        before[a][b] = true;
        for (std::size_t c : edges[b]) stack.push_back(c);
      }
      if (before[a][a]) cycle = true;
    }
  }
  bool hb(std::pair<int, std::size_t> a, std::pair<int, std::size_t> b) const {
    return before[index.at(a)][index.at(b)];
  }
};

// Decoder: 'd' writes the next frame. Renderer: 't' takes the newest written frame, 'c' claims it.
struct OrderRun {
  FakeGpu gpu;
  std::vector<std::string> faults;
  int deadlocks = 0;
};

OrderRun run_order(const std::string& order) {
  OrderRun run;
  auto ring = fake_ring();
  RecordingQueue decoder(run.gpu, 0), renderer(run.gpu, 1);
  std::uint64_t taken = 0;  // the frame the renderer holds, 0 = none
  unsigned claims = 0;
  // Where each frame's copy into its slot sits on the decoder's queue.
  std::map<std::uint64_t, std::size_t> write_at;
  struct Read {
    std::uint64_t seq;
    std::size_t at;
  };
  std::vector<Read> reads;
  std::map<std::uint32_t, std::uint64_t> last_claim;  // per slot
  for (char step : order) {
    if (step == 'd') {
      const std::uint64_t n = ring->count + 1;
      const int waits_before = decoder.waits;
      const bool should_wait = n > 3 && last_claim[n % 3] == n - 3;
      auto frame = ring->copy_in(decoder, kSourceBase + static_cast<unsigned>(n));
      if (!frame) {
        run.faults.push_back("copy_in failed: " + frame.error());
        continue;
      }
      if (n == 1 && frame->slot != 1) run.faults.push_back("frame 1 not in slot 1");
      if (frame->seq != n || frame->slot != n % 3) run.faults.push_back("frame numbering");
      if ((decoder.waits > waits_before) != should_wait)
        run.faults.push_back("frame " + std::to_string(n) + (should_wait ? ": no wait on volta" : ": needless wait"));
      for (std::size_t i = run.gpu.queues[0].size(); i-- > 0;)
        if (run.gpu.queues[0][i].kind == FakeGpu::Kind::Copy) {
          write_at[n] = i;
          break;
        }
    } else if (step == 't') {
      taken = ring->count;
    } else if (step == 'c' && taken != 0) {
      const auto slot = static_cast<std::uint32_t>(taken % 3);
      last_claim[slot] = taken;
      const unsigned dest = kDestBase + claims++;
      if (ring->claim(renderer, taken, slot, dest)) {
        for (std::size_t i = run.gpu.queues[1].size(); i-- > 0;)
          if (run.gpu.queues[1][i].kind == FakeGpu::Kind::Copy) {
            reads.push_back({taken, i});
            break;
          }
      }
      taken = 0;
    }
  }
  for (auto& f : run.gpu.faults) run.faults.push_back(f);
  GpuOrder hb(run.gpu);
  if (hb.cycle) {
    ++run.deadlocks;
    return run;
  }
  // Each copied frame was completely written before its read, and its slot is not rewritten until
  // the read is done.
  for (const auto& r : reads) {
    if (!hb.hb({0, write_at.at(r.seq)}, {1, r.at}))
      run.faults.push_back("frame " + std::to_string(r.seq) + " read before its ida");
    if (auto next = write_at.find(r.seq + 3); next != write_at.end() && !hb.hb({1, r.at}, {0, next->second}))
      run.faults.push_back("frame " + std::to_string(r.seq) + " overwritten while read");
  }
  return run;
}

// Every interleaving of `a` and `b` that keeps each one's order.
void interleavings(const std::string& a, const std::string& b, std::string& prefix, std::vector<std::string>& out) {
  if (a.empty() && b.empty()) {
    out.push_back(prefix);
    return;
  }
  if (!a.empty()) {
    prefix.push_back(a[0]);
    interleavings(a.substr(1), b, prefix, out);
    prefix.pop_back();
  }
  if (!b.empty()) {
    prefix.push_back(b[0]);
    interleavings(a, b.substr(1), prefix, out);
    prefix.pop_back();
  }
}

TEST(GpuFramesRing, EveryOrderOfBothSidesKeepsTheSlotsApartWithoutDeadlock) {
  std::vector<std::string> orders;
  std::string prefix;
  interleavings("ddddddd", "tctctc", prefix, orders);
  ASSERT_EQ(orders.size(), 1716u);  // 13 choose 6
  int deadlocks = 0;
  std::size_t faulty = 0;
  for (const auto& order : orders) {
    OrderRun run = run_order(order);
    deadlocks += run.deadlocks;
    if (!run.faults.empty() && faulty++ < 5) ADD_FAILURE() << order << ": " << run.faults.front();
  }
  EXPECT_EQ(deadlocks, 0);
  EXPECT_EQ(faulty, 0u);
}

// The protocol's named cases, step by step.
TEST(GpuFramesRing, DecoderWaitsOnlyForTheClaimedFrameItOverwrites) {
  FakeGpu gpu;
  auto ring = fake_ring();
  RecordingQueue decoder(gpu, 0), renderer(gpu, 1);
  for (unsigned n = 1; n <= 3; ++n) ASSERT_TRUE(ring->copy_in(decoder, kSourceBase + n));
  EXPECT_EQ(decoder.waits, 0);  // slots written for the first time never wait
  EXPECT_EQ(gpu.queues[0][0].to, ring->slots[1].texture);
  EXPECT_TRUE(ring->claim(renderer, 3, 0, kDestBase));
  for (unsigned n = 4; n <= 5; ++n) ASSERT_TRUE(ring->copy_in(decoder, kSourceBase + n));
  EXPECT_EQ(decoder.waits, 0);  // frames 1 and 2 were never claimed
  ASSERT_TRUE(ring->copy_in(decoder, kSourceBase + 6));
  EXPECT_EQ(decoder.waits, 1);  // frame 6 overwrites the claimed frame 3
  EXPECT_EQ(gpu.queues[0][gpu.queues[0].size() - 3].sync, reinterpret_cast<std::uintptr_t>(ring->slots[0].volta));
}

TEST(GpuFramesRing, LateClaimCopiesNothingButStillSignalsVolta) {
  FakeGpu gpu;
  auto ring = fake_ring();
  RecordingQueue decoder(gpu, 0), renderer(gpu, 1);
  for (unsigned n = 1; n <= 10; ++n) ASSERT_TRUE(ring->copy_in(decoder, kSourceBase + n));
  EXPECT_FALSE(ring->claim(renderer, 7, 1, kDestBase));
  ASSERT_EQ(gpu.queues[1].size(), 1u);
  EXPECT_EQ(gpu.queues[1][0].kind, FakeGpu::Kind::Signal);
  EXPECT_EQ(ring->slots[1].taken.load(), 7u);
  EXPECT_NE(ring->slots[1].volta, nullptr);
  EXPECT_FALSE(ring->claim(renderer, 1, 3, kDestBase));  // no slot 3
}

}  // namespace
}  // namespace tavimo::decode
