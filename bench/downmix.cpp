// The 7.1-to-stereo fold in input samples per second on blocks of 480 and 4800 frames, beside a memcpy
// of the same input as the limit, with the result checked bit for bit against a scalar reference.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "app/audio_mixer/surround/capture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Works one frame of eight samples at a time: sample 2, scaled by k, goes into both sides, 4 and 6
// into the left, 5 and 7 into the right, and sample 3 is not used. A tail shorter than eight
// samples is dropped.
void reference(const std::vector<float>& in, std::vector<float>& out) {
  out.clear();
  const float k = 0.70710677f;
  for (std::size_t f = 0; f + 8 <= in.size(); f += 8) {
    const float* x = &in[f];
    // volatile makes every intermediate a stored float, so the compiler cannot fuse a multiply
    // with the following add; a fused step rounds once instead of twice and could change the last
    // bit.
    volatile float c = k * x[2];
    volatile float l = x[0] + c;
    volatile float r = c + x[1];
    volatile float bl = k * (x[4] + x[6]);
    volatile float br = k * (x[5] + x[7]);
    out.push_back(l + bl);
    out.push_back(r + br);
  }
}

template <class F>
double samples_per_second(std::size_t samples, F&& body) {
  std::size_t rounds = 0;
  const auto start = Clock::now();
  auto now = start;
  // The clock is read once per 64 calls to keep its cost out of the rate; at 480 frames a batch is
  // 3840 x 64 = 245760 samples.
  do {
    for (int i = 0; i < 64; ++i) body();
    rounds += 64;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(500));
  return static_cast<double>(samples * rounds) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  int rc = 0;
  for (std::size_t frames : {480u, 4800u}) {
    std::vector<float> in(frames * 8);
    for (auto& v : in) v = sample(random);
    std::vector<float> out, ref, copy(in.size());
    tavimo::audio_mixer::downmix_7_1_to_stereo(in, out);
    reference(in, ref);
    const bool same = out.size() == ref.size() && std::memcmp(out.data(), ref.data(), out.size() * sizeof(float)) == 0;
    const double fold = samples_per_second(in.size(), [&] {
      tavimo::audio_mixer::downmix_7_1_to_stereo(in, out);
      // Tells the compiler the output may be read here, so the work cannot be optimised away.
      asm volatile("" : : "r"(out.data()) : "memory");
    });
    const double limit = samples_per_second(in.size(), [&] {
      std::memcpy(copy.data(), in.data(), in.size() * sizeof(float));
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("%5zu frames: downmix %8.1f Msamples/s, memcpy %8.1f Msamples/s, ratio %5.1f %%, bit-identical %s\n",
                frames, fold / 1e6, limit / 1e6, 100 * fold / limit, same ? "yes" : "NO");
    if (!same) rc = 1;
  }
  return rc;
}
