/*
 * Finds the cameras GStreamer can see and reduces each to a path, a name, its capture modes and a
 * default mode. list_cameras runs the device monitor, wraps each device in a view and passes it to
 * camera_description, which checks the profile's api and path and reads the modes through
 * camera_modes_from_caps. A device that fails a check is left out without stopping the scan, so a
 * listed camera has at least one mode. References and strings from GStreamer are released here;
 * what leaves is plain copied data.
 */
#include "app/capture/cameras.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace tavimo::capture {
namespace {

bool have_factory(std::string_view name) {
  // The find returns a new reference, so a hit must be released. The copy into std::string gives
  // the C call its terminating null.
  GstElementFactory* f = gst_element_factory_find(std::string(name).c_str());
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// n/d in lowest terms with a positive denominator, rounded down; 0 unless both are at least 1.
std::uint32_t whole_rate(std::int64_t n, std::int64_t d) {
  // The gcd is 0 only for 0/0, which must not be divided by. The 64-bit parameters let the sign
  // flip below work for the lowest 32-bit value too.
  std::int64_t g = std::gcd(n, d);
  if (g != 0) {
    n /= g;
    d /= g;
  }
  if (d < 0) {
    n = -n;
    d = -d;
  }
  if (n < 1 || d < 1) return 0;
  return static_cast<std::uint32_t>(n / d);
}

std::uint32_t fraction_rate(const GValue* v) {
  return whole_rate(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
}

class GstDeviceView final : public CameraDeviceView {
public:
  explicit GstDeviceView(GstDevice* device) : device_(GST_DEVICE(gst_object_ref(device))) {}
  ~GstDeviceView() override { gst_object_unref(device_); }

  std::optional<std::string> property(std::string_view key) const override {
    // The structure is a copy this method owns, and the string found in it goes with it, so the
    // value is copied out before the free.
    GstStructure* props = gst_device_get_properties(device_);
    if (!props) return std::nullopt;
    std::optional<std::string> out;
    if (const char* v = gst_structure_get_string(props, std::string(key).c_str())) out = v;
    gst_structure_free(props);
    return out;
  }
  GstCaps* caps() const override { return gst_device_get_caps(device_); }
  std::string display_name() const override {
    gchar* name = gst_device_get_display_name(device_);
    std::string out = name ? name : "";
    g_free(name);
    return out;
  }

private:
  GstDevice* device_;
};

}  // namespace

std::unique_ptr<CameraDeviceView> view_device(GstDevice* device) { return std::make_unique<GstDeviceView>(device); }

// Order of the caps does not decide whether a mode is raw or JPEG, but it does decide ties in the
// final sort. Null caps give an empty list.
std::vector<settings::CameraMode> camera_modes_from_caps(const GstCaps* caps) {
  std::vector<settings::CameraMode> modes;
  if (!caps) return modes;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    std::string_view name = gst_structure_get_name(s);
    bool jpeg = false;
    if (name == "image/jpeg") {
      jpeg = true;
    } else if (name != "video/x-raw") {
      continue;
    }
    gint width = -1;
    gint height = -1;
    // A width or height given as a range or list fails the integer read, so only fixed sizes pass.
    // Negative sizes go before the unsigned cast below.
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) || width < 0 ||
        height < 0)
      continue;
    const GValue* fr = gst_structure_get_value(s, "framerate");
    if (!fr) continue;
    std::vector<std::uint32_t> rates;
    if (GST_VALUE_HOLDS_FRACTION(fr)) {
      rates.push_back(fraction_rate(fr));
    } else if (GST_VALUE_HOLDS_LIST(fr)) {
      for (guint k = 0; k < gst_value_list_get_size(fr); ++k) {
        const GValue* item = gst_value_list_get_value(fr, k);
        if (GST_VALUE_HOLDS_FRACTION(item)) rates.push_back(fraction_rate(item));
      }
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(fr)) {
      // Only the upper end of a range becomes a mode, capped at 60: 1/1 to 120/1 gives 60, and 5/1
      // to 30/1 gives 30.
      rates.push_back(std::min<std::uint32_t>(fraction_rate(gst_value_get_fraction_range_max(fr)), 60));
    } else {
      continue;
    }
    for (std::uint32_t rate : rates) {
      // whole_rate gives 0 for a rate below one frame a second, such as 0/1 or 1/2.
      if (rate == 0) continue;
      settings::CameraMode mode{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rate, jpeg};
      auto same = std::find_if(modes.begin(), modes.end(), [&](const settings::CameraMode& m) {
        return m.width == mode.width && m.height == mode.height && m.fps == mode.fps;
      });
      if (same != modes.end()) {
        // The mode stays JPEG only while each source of it is JPEG, so one raw entry clears the
        // flag whether it comes first or last.
        same->jpeg = same->jpeg && jpeg;
      } else {
        modes.push_back(mode);
      }
    }
  }
  if (modes.size() > 1) {
    // Width is not compared; the stable sort keeps modes of equal height and rate in caps order.
    std::stable_sort(modes.begin(), modes.end(), [](const settings::CameraMode& a, const settings::CameraMode& b) {
      if (a.height != b.height) return a.height > b.height;
      return a.fps > b.fps;
    });
  }
  return modes;
}

std::optional<CameraDevice> camera_description(const CameraDeviceView& device, bool jpeg_available,
                                               const ElementProfile& profile) {
  auto api = device.property("device.api");
  if (!api || *api != profile.camera_device_api) return std::nullopt;
  auto path = device.property(profile.camera_device_path_key);
  if (!path) return std::nullopt;
  GstCaps* caps = device.caps();
  if (!caps) return std::nullopt;
  // The modes hold no pointers into the caps, so the reference can be dropped right after.
  auto modes = camera_modes_from_caps(caps);
  gst_caps_unref(caps);
  // Must come before the empty check and the default choice, so that neither counts a mode that
  // cannot be decoded.
  if (!jpeg_available) std::erase_if(modes, [](const settings::CameraMode& m) { return m.jpeg; });
  if (modes.empty()) return std::nullopt;
  // The list is sorted, so the first match is the tallest up to 1080 lines at its fastest rate: of
  // 2160 at 30, 1080 at 60 and 1080 at 30, it is 1080 at 60. A 30000/1001 mode was rounded down to
  // 29 and does not match. With no match the front of the list is used.
  auto chosen = std::find_if(modes.begin(), modes.end(),
                             [](const settings::CameraMode& m) { return m.height <= 1080 && m.fps >= 30; });
  CameraDevice out;
  // Copied before the list is moved out below, since both choices refer into it.
  out.mode = chosen != modes.end() ? *chosen : modes.front();
  out.path = std::move(*path);
  out.name = device.display_name();
  out.modes = std::move(modes);
  return out;
}

std::vector<CameraDevice> list_cameras(const ElementProfile& profile) {
  std::vector<CameraDevice> out;
  if (!have_factory(profile.camera_source)) return out;
  const bool jpeg_available = have_factory(profile.jpeg_decoder);
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  if (!gst_device_monitor_start(monitor)) {
    gst_object_unref(monitor);
    return out;
  }
  GList* devices = gst_device_monitor_get_devices(monitor);
  // The returned list holds its own references, so the monitor can stop before the devices are
  // read; the list and its references are freed after the loop.
  gst_device_monitor_stop(monitor);
  for (GList* l = devices; l; l = l->next) {
    if (auto camera = camera_description(GstDeviceView(GST_DEVICE(l->data)), jpeg_available, profile))
      out.push_back(std::move(*camera));
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return out;
}

}  // namespace tavimo::capture
