#pragma once
// The converter ! encoder ! payloader text of one video stream of the publish pipeline (pure text).
// The encoder is named "enc" or "enc_<suffix>", the payloader "pay" or "pay_<suffix>".
#include <cstdint>
#include <string>
#include <string_view>

#include "app/capture/element_profile.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::capture {

// `size_caps` is empty, ",width=W,height=H,pixel-aspect-ratio=1/1" or ",height=H,pixel-aspect-ratio=1/1";
// the codec is the preset's, remote-control mode picks the low-latency rate texts.
std::string encoder_chain_description(const ElementProfile& profile, const settings::Preset& preset,
                                      const EncoderChoice& encoder, std::uint32_t kbps, std::uint32_t gop,
                                      std::string_view size_caps, std::string_view name_suffix,
                                      std::uint8_t payload_type, bool hdr);

// The rate-control properties of a hardware encoder, by its factory's prefix; begins with a space.
std::string encoder_rate_properties(std::string_view factory, std::uint32_t kbps, std::uint32_t gop,
                                    bool low_latency);

}  // namespace tavimo::capture
