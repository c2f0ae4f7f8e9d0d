#pragma once
// Launch descriptions of the receive pipelines. Pure: the error text of a failed parse quotes them.
#include <cstdint>
#include <string>

#include "app/decode/common/video_codec.hpp"
#include "app/decode/decoder_choice.hpp"
#include "app/decode/receive_element_profile.hpp"

namespace tavimo::decode {

// Whether a pipeline takes the profile's GPU row: a hardware decoder with GPU frames on, in a depth
// that row negotiates.
bool uses_gpu_row(const ReceiveElementProfile& profile, const DecoderChoice& decoder, bool sixteen_bit,
                  bool gpu_frames);

std::string video_receive_description(const ReceiveElementProfile& profile, VideoCodec codec,
                                      std::uint8_t payload_type, const DecoderChoice& decoder, bool low_latency,
                                      bool sixteen_bit, bool gpu_frames);
// With this build's profile and the process's GPU frames mode.
std::string video_receive_description(VideoCodec codec, std::uint8_t payload_type, const DecoderChoice& decoder,
                                      bool low_latency, bool sixteen_bit);

std::string audio_receive_description(const ReceiveElementProfile& profile, std::uint8_t payload_type,
                                      bool low_latency);
std::string audio_receive_description(std::uint8_t payload_type, bool low_latency);

}  // namespace tavimo::decode
