#pragma once
// The platform's element texts of the receive pipelines. `windows_receive_profile` keeps the
// Direct3D 11 and WASAPI elements; `linux_receive_profile` is what runs on this build.
#include <array>
#include <string>
#include <string_view>

#include "app/decode/common/video_codec.hpp"
#include "app/decode/decoder_choice.hpp"

namespace tavimo::decode {

// Decoder table rows of one codec, in preference order; unused rows have an empty name.
using DecoderRow = std::array<DecoderChoice, 3>;

struct ReceiveElementProfile {
  // Hardware decoder, frames stay on the GPU: the convert element and the memory feature of its caps.
  std::string_view gpu_convert;
  std::string_view gpu_caps_feature;  // e.g. "(memory:D3D11Memory)"
  // Whether the GPU row negotiates 16-bit frames; a 16-bit stream takes the download row otherwise.
  bool gpu_sixteen_bit = true;
  // Hardware decoder, frames come back to system memory: "{fmt}" stands for the output format.
  std::string_view download_convert;
  // The audio sink, without the low-latency deadline.
  std::string audio_sink;
  // Indexed by VideoCodec.
  std::array<DecoderRow, kVideoCodecCount> decoders;
};

const ReceiveElementProfile& windows_receive_profile();
// The audio sink is "pulsesink" when a PulseAudio server answers (asked once per process), else
// "fakesink sync=true", which plays the sound out on the clock (the first audio pipeline says so).
const ReceiveElementProfile& linux_receive_profile();
// The profile of this build.
const ReceiveElementProfile& receive_profile();

// The audio sink's element factory name (its first word).
std::string_view audio_sink_element(const ReceiveElementProfile& profile);

// Whether a PulseAudio server accepts a connection ($PULSE_SERVER's unix socket, else the user's
// runtime folder). Not cached.
bool pulse_server_answers();

}  // namespace tavimo::decode
