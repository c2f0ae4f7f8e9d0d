/*
 * Picks an encoder for a codec by filtering a fixed preference table through the caller's element
 * lookup and taking the first survivor. It also decides whether a capture can stay HDR and which
 * request options apply to a given target. Presence checks use the injected lookup, but the P010
 * checks read GStreamer's registry directly, so HDR is refused until GStreamer is initialised. The
 * monitor's HDR state feeds both the HDR decision and the overlay decision, and an unknown state
 * counts as not HDR.
 */
#include "app/capture/encoder_choice.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <array>

#include "app/capture/source_switches.hpp"
#include "app/decode/common/video_codec.hpp"

namespace tavimo::capture {
namespace {

using settings::VideoCodec;

// Order is preference, since the first available entry wins; a software encoder placed earlier
// would displace the hardware ones.
constexpr std::array<EncoderCandidate, 4> kH264{{{"amfh264enc", true},
                                                  {"nvd3d11h264enc", true},
                                                  {"qsvh264enc", true},
                                                  {"x264enc", false}}};
constexpr std::array<EncoderCandidate, 4> kH265{{{"amfh265enc", true},
                                                  {"nvd3d11h265enc", true},
                                                  {"qsvh265enc", true},
                                                  {"x265enc", false}}};
constexpr std::array<EncoderCandidate, 1> kVp9{{{"vp9enc", false}}};
// There is no software entry, so a machine without one of these gets no AV1 encoder at all.
constexpr std::array<EncoderCandidate, 3> kAv1{{{"amfav1enc", true}, {"nvd3d11av1enc", true}, {"qsvav1enc", true}}};

bool audio_elements(const ElementLookup& lookup, const ElementProfile& profile) {
  // The source differs by platform and the other six are shared; one missing element makes audio
  // unavailable.
  for (std::string_view name : {profile.audio_source_element, std::string_view("audioconvert"),
                                std::string_view("audioresample"), std::string_view("volume"),
                                std::string_view("level"), std::string_view("opusenc"),
                                std::string_view("rtpopuspay")}) {
    if (!lookup(name)) return false;
  }
  return true;
}

// A caps field holds either one string, as in format=NV12, or a list such as { NV12, P010_10LE }.
// Values of other types add nothing.
bool collect_format(const GValue* value, std::vector<std::string>& out) {
  if (G_VALUE_HOLDS_STRING(value)) {
    out.emplace_back(g_value_get_string(value));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      const GValue* item = gst_value_list_get_value(value, i);
      if (G_VALUE_HOLDS_STRING(item)) out.emplace_back(g_value_get_string(item));
    }
  }
  return true;
}

// A monitor's HDR state as the enumeration (or the test file) tells it; none when it is not found.
std::optional<bool> monitor_in_hdr(const session::MonitorTarget& monitor, const MonitorAt& monitors) {
  // The test file stands in for an HDR monitor at any coordinates, so the enumeration is not
  // consulted.
  if (test_source_file()) return true;
  auto found = monitors ? monitors(monitor.x, monitor.y) : std::nullopt;
  if (!found) return std::nullopt;
  return found->hdr;
}

}  // namespace

// The name is copied into a std::string because a string_view need not end in a null byte. The
// factory found is a new reference and is released at once.
bool registry_has_element(std::string_view factory) {
  if (!gst_is_initialized()) return false;
  GstElementFactory* found = gst_element_factory_find(std::string(factory).c_str());
  if (found == nullptr) return false;
  gst_object_unref(found);
  return true;
}

// The cast holds only while both VideoCodec enumerations number their codecs alike, so a codec
// must be added to both in the same place.
std::string_view codec_name(VideoCodec codec) {
  return decode::video_codec_name(static_cast<decode::VideoCodec>(codec));
}

// The spans point at static tables and stay valid; an empty one makes encoder_candidates return
// none.
std::span<const EncoderCandidate> encoder_table(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return kH264;
    case VideoCodec::H265: return kH265;
    case VideoCodec::Vp9: return kVp9;
    case VideoCodec::Av1: return kAv1;
    case VideoCodec::Vp8: return {};
  }
  return {};
}

// Keeps the table's order, on which the callers rely when they take the first match.
std::vector<EncoderCandidate> available_element_candidates(std::span<const EncoderCandidate> candidates,
                                                           const ElementLookup& lookup) {
  std::vector<EncoderCandidate> out;
  for (const auto& candidate : candidates)
    if (lookup(candidate.factory)) out.push_back(candidate);
  return out;
}

// With only qsvh264enc and x264enc installed, H.264 gives qsvh264enc, marked as hardware.
std::optional<EncoderChoice> encoder_candidates(VideoCodec codec, const ElementLookup& lookup) {
  auto available = available_element_candidates(encoder_table(codec), lookup);
  if (available.empty()) return std::nullopt;
  return EncoderChoice{codec, available.front().factory, available.front().hardware};
}

std::optional<EncoderChoice> encoder_candidates_for_report(VideoCodec codec, const ElementLookup& lookup) {
  return encoder_candidates(codec, lookup);
}

// The light layer is H.265 beside an H.264 main stream, and hardware only: finding just x265enc
// still ends in NoneFound. Any other main codec returns the value-initialised result without a
// lookup.
LightEncoderLookup light_layer_encoder(bool main_is_h264, const ElementLookup& lookup) {
  if (!main_is_h264) return {};
  for (const auto& candidate : available_element_candidates(kH265, lookup))
    if (candidate.hardware) return {LightEncoderLookup::Kind::Found, candidate.factory};
  return {LightEncoderLookup::Kind::NoneFound, {}};
}

// Reads the templates registered with the factory, so no element is created. An unknown factory
// and one whose caps name no format both give an empty list.
std::vector<std::string> pad_template_formats(std::string_view factory, PadDirection direction) {
  std::vector<std::string> out;
  if (!gst_is_initialized()) return out;
  GstElementFactory* found = gst_element_factory_find(std::string(factory).c_str());
  if (found == nullptr) return out;
  // Only the list nodes are copied; the templates still belong to the factory, so the nodes are
  // freed before the factory is released.
  GList* templates = g_list_copy(const_cast<GList*>(gst_element_factory_get_static_pad_templates(found)));
  const auto wanted = direction == PadDirection::Source ? GST_PAD_SRC : GST_PAD_SINK;
  for (GList* item = templates; item != nullptr; item = item->next) {
    auto* pad_template = static_cast<GstStaticPadTemplate*>(item->data);
    if (pad_template->direction != wanted) continue;
    GstCaps* caps = gst_static_pad_template_get_caps(pad_template);
    // Caps can hold several structures, for instance one per memory type, each with its own
    // formats. The same format may therefore appear twice, and callers test for a count above 0.
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      const GValue* format = gst_structure_get_value(gst_caps_get_structure(caps, i), "format");
      if (format != nullptr) collect_format(format, out);
    }
    gst_caps_unref(caps);
  }
  g_list_free(templates);
  gst_object_unref(found);
  return out;
}

bool encoder_accepts_p010(std::string_view factory) {
  return std::ranges::count(pad_template_formats(factory, PadDirection::Sink), "P010_10LE") > 0;
}

bool decoder_outputs_p010(std::string_view factory) {
  return std::ranges::count(pad_template_formats(factory, PadDirection::Source), "P010_10LE") > 0;
}

// All conditions must hold: the HDR policy, a codec other than H.264, P010 at the encoder's input
// and a monitor target in HDR. Windows and cameras never qualify.
bool supports_hdr(const session::CaptureTarget& target, const settings::Preset& preset, std::string_view factory,
                  const MonitorAt& monitors) {
  if (preset.color != settings::ColorPolicy::PreserveHdr) return false;
  if (preset.codec == VideoCodec::H264) return false;
  if (!encoder_accepts_p010(factory)) return false;
  const auto* monitor = std::get_if<session::MonitorTarget>(&target);
  if (monitor == nullptr) return false;
  return monitor_in_hdr(*monitor, monitors).value_or(false);
}

bool audio_publish_elements_available(const ElementLookup& lookup, const ElementProfile& profile) {
  return audio_elements(lookup, profile);
}

bool report_audio_publish_elements(const ElementLookup& lookup, const ElementProfile& profile) {
  return audio_elements(lookup, profile);
}

// Works on a copy, so the caller's request keeps what the user chose. A camera target loses the
// overlay, the height limit and audio.
session::TransmitRequest effective_transmit_options(const session::CaptureTarget& target,
                                                    const session::TransmitRequest& request,
                                                    const MonitorAt& monitors) {
  session::TransmitRequest out = request;
  if (std::holds_alternative<session::CameraTarget>(target)) {
    out.camera_overlay.reset();
    out.preset.height.reset();
    out.preset.audio = false;
    return out;
  }
  const auto* monitor = std::get_if<session::MonitorTarget>(&target);
  if (monitor == nullptr || request.preset.color == settings::ColorPolicy::Sdr) return out;
  // Under any policy but Sdr, an HDR monitor drops the camera overlay. Codec and encoder play no
  // part here, unlike in supports_hdr.
  if (monitor_in_hdr(*monitor, monitors).value_or(false)) out.camera_overlay.reset();
  return out;
}

}  // namespace tavimo::capture
