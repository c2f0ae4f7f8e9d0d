#pragma once
// Surround capture of one application: its 7.1 streams on the virtual sink recorded as 8-channel float
// in the 7.1 map (never remixed by the server), folded to stereo and pushed into the mixer input's feed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/audio_mixer/capture_feed.hpp"
#include "platform/pulse_capture.hpp"

namespace tavimo::audio_mixer {

inline constexpr float kDownmixCentre = 0.70710677f;
inline constexpr std::chrono::seconds kSurroundCaptureReady{5};
inline constexpr std::chrono::milliseconds kSurroundCaptureWait{100};

// Interleaved FL FR FC LFE RL RR SL SR frames to interleaved stereo, in single precision:
// L = (FL + k FC) + k (RL + SL), R = (k FC + FR) + k (RR + SR); LFE dropped, a partial frame ignored,
// nothing clipped. `out` is cleared first.
void downmix_7_1_to_stereo(std::span<const float> samples, std::vector<float>& out);

// The capture thread (process-tree capture of `pid` on `sink` in 7.1); its channel reports the process's
// end or a failure once. None when the thread cannot start: the system's text.
std::expected<std::unique_ptr<platform::PulseTreeCapture>, std::string> spawn_surround_capture(
    std::uint32_t pid, int pidfd, const std::string& sink, std::shared_ptr<CaptureFeed> feed);

}  // namespace tavimo::audio_mixer
