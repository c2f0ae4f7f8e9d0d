#pragma once
// Whether the mixer can run here: a PulseAudio server answers and GStreamer has every element the mixer's
// pipelines name. None when it can, else the first reason found.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::audio_mixer {

inline constexpr std::array<std::string_view, 12> kMixerElements{
    "appsrc", "appsink", "audiomixer", "audiotestsrc", "audioconvert", "audioresample",
    "volume", "level",   "audiodynamic", "opusenc",    "rtpopuspay",   "pulsesrc"};

struct AvailabilityProbe {
  std::function<bool()> server_answers;
  std::function<bool(std::string_view factory)> has_element;
};
// The real server and GStreamer's element registry.
AvailabilityProbe system_availability_probe();

std::optional<std::string> mixer_availability(const AvailabilityProbe& probe);
std::optional<std::string> mixer_availability();
// mixer_availability() gave none: computed once for the whole process.
bool mixer_available();

}  // namespace tavimo::audio_mixer
