/*
 * Shows or hides the mouse cursor in a running capture. set_capture_cursor_visible compares the
 * wanted state with the current one and takes the first way that works: the own capture's shared
 * flag, a live property change on the source element, a restart, or a deferral. Each change or
 * postponement posts a line to the host saying why.
 */
#include "app/capture/cursor_visibility.hpp"

#include <fmt/format.h>

#include <string>

#include "app/capture/leg_texts.hpp"

namespace tavimo::capture {
namespace {

namespace lt = leg_texts;

// The factory is borrowed from the element, so it needs no unref.
std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return {};
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
}

}  // namespace

bool capture_supports_show_cursor(GstElement* element, const ElementProfile& profile) {
  if (element == nullptr) return false;
  const auto name = factory_name(element);
  if (name == element_profile::windows.screen_capture_element || name == element_profile::linux.screen_capture_element)
    return true;
  const std::string property(profile.cursor_property);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property.c_str());
  return spec != nullptr && (spec->flags & GST_PARAM_MUTABLE_PLAYING) != 0;
}

CursorChange set_capture_cursor_visible(session::TransmitHost& host, CursorState& state, bool remote_controlled,
                                        const CursorTarget& target) {
  // Remote control always hides the cursor; once it ends, the transmission's own choice applies
  // again.
  const bool wanted = remote_controlled ? false : state.show_cursor;
  const std::string_view reason = remote_controlled ? lt::kCursorOutRemote : lt::kCursorBack;
  if (wanted == state.cursor_shown) return CursorChange::Unchanged;

  if (target.own_capture_cursor != nullptr) {
    target.own_capture_cursor->store(wanted);
    state.cursor_shown = wanted;
    host.post_line(fmt::format(fmt::runtime(lt::kCursorLiveOwn), reason));
    return CursorChange::OwnCapture;
  }
  GstElement* source = target.pipeline != nullptr && GST_IS_BIN(target.pipeline)
                           ? gst_bin_get_by_name(GST_BIN(target.pipeline), "capture_source")
                           : nullptr;
  if (source != nullptr) {
    const bool live = capture_supports_show_cursor(source, *target.profile);
    if (live) g_object_set(source, std::string(target.profile->cursor_property).c_str(), wanted ? TRUE : FALSE, nullptr);
    // gst_bin_get_by_name returned a new reference, released here whether or not the property was
    // set.
    gst_object_unref(source);
    if (live) {
      state.cursor_shown = wanted;
      host.post_line(fmt::format(fmt::runtime(lt::kCursorLive), reason));
      return CursorChange::Live;
    }
  }
  // cursor_shown stays as it was on this path and the deferred one, because the picture hasn't
  // changed yet. A repeated call therefore doesn't end as Unchanged.
  if (!target.live_change_pending && target.request_restart) {
    host.post_line(fmt::format(fmt::runtime(lt::kCursorRestart), reason));
    target.request_restart(wanted);
    return CursorChange::Restart;
  }
  host.post_line(fmt::format(fmt::runtime(lt::kCursorDeferred), reason));
  return CursorChange::Deferred;
}

}  // namespace tavimo::capture
