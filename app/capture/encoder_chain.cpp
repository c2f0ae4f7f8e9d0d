/*
 * Builds one stream's launch text in three pieces: a converter from the platform profile, an
 * encoder with its rate control, and a payloader chosen by codec. The software encoders have their
 * own branches, while the remaining ones take their properties from encoder_rate_properties. The
 * pixel format the converter produces and the caps behind the encoder have to agree, which is why
 * both depend on the same HDR decision.
 */
#include "app/capture/encoder_chain.hpp"

#include <fmt/format.h>

namespace tavimo::capture {
namespace {

using settings::VideoCodec;

// The leading " ! " lets these be appended straight to an encoder's properties, and an empty
// string leave the chain intact.
constexpr std::string_view kH264Caps = " ! video/x-h264,profile=main";
constexpr std::string_view kMain10Caps = " ! video/x-h265,profile=main-10";

// config-interval=-1 repeats the parameter sets with every IDR frame, so a receiver that joins
// late can start decoding at the next one.
std::string payloader_text(VideoCodec codec, std::string_view pay_name, std::uint8_t payload_type) {
  switch (codec) {
    case VideoCodec::H264:
      return fmt::format("h264parse ! rtph264pay {} pt={} mtu=1200 config-interval=-1 aggregate-mode=zero-latency",
                         pay_name, payload_type);
    case VideoCodec::H265:
      return fmt::format("h265parse ! rtph265pay {} pt={} mtu=1200 config-interval=-1 aggregate-mode=zero-latency",
                         pay_name, payload_type);
    case VideoCodec::Vp9: return fmt::format("rtpvp9pay {} pt={} mtu=1200", pay_name, payload_type);
    case VideoCodec::Av1:
    case VideoCodec::Vp8: break;
  }
  return fmt::format("av1parse ! rtpav1pay {} pt={} mtu=1200", pay_name, payload_type);
}

}  // namespace

std::string encoder_rate_properties(std::string_view factory, std::uint32_t kbps, std::uint32_t gop,
                                    bool low_latency) {
  // AMF is the family whose text depends on `low_latency`; there `gop` gives way to gop-size=0.
  // The two min-qp-i floors are on different scales: H.265 QP ends at 51, AV1's index at 255.
  if (factory.starts_with("amf")) {
    const std::string rate = fmt::format("rate-control=cbr bitrate={0} max-bitrate={0}", kbps);
    if (!low_latency) return fmt::format(" usage=low-latency {} gop-size={}", rate, gop);
    if (factory == "amfh265enc") return fmt::format(" usage=ultra-low-latency {} gop-size=0 min-qp-i={}", rate, 32);
    if (factory == "amfav1enc") return fmt::format(" usage=low-latency {} gop-size=0 min-qp-i={}", rate, 128);
    return fmt::format(" usage=ultra-low-latency {} gop-size=0", rate);
  }
  if (factory.starts_with("nv"))
    return fmt::format(" rc-mode=cbr bitrate={0} max-bitrate={0} gop-size={1} zerolatency=true", kbps, gop);
  if (factory.starts_with("qsv"))
    return fmt::format(" rate-control=cbr bitrate={0} max-bitrate={0} gop-size={1} low-latency=true", kbps, gop);
  return fmt::format(" rate-control=cbr bitrate={0} max-bitrate={0} gop-size={1}", kbps, gop);
}

std::string encoder_chain_description(const ElementProfile& profile, const settings::Preset& preset,
                                      const EncoderChoice& encoder, std::uint32_t kbps, std::uint32_t gop,
                                      std::string_view size_caps, std::string_view name_suffix,
                                      std::uint8_t payload_type, bool hdr) {
  const std::string suffix = name_suffix.empty() ? std::string() : fmt::format("_{}", name_suffix);
  const std::string name = fmt::format("name=enc{}", suffix);
  const std::string pay_name = fmt::format("name=pay{}", suffix);
  const VideoCodec codec = preset.codec;
  // HDR needs a hardware encoder and a codec other than H.264; otherwise the chain silently takes
  // an 8-bit form.
  const bool hdr_form = hdr && encoder.hardware && codec != VideoCodec::H264;
  const bool low_latency = preset.mode == settings::TransmitMode::RemoteControl;
  // The profile's text is a format string known only at run time. `size_caps` brings its own
  // leading comma, so an empty one still leaves valid caps.
  const auto converter = [&](std::string_view form) { return fmt::format(fmt::runtime(form), size_caps); };

  std::string convert;
  std::string encode;
  if (!encoder.hardware && codec == VideoCodec::H264) {
    convert = converter(profile.software_nv12_converter);
    encode = fmt::format("x264enc {} tune=zerolatency speed-preset=veryfast bitrate={} key-int-max={}{}", name, kbps,
                         gop, kH264Caps);
  } else if (!encoder.hardware && codec == VideoCodec::H265) {
    convert = converter(profile.software_i420_converter);
    encode = fmt::format("x265enc {} tune=zerolatency speed-preset=ultrafast bitrate={} key-int-max={}", name, kbps,
                         gop);
  } else if (codec == VideoCodec::Vp9) {
    convert = converter(profile.software_i420_converter);
    // vp9enc counts in bits per second where x264enc and x265enc take kbit/s: 3000 becomes
    // 3000000. The product is widened to 64 bits because 32 would overflow above 4294967 kbps.
    encode = fmt::format("vp9enc {} deadline=1 cpu-used=8 end-usage=cbr target-bitrate={} keyframe-max-dist={}", name,
                         std::uint64_t{kbps} * 1000, gop);
  } else {
    convert = converter(hdr_form ? profile.p010_converter : profile.nv12_converter);
    const std::string rate = encoder_rate_properties(encoder.factory, kbps, gop, low_latency);
    std::string_view caps;
    if (codec == VideoCodec::H264) caps = kH264Caps;
    // Main 10 is demanded only together with the P010 converter; 8-bit H.265 leaves the profile to
    // negotiation.
    if (codec == VideoCodec::H265 && hdr_form) caps = kMain10Caps;
    encode = fmt::format("{} {}{}{}", encoder.factory, name, rate, caps);
  }
  return fmt::format("{} ! {} ! {}", convert, encode, payloader_text(codec, pay_name, payload_type));
}

}  // namespace tavimo::capture
