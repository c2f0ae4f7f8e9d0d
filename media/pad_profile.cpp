/*
 * Reads the codec profile and level by going from a bin to a named child, to its sink pad and to
 * the caps now set there, giving up at the first step that yields nothing.
 */
#include "media/pad_profile.hpp"

#include <gst/gst.h>

namespace tavimo::media {

std::optional<std::pair<std::string, std::string>> pad_profile(GstElement* pipeline, const char* element) {
  if (!pipeline || !GST_IS_BIN(pipeline)) return std::nullopt;
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
  if (!e) return std::nullopt;
  GstPad* sink = gst_element_get_static_pad(e, "sink");
  gst_object_unref(e);
  if (!sink) return std::nullopt;
  // Null until caps have been set on the pad, so asking too early gives none.
  GstCaps* caps = gst_pad_get_current_caps(sink);
  gst_object_unref(sink);
  if (!caps) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* profile = gst_structure_get_string(s, "profile");
    const char* level = gst_structure_get_string(s, "level");
    // The strings belong to the caps and must be copied before the unref below.
    out.emplace(profile ? profile : "", level ? level : "");
  }
  gst_caps_unref(caps);
  return out;
}

}  // namespace tavimo::media
