#pragma once
// The GStreamer element texts that differ between platforms, in one plain record: `windows` holds the
// texts of the Windows build, `linux` those this build runs. Code builds descriptions and looks up
// elements through a profile, so tests can put stand-in elements in a real element's place.
#include <string_view>

namespace tavimo::capture {

struct ElementProfile {
  // Cameras: the source element and the property that takes the device path (empty: the element has none),
  // the device monitor's api value and path key, the JPEG decoder, the preview's scaler and converter.
  std::string_view camera_source;
  std::string_view camera_device_property;
  std::string_view camera_device_api;
  std::string_view camera_device_path_key;
  std::string_view jpeg_decoder;
  std::string_view preview_convert;
};

namespace element_profile {

inline constexpr ElementProfile windows{
    // Cameras
    .camera_source = "mfvideosrc",
    .camera_device_property = "device-path",
    .camera_device_api = "mediafoundation",
    .camera_device_path_key = "device.path",
    .jpeg_decoder = "jpegdec",
    .preview_convert = "videoscale ! videoconvert",
};

inline constexpr ElementProfile linux{
    // Cameras
    .camera_source = "v4l2src",
    .camera_device_property = "device",
    .camera_device_api = "v4l2",
    .camera_device_path_key = "device.path",
    .jpeg_decoder = "jpegdec",
    .preview_convert = "videoconvertscale",
};

}  // namespace element_profile

// The profile of this build.
inline constexpr const ElementProfile& platform_profile() { return element_profile::linux; }

}  // namespace tavimo::capture
