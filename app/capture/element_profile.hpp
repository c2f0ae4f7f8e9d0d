#pragma once
// The GStreamer element texts that differ between platforms. The Windows profile keeps the Direct3D 11
// elements (its texts are the reference the description tests compare with); the Linux profile is what
// this build runs: X11 capture, system-memory frames, PulseAudio.
#include <array>
#include <span>
#include <string_view>

namespace tavimo::capture {

struct ElementProfile {
  // Encoder input: hardware converters ({} takes the size caps), then the software encoders' download forms.
  std::string_view nv12_converter;
  std::string_view p010_converter;
  std::string_view software_nv12_converter;
  std::string_view software_i420_converter;

  // Screen and window capture. Named fields: {index}, {x}, {y}, {right}, {bottom} (inclusive), {id}.
  std::string_view screen_capture_element;  // named in the fallback warning
  std::string_view monitor_source;
  std::string_view window_source;
  std::string_view own_capture_source;
  std::string_view test_file_source;  // its "location" is set after parsing
  std::string_view cursor_property;   // set after parsing from the request's cursor choice

  // Camera branches of a publish pipeline: {} takes the camera caps.
  std::string_view camera_branch;
  std::string_view overlay_camera_branch;
  std::string_view preview_branch;

  // Cameras: the source element and the property that takes the device path (empty: the element has none),
  // the device monitor's api value and path key, the JPEG decoder, the preview's scaler and converter.
  std::string_view camera_source;
  std::string_view camera_device_property;
  std::string_view camera_device_api;
  std::string_view camera_device_path_key;
  std::string_view jpeg_decoder;
  std::string_view preview_convert;

  // Head of the pipeline: caps of captured frames, the compositor and the light layer's rate limiter.
  std::string_view raw_caps;
  std::string_view compositor;
  // A software compositor in a live pipeline: it waits one frame period for a capture that comes late
  // (its "latency"), and a single encoder chain behind it gets the newest frame through a one-frame
  // leaky queue. Without either, an encoder short of CPU blocks the compositor, the grabs come too late
  // for their output slot and are dropped, and the compositor sends repeats of an old picture.
  bool compositor_slack = false;

  // Audio: the loopback source ({} takes the process clause of a window) and the presence check.
  std::string_view audio_source_element;
  std::string_view audio_source;
  std::string_view process_loopback;  // {} takes the process id

  // The "elementos obrigatórios" lines of the availability report.
  std::span<const std::string_view> required_elements;
};

inline constexpr std::array<std::string_view, 12> kWindowsRequiredElements{
    "d3d11screencapturesrc", "d3d11compositor", "d3d11convert", "d3d11download", "videoconvert", "h264parse",
    "rtph264pay", "h265parse", "rtph265pay", "appsink", "tee", "queue"};

inline constexpr std::array<std::string_view, 10> kLinuxRequiredElements{
    "ximagesrc", "compositor", "videoconvertscale", "h264parse", "rtph264pay",
    "h265parse", "rtph265pay", "appsink", "tee", "queue"};

inline constexpr ElementProfile kWindowsProfile{
    .nv12_converter = "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,colorimetry=bt709{}",
    .p010_converter = "d3d11convert ! video/x-raw(memory:D3D11Memory),format=P010_10LE,colorimetry=bt2100-pq{}",
    .software_nv12_converter = "d3d11download ! videoconvert ! video/x-raw,format=NV12,colorimetry=bt709{}",
    .software_i420_converter = "d3d11download ! videoconvert ! video/x-raw,format=I420,colorimetry=bt709{}",
    .screen_capture_element = "d3d11screencapturesrc",
    .monitor_source = "d3d11screencapturesrc name=capture_source monitor-index={index} show-cursor=true",
    .window_source = "d3d11screencapturesrc name=capture_source window-handle={id} capture-api=wgc show-cursor=true",
    .own_capture_source = "appsrc name=capture_source format=time is-live=true do-timestamp=false block=false "
                          "max-bytes=0 max-buffers=2 leaky-type=downstream",
    .test_file_source = "filesrc name=capture_source ! matroskademux ! av1parse ! d3d11av1dec ! d3d11convert ! "
                        "video/x-raw(memory:D3D11Memory),format=P010_10LE ! identity sync=true",
    .cursor_property = "show-cursor",
    .camera_branch = "mfvideosrc name=camera_source ! {} ! d3d11upload",
    .overlay_camera_branch = "mfvideosrc name=overlay_camera ! {} ! queue max-size-buffers=2 leaky=downstream ! "
                             "d3d11upload",
    .preview_branch = "queue max-size-buffers=1 leaky=downstream ! d3d11convert ! "
                      "video/x-raw(memory:D3D11Memory),format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! "
                      "d3d11download ! appsink name=preview sync=false max-buffers=1 drop=true",
    .camera_source = "mfvideosrc",
    .camera_device_property = "device-path",
    .camera_device_api = "mediafoundation",
    .camera_device_path_key = "device.path",
    .jpeg_decoder = "jpegdec",
    .preview_convert = "videoscale ! videoconvert",
    .raw_caps = "video/x-raw(memory:D3D11Memory)",
    .compositor = "d3d11compositor",
    .audio_source_element = "wasapi2src",
    .audio_source = "wasapi2src loopback=true{} low-latency=true provide-clock=false",
    .process_loopback = " loopback-mode=include-process-tree loopback-target-pid={}",
    .required_elements = kWindowsRequiredElements,
};

// videoconvertscale, not videoconvert: the size caps of odd-sized windows and ladder layers need scaling.
inline constexpr ElementProfile kLinuxProfile{
    .nv12_converter = "videoconvertscale ! video/x-raw,format=NV12,colorimetry=bt709{}",
    .p010_converter = "videoconvertscale ! video/x-raw,format=P010_10LE,colorimetry=bt2100-pq{}",
    // Four slices take about 1 ms off a 720p frame's way to the encoder (measured: glass-to-glass bench).
    .software_nv12_converter = "videoconvertscale n-threads=4 ! video/x-raw,format=NV12,colorimetry=bt709{}",
    .software_i420_converter = "videoconvertscale ! video/x-raw,format=I420,colorimetry=bt709{}",
    .screen_capture_element = "ximagesrc",
    .monitor_source = "ximagesrc name=capture_source startx={x} starty={y} endx={right} endy={bottom} "
                      "use-damage=false show-pointer=true",
    .window_source = "ximagesrc name=capture_source xid={id} use-damage=false show-pointer=true",
    .own_capture_source = "appsrc name=capture_source format=time is-live=true do-timestamp=false block=false "
                          "max-bytes=0 max-buffers=2 leaky-type=downstream",
    .test_file_source = "filesrc name=capture_source ! matroskademux ! av1parse ! av1dec ! videoconvertscale ! "
                        "video/x-raw,format=P010_10LE ! identity sync=true",
    .cursor_property = "show-pointer",
    .camera_branch = "v4l2src name=camera_source ! {} ! videoconvertscale",
    .overlay_camera_branch = "v4l2src name=overlay_camera ! {} ! queue max-size-buffers=2 leaky=downstream",
    .preview_branch = "queue max-size-buffers=1 leaky=downstream ! videoconvertscale ! "
                      "video/x-raw,format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! "
                      "appsink name=preview sync=false max-buffers=1 drop=true",
    .camera_source = "v4l2src",
    .camera_device_property = "device",
    .camera_device_api = "v4l2",
    .camera_device_path_key = "device.path",
    .jpeg_decoder = "jpegdec",
    .preview_convert = "videoconvertscale",
    .raw_caps = "video/x-raw",
    .compositor = "compositor",
    .compositor_slack = true,
    .audio_source_element = "pulsesrc",
    .audio_source = "pulsesrc device=@DEFAULT_MONITOR@{} provide-clock=false",
    .process_loopback = "",
    .required_elements = kLinuxRequiredElements,
};

// The profile of this build.
inline constexpr const ElementProfile& kElementProfile = kLinuxProfile;
inline constexpr const ElementProfile& platform_profile() { return kElementProfile; }

namespace element_profile {
inline constexpr const ElementProfile& windows = kWindowsProfile;
inline constexpr const ElementProfile& linux = kLinuxProfile;
}  // namespace element_profile

}  // namespace tavimo::capture
