#include "app/audio_mixer/surround/capture.hpp"

#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/texts.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavimo::audio_mixer {

// Every product and sum rounds to single precision on its own: no fused multiply-add.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
void downmix_7_1_to_stereo(std::span<const float> samples, std::vector<float>& out) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const std::size_t frames = samples.size() / 8;
  out.resize(frames * 2);
  const float k = kDownmixCentre;
  const float* in = samples.data();
  float* o = out.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two frames at a time, lanes L0 R0 L1 R1, with the scalar form's operations in its order (a sum's
  // operands may swap: IEEE addition is commutative).
  const __m128 kv = _mm_set1_ps(k);
  for (; i + 2 <= frames; i += 2, in += 16, o += 4) {
    const __m128 a0 = _mm_loadu_ps(in), b0 = _mm_loadu_ps(in + 4);
    const __m128 a1 = _mm_loadu_ps(in + 8), b1 = _mm_loadu_ps(in + 12);
    const __m128 front = _mm_movelh_ps(a0, a1);                             // FL FR FL FR
    const __m128 centre = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 2, 2, 2));  // FC FC FC FC
    const __m128 back = _mm_add_ps(_mm_movelh_ps(b0, b1), _mm_movehl_ps(b1, b0));  // RL+SL RR+SR ...
    const __m128 sum = _mm_add_ps(_mm_add_ps(front, _mm_mul_ps(kv, centre)), _mm_mul_ps(kv, back));
    _mm_storeu_ps(o, sum);
  }
#endif
  for (; i < frames; ++i, in += 8, o += 2) {
    const float centre = k * in[2];
    o[0] = (in[0] + centre) + k * (in[4] + in[6]);
    o[1] = (centre + in[1]) + k * (in[5] + in[7]);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

std::expected<std::unique_ptr<platform::PulseTreeCapture>, std::string> spawn_surround_capture(
    std::uint32_t pid, int pidfd, const std::string& sink, std::shared_ptr<CaptureFeed> feed) {
  platform::TreeCaptureOptions o;
  o.pid = pid;
  o.pidfd = pidfd;
  o.fold = downmix_7_1_to_stereo;
  o.sink = sink;
  o.parent_of = process_parent;
  o.ready_wait = kSurroundCaptureReady;
  o.ready_text = texts::kSurroundCaptureSilent;
  o.call_timeout = kSurroundCaptureWait;
  return platform::PulseTreeCapture::start(
      std::move(o), [feed = std::move(feed)](std::span<const float> stereo) { return push_to_feed(*feed, stereo); });
}

}  // namespace tavimo::audio_mixer
