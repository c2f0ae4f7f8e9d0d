/*
 * Makes sure the process has an AV1 payloader and depayloader for RTP, and reports which plugin
 * supplies each one. Both names are looked up in the GStreamer registry; if at least one is
 * absent, a static plugin is registered and its init callback adds the absent ones. Registration
 * and the log lines run once per process, while the returned list is read from the registry again
 * on each call made after gst_init.
 */
#include "media/elements.hpp"

#include <gst/gst.h>

#include <array>
#include <mutex>

#include "core/log.hpp"
#include "core/version.hpp"
#include "media/gst_av1_types.hpp"
#include "media/media_texts.hpp"

namespace tavimo::media {
namespace {

struct OurElement {
  const char* name;
  GType (*type)();
};

constexpr std::array kOurElements{OurElement{kRtpAv1PayName, rtp_av1_pay_type},
                                  OurElement{kRtpAv1DepayName, rtp_av1_depay_type}};

bool has_factory(const char* name) {
  // The lookup returns a reference of its own, so a found feature must be released before leaving.
  GstPluginFeature* feature = gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY);
  if (feature == nullptr) return false;
  gst_object_unref(feature);
  return true;
}

// GStreamer calls this back while the static plugin is being registered. Each name is tested again
// because one absent element is enough to get here: with rtpav1pay already in the registry and
// rtpav1depay not, just the second is added.
gboolean plugin_init(GstPlugin* plugin) {
  for (const auto& element : kOurElements) {
    if (has_factory(element.name)) continue;
    if (!gst_element_register(plugin, element.name, GST_RANK_MARGINAL, element.type())) return FALSE;
  }
  return TRUE;
}

ElementInUse look_up(const char* name) {
  ElementInUse out{name, ElementOrigin::Missing, {}};
  GstPluginFeature* feature = gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY);
  if (feature == nullptr) return out;
  const gchar* plugin = gst_plugin_feature_get_plugin_name(feature);
  out.plugin = plugin != nullptr ? plugin : "";
  // The plugin name alone tells the two origins apart, so kOurPlugin must stay the name passed at
  // registration.
  out.origin = out.plugin == texts::kOurPlugin ? ElementOrigin::Ours : ElementOrigin::System;
  gst_object_unref(feature);
  return out;
}

std::vector<ElementInUse> look_up_all() {
  std::vector<ElementInUse> out;
  for (const auto& element : kOurElements) out.push_back(look_up(element.name));
  return out;
}

}  // namespace

std::vector<ElementInUse> register_elements() {
  // Returning ahead of call_once leaves the once flag unused, so a call made after gst_init can
  // still register.
  if (!gst_is_initialized()) {
    std::vector<ElementInUse> none;
    for (const auto& element : kOurElements) none.push_back({element.name, ElementOrigin::Missing, {}});
    return none;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    bool any_missing = false;
    for (const auto& element : kOurElements) any_missing = any_missing || !has_factory(element.name);
    if (any_missing) {
      gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, texts::kOurPlugin,
                                 texts::kOurPluginDescription, plugin_init, core::kVersion, "Proprietary",
                                 core::kAppName, core::kAppName, "tavimo-app");
    }
    for (const auto& element : look_up_all()) {
      if (element.origin == ElementOrigin::Missing) {
        core::log::warn(texts::kElementMissing, {{"element", element.name}});
      } else {
        core::log::debug(texts::kElementInUse, {{"element", element.name}, {"plugin", element.plugin}});
      }
    }
  });
  return look_up_all();
}

}  // namespace tavimo::media
