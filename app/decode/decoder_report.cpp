/*
 * Builds report text about the decoders this machine would use, by asking the GStreamer registry,
 * which must be initialised first. For each codec the preferred candidate is looked up, its pad
 * templates tell whether it takes 10 bits, and a temporary element tells which adapter it runs on.
 */
#include "app/decode/decoder_report.hpp"

#include <gst/gst.h>

#include <fmt/format.h>

#include "app/decode/decoder_selection.hpp"

namespace tavimo::decode {
namespace {

// The format field may be a single string or a list of strings, so both shapes are checked. Null
// caps give false.
bool caps_list_p010(GstCaps* caps) {
  for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
    const GValue* formats = gst_structure_get_value(gst_caps_get_structure(caps, i), "format");
    if (!formats) continue;
    if (G_VALUE_HOLDS_STRING(formats) && g_strcmp0(g_value_get_string(formats), "P010_10LE") == 0) return true;
    if (GST_VALUE_HOLDS_LIST(formats))
      for (guint j = 0; j < gst_value_list_get_size(formats); ++j) {
        const GValue* f = gst_value_list_get_value(formats, j);
        if (G_VALUE_HOLDS_STRING(f) && g_strcmp0(g_value_get_string(f), "P010_10LE") == 0) return true;
      }
  }
  return false;
}

std::string long_name(const std::string& factory) {
  GstElementFactory* f = gst_element_factory_find(factory.c_str());
  if (!f) return {};
  const char* name = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME);
  // The metadata text belongs to the factory, so it is copied before the factory is released.
  std::string out = name ? name : "";
  gst_object_unref(f);
  return out;
}

}  // namespace

bool decoder_accepts_p010(std::string_view factory) {
  const std::string n(factory);
  GstElementFactory* f = gst_element_factory_find(n.c_str());
  if (!f) return false;
  bool found = false;
  for (const GList* l = gst_element_factory_get_static_pad_templates(f); l && !found; l = l->next) {
    auto* t = static_cast<GstStaticPadTemplate*>(l->data);
    // Returns a reference of our own, released on each turn, including the one that finds a match.
    GstCaps* caps = gst_static_pad_template_get_caps(t);
    found = caps_list_p010(caps);
    gst_caps_unref(caps);
  }
  gst_object_unref(f);
  return found;
}

std::vector<std::string> decoder_adapter_lines(std::string_view factory) {
  std::vector<std::string> out;
  auto luid = d3d11_adapter_luid(factory);
  if (!luid) return out;
  auto line = [&](const std::string& name) {
    // Asked again for each name, since every variant has its own adapter; a variant that gives no
    // LUID is shown with "?".
    auto l = d3d11_adapter_luid(name);
    out.push_back(fmt::format("{} · adaptador {} · {}", name, l ? luid_hex(*l) : "?", long_name(name)));
  };
  line(std::string(factory));
  // The length test keeps size - 8 from wrapping. "d3d11h264dec" has 12 characters, so the middle
  // is 4 long, "h264", and n = 1 gives "d3d11h264device1dec".
  if (factory.starts_with("d3d11") && factory.ends_with("dec") && factory.size() > 7) {
    for (unsigned n = 1; n <= 8; ++n) {
      std::string variant = fmt::format("d3d11{}device{}dec", factory.substr(5, factory.size() - 8), n);
      // The first missing number ends the search, so variants are expected to be numbered without
      // gaps.
      if (!element_factory_exists(variant)) break;
      line(variant);
    }
  }
  return out;
}

std::string decoder_report_lines() {
  std::string out;
  for (std::uint8_t i = 0; i < kVideoCodecCount; ++i) {
    const VideoCodec codec = *video_codec_from_index(i);
    auto decoder = decoder_candidates(codec);
    if (!decoder) continue;
    out += fmt::format("  {}: {} ({}) · {}\n", video_codec_name(codec), decoder->name,
                       decoder->hardware ? "hardware" : "software",
                       decoder_accepts_p010(decoder->name) ? "10 bits (P010)" : "8 bits");
    for (const auto& l : decoder_adapter_lines(decoder->name)) out += fmt::format("    {}\n", l);
  }
  return out;
}

}  // namespace tavimo::decode
