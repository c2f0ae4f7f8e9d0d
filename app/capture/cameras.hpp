#pragma once
// The cameras a transmission can use: GStreamer's device monitor lists them ("Video/Source"), the
// platform profile says which devices qualify (V4L2 devices with a path on this build), and the caps give
// their capture modes and the default one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/element_profile.hpp"
#include "app/session/transmit_request.hpp"

typedef struct _GstCaps GstCaps;
typedef struct _GstDevice GstDevice;

namespace tavimo::capture {

using session::CameraDevice;

// What the camera rules read of a GStreamer device; tests hand-make devices through it.
class CameraDeviceView {
public:
  virtual ~CameraDeviceView() = default;
  // A string of the device's properties, none when absent or not a string.
  virtual std::optional<std::string> property(std::string_view key) const = 0;
  // A new reference to the device's caps, or null.
  virtual GstCaps* caps() const = 0;
  virtual std::string display_name() const = 0;
};

// A view of a real device (holds its own reference).
std::unique_ptr<CameraDeviceView> view_device(GstDevice* device);

// Every usable camera, in the device monitor's order; empty when the camera element is missing or the
// monitor does not start. Blocks while GStreamer probes the devices.
std::vector<CameraDevice> list_cameras(const ElementProfile& profile = platform_profile());

// The camera of one device: of the profile's api, with a path, caps and at least one usable mode.
std::optional<CameraDevice> camera_description(const CameraDeviceView& device, bool jpeg_available,
                                               const ElementProfile& profile = platform_profile());

// The modes a caps set offers, tallest first, then fastest; raw video wins over JPEG for one mode.
std::vector<settings::CameraMode> camera_modes_from_caps(const GstCaps* caps);

}  // namespace tavimo::capture
