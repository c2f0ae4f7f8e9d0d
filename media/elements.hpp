#pragma once
// Registers our own GStreamer elements (rtpav1pay, rtpav1depay) in this process.
#include <string>
#include <vector>

namespace tavimo::media {

enum class ElementOrigin { Ours, System, Missing };

struct ElementInUse {
  std::string name;    // factory name, e.g. "rtpav1pay"
  ElementOrigin origin = ElementOrigin::Missing;
  std::string plugin;  // the plugin that provides it, empty when missing
};

// Call right after gst_init. A name gets our element only when the registry has no factory of that name
// (a system that ships one keeps it); the first call logs which one is in use. Later calls register
// nothing and answer the same.
std::vector<ElementInUse> register_elements();

}  // namespace tavimo::media
