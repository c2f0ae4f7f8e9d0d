#include "app/audio_mixer/surround/capture.hpp"

#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/texts.hpp"

// Every product and sum rounds to single precision on its own: no fused multiply-add.
#pragma STDC FP_CONTRACT OFF

namespace tavimo::audio_mixer {

void downmix_7_1_to_stereo(std::span<const float> samples, std::vector<float>& out) {
  const std::size_t frames = samples.size() / 8;
  out.resize(frames * 2);
  const float k = kDownmixCentre;
  const float* in = samples.data();
  float* o = out.data();
  for (std::size_t i = 0; i < frames; ++i, in += 8, o += 2) {
    const float centre = k * in[2];
    o[0] = (in[0] + centre) + k * (in[4] + in[6]);
    o[1] = (centre + in[1]) + k * (in[5] + in[7]);
  }
}

std::expected<std::unique_ptr<platform::PulseTreeCapture>, std::string> spawn_surround_capture(
    std::uint32_t pid, int pidfd, const std::string& sink, std::shared_ptr<CaptureFeed> feed) {
  platform::TreeCaptureOptions o;
  o.pid = pid;
  o.pidfd = pidfd;
  o.surround = true;
  o.sink = sink;
  o.parent_of = process_parent;
  o.ready_wait = kSurroundCaptureReady;
  o.ready_text = texts::kSurroundCaptureSilent;
  o.call_timeout = kSurroundCaptureWait;
  return platform::PulseTreeCapture::start(
      std::move(o), [feed = std::move(feed), stereo = std::vector<float>()](std::span<const float> samples) mutable {
        downmix_7_1_to_stereo(samples, stereo);
        return push_to_feed(*feed, stereo);
      });
}

}  // namespace tavimo::audio_mixer
