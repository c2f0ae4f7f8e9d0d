#pragma once
// Which encoder a transmission uses, and the small registry probes around it. Probes look factories up by
// name and keep no reference; the lookup is a parameter so the choice tables run on a fake registry.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/element_profile.hpp"
#include "app/capture/monitor_query.hpp"
#include "app/session/transmit_request.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::capture {

struct EncoderCandidate {
  std::string_view factory;  // static text
  bool hardware = false;

  bool operator==(const EncoderCandidate&) const = default;
};

struct EncoderChoice {
  settings::VideoCodec codec = settings::VideoCodec::H264;
  std::string_view factory;  // static text
  bool hardware = false;

  bool operator==(const EncoderChoice&) const = default;
};

struct LightEncoderLookup {
  enum class Kind : std::uint8_t { NotApplicable, NoneFound, Found };
  Kind kind = Kind::NotApplicable;
  std::string_view factory;  // with Found; always a hardware encoder

  bool operator==(const LightEncoderLookup&) const = default;
};

enum class PadDirection : std::uint8_t { Source = 1, Sink = 2 };

// Whether a factory of that name exists.
using ElementLookup = std::function<bool(std::string_view factory)>;
// The GStreamer registry (false before gst_init); the factory is released at once.
bool registry_has_element(std::string_view factory);

// "H.264", "H.265", "VP9", "AV1", "VP8".
std::string_view codec_name(settings::VideoCodec codec);

// The codec's candidates in order of preference.
std::span<const EncoderCandidate> encoder_table(settings::VideoCodec codec);
std::vector<EncoderCandidate> available_element_candidates(std::span<const EncoderCandidate> candidates,
                                                           const ElementLookup& lookup = registry_has_element);
// The first installed candidate of the codec, or none.
std::optional<EncoderChoice> encoder_candidates(settings::VideoCodec codec,
                                                const ElementLookup& lookup = registry_has_element);
std::optional<EncoderChoice> encoder_candidates_for_report(settings::VideoCodec codec,
                                                           const ElementLookup& lookup = registry_has_element);
// The hardware H.265 encoder of the light layer when the main codec is H.264 ("x265enc" never).
LightEncoderLookup light_layer_encoder(bool main_is_h264, const ElementLookup& lookup = registry_has_element);

// Every "format" of the factory's static pad templates of that direction, duplicates kept.
std::vector<std::string> pad_template_formats(std::string_view factory, PadDirection direction);
bool encoder_accepts_p010(std::string_view factory);
bool decoder_outputs_p010(std::string_view factory);

// Whether the transmission can go out as 10-bit PQ.
bool supports_hdr(const session::CaptureTarget& target, const settings::Preset& preset, std::string_view factory,
                  const MonitorAt& monitors);

// The audio publishing elements, checked in order up to the first missing one.
bool audio_publish_elements_available(const ElementLookup& lookup = registry_has_element,
                                      const ElementProfile& profile = kElementProfile);
bool report_audio_publish_elements(const ElementLookup& lookup = registry_has_element,
                                   const ElementProfile& profile = kElementProfile);

// The request adjusted to its target: a camera loses overlay, height limit and audio; an HDR monitor loses
// its overlay.
session::TransmitRequest effective_transmit_options(const session::CaptureTarget& target,
                                                    const session::TransmitRequest& request,
                                                    const MonitorAt& monitors);

}  // namespace tavimo::capture
