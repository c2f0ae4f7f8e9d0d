// Cost of each receiver latency-trace stamp with 200 frames open, beside the limit it is held to:
// one uncontended mutex lock/unlock plus one std::map find among 256 keys. Goal: every stamp
// within 2x of that limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "app/decode/common/latency_trace.hpp"

using namespace tavimo::decode;
using Clock = std::chrono::steady_clock;
using tavimo::core::Instant;
using tavimo::core::WallTime;

namespace {

// Simulates a 60 Hz stream passing through ReceiverLatencyTrace and reports the mean cost of each
// call beside a lock-and-find baseline. run_trace slides a window over the frames in batches: the
// newest batch gets its packets, the batch 100 frames older gets the jitter to slot stamps, and
// the batch 200 frames older gets its texture stamp. Times handed to the trace are computed from
// the frame number; the real clock only measures cost. main alternates baseline and trace runs and
// compares their medians.
constexpr std::uint32_t kBatch = 20;            // frames stamped together between clock reads
constexpr std::uint32_t kLagBatches = 5;        // 100 frames between first packet and jitter output,
                                                // 100 more between jitter output and texture
constexpr std::uint32_t kPacketsPerFrame = 10;
constexpr std::uint32_t kSteps = 20000;         // 400,000 frames per run
constexpr int kRuns = 5;

// The enumerators index the totals, counts, results and kNames, and kKinds, being last, sizes
// those arrays. A new kind goes before kKinds, with its name at the same position in kNames.
enum Kind { Packet, Jitter, DecoderIn, DecoderOut, Sink, Slot, Texture, Summary, kKinds };
constexpr std::array<const char*, kKinds> kNames = {"stamp_packet (per packet)", "stamp_jitter_output",
                                                    "stamp_decoder_input",       "stamp_decoder_output",
                                                    "stamp_sink",                "stamp_slot",
                                                    "stamp_texture",             "receive_stage_summary"};

struct Run {
  std::array<double, kKinds> ns{};
  // These starting values let the first sample replace both bounds.
  std::size_t open_min = SIZE_MAX, open_max = 0;
};

Instant at_ns(std::uint64_t ns) { return Instant{std::chrono::nanoseconds{ns}}; }
WallTime wall_ns(std::uint64_t ns) { return WallTime{std::chrono::seconds{1'700'000'000} + std::chrono::nanoseconds{ns}}; }

double elapsed_ns(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

Run run_trace() {
  // The trace's text goes to a callback that only keeps the string from being optimized away, so
  // no printing enters the timings.
  ReceiverLatencyTrace trace([](std::string r) { benchmark::DoNotOptimize(r); });
  std::array<double, kKinds> total{};
  std::array<std::uint64_t, kKinds> count{};
  const std::uint64_t frame_ns = 16'666'667;
  // RTP video runs on a 90 kHz clock, so 1500 ticks are 1/60 s, matching the 16,666,667 ns frame
  // step.
  auto rtp_of = [](std::uint32_t frame) { return frame * 1500u; };
  auto pts_of = [](std::uint32_t frame) { return std::uint64_t{frame} * 16'666'667u; };
  std::uint32_t open = 0;
  Run run;

  // Reads the clock once around 20 frames, which spreads the cost of the reads over the batch. The
  // count grows by calls, not frames: a packet batch adds 20 * 10 = 200.
  auto timed = [&](Kind kind, std::uint32_t first_frame, std::uint32_t per_frame, auto&& stamp) {
    auto start = Clock::now();
    for (std::uint32_t f = first_frame; f < first_frame + kBatch; ++f) stamp(f);
    total[kind] += elapsed_ns(start);
    count[kind] += std::uint64_t{kBatch} * per_frame;
  };

  // At step 10, the first one measured, packets go to frames 200-219, the middle stamps to frames
  // 100-119 and the texture stamp to frames 0-19. The 10 extra steps fill the window first.
  for (std::uint32_t step = 0; step < kSteps + 2 * kLagBatches; ++step) {
    bool measure = step >= 2 * kLagBatches;  // once both stretches are full
    auto sample = [&](Kind kind, std::uint32_t batch, std::uint32_t per_frame, auto&& stamp) {
      if (measure) {
        timed(kind, batch * kBatch, per_frame, stamp);
      } else {
        // Warm-up steps make the same calls untimed, so the trace holds the same open frames it
        // would after measured steps.
        for (std::uint32_t f = batch * kBatch; f < (batch + 1) * kBatch; ++f) stamp(f);
      }
    };
    sample(Packet, step, kPacketsPerFrame, [&](std::uint32_t f) {
      std::uint64_t t = f * frame_ns;
      for (std::uint32_t p = 0; p < kPacketsPerFrame; ++p) {
        // Arrival times advance by 1 us a packet while the first wall time stays fixed for the
        // frame; the flag is true only for the tenth packet.
        trace.stamp_packet(rtp_of(f), p + 1 == kPacketsPerFrame, 1212, wall_ns(t), at_ns(t + p * 1000),
                           wall_ns(t + p * 1000));
      }
    });
    open += kBatch;
    if (step >= kLagBatches) {
      std::uint32_t b = step - kLagBatches;
      auto later = [&](std::uint32_t f, std::uint64_t us) { return at_ns(f * frame_ns + us * 1000); };
      // This is the one stamp given both the RTP time and the pts. Packets are keyed by the former
      // and later stages by the latter, so it must come between them.
      sample(Jitter, b, 1, [&](std::uint32_t f) { trace.stamp_jitter_output(rtp_of(f), pts_of(f), true, later(f, 200)); });
      sample(DecoderIn, b, 1, [&](std::uint32_t f) { trace.stamp_decoder_input(pts_of(f), later(f, 300)); });
      sample(DecoderOut, b, 1, [&](std::uint32_t f) { trace.stamp_decoder_output(pts_of(f), later(f, 400)); });
      sample(Sink, b, 1, [&](std::uint32_t f) { trace.stamp_sink(pts_of(f), later(f, 500)); });
      sample(Slot, b, 1, [&](std::uint32_t f) { trace.stamp_slot(pts_of(f), later(f, 600), false); });
    }
    if (step >= 2 * kLagBatches) {
      std::uint32_t b = step - 2 * kLagBatches;
      sample(Texture, b, 1, [&](std::uint32_t f) {
        std::uint64_t t = f * frame_ns + 700'000;
        benchmark::DoNotOptimize(trace.stamp_texture(pts_of(f), at_ns(t), wall_ns(t)));
      });
      // Cannot wrap below zero: by the first subtraction, 11 batches have been added.
      open -= kBatch;
      // Once a second of frames, as the reception tick does.
      if (measure && step % 3 == 0) {
        auto start = Clock::now();
        // Every third step is 60 frames, a second of stream time. The time passed is where the
        // batch just finished ends, so step 12 (b = 2) gives 60 frame steps.
        benchmark::DoNotOptimize(receive_stage_summary(trace, at_ns((b + 1) * kBatch * frame_ns), 0));
        total[Summary] += elapsed_ns(start);
        count[Summary] += 1;
      }
    }
    if (measure) {
      // Sampled after the texture batch has closed its frames, so it reads 200; within a step the
      // count peaks at 220. It is the benchmark's own tally, not a value read from the trace.
      run.open_min = std::min<std::size_t>(run.open_min, open);
      run.open_max = std::max<std::size_t>(run.open_max, open);
    }
  }
  for (int k = 0; k < kKinds; ++k) run.ns[k] = count[k] ? total[k] / static_cast<double>(count[k]) : 0;
  return run;
}

// The limit: an uncontended lock/unlock around a find among 256 keys of a map of frame records.
double limit_ns() {
  std::mutex mutex;
  std::map<std::uint64_t, ReceivedFrameRecord> map;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < 256; ++i) {
    map[i * 16'666'667] = ReceivedFrameRecord{};
    keys.push_back(i * 16'666'667);
  }
  // A fixed shuffle so the finds do not walk one path.
  for (std::size_t i = 0; i < keys.size(); ++i) std::swap(keys[i], keys[(i * 97 + 31) % keys.size()]);
  constexpr std::uint32_t kOps = 4'000'000;
  auto start = Clock::now();
  for (std::uint32_t i = 0; i < kOps; i += kBatch) {
    // Uses the same batches of 20 as the trace loop. The lock is taken and released for each find,
    // and the mask wraps the index because 256 is a power of two.
    for (std::uint32_t j = 0; j < kBatch; ++j) {
      std::lock_guard lock(mutex);
      auto it = map.find(keys[(i + j) & 255]);
      benchmark::DoNotOptimize(it);
    }
  }
  return elapsed_ns(start) / kOps;
}

// Sorts its own copy and takes the middle element, index 2 of 5 runs. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> limits;
  std::array<std::vector<double>, kKinds> stamps;
  std::size_t open_min = SIZE_MAX, open_max = 0;
  for (int r = 0; r < kRuns; ++r) {
    // Taking the limit next to each trace run lets slow drift in machine speed fall on both sides
    // of the comparison.
    limits.push_back(limit_ns());
    Run run = run_trace();
    for (int k = 0; k < kKinds; ++k) stamps[k].push_back(run.ns[k]);
    open_min = std::min(open_min, run.open_min);
    open_max = std::max(open_max, run.open_max);
  }
  double limit = median(limits);
  std::printf("receiver latency trace, %zu-%zu frames open, median of %d runs\n", open_min, open_max, kRuns);
  std::printf("%-28s %10.1f ns\n", "limit: lock + map find/256", limit);
  bool all_within = true;
  for (int k = 0; k < kKinds; ++k) {
    double ns = median(stamps[k]);
    if (k == Summary) {
      std::printf("%-28s %10.1f ns  (once a second; not held to the limit)\n", kNames[k], ns);
      continue;
    }
    // With a limit of 40 ns, a stamp of 80 ns still passes at 2.00x. One stamp over the bound
    // makes the whole goal missed.
    bool within = ns <= 2 * limit;
    all_within = all_within && within;
    std::printf("%-28s %10.1f ns  %.2fx %s\n", kNames[k], ns, ns / limit, within ? "ok" : "OVER 2x");
  }
  std::printf("goal (every stamp within 2x of the limit): %s\n", all_within ? "met" : "missed");
  return 0;
}
