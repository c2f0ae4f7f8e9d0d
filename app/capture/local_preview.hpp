#pragma once
// The small camera preview of the transmit dialog, and the 320x180 RGBA preview frames of any appsink
// named "preview" (the camera preview's and the publish pipeline's) handed to the UI through a FrameSlot.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/capture/element_profile.hpp"
#include "app/decode/common/decoded_frame.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/settings/camera_overlay.hpp"
#include "core/clock.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstAppSink GstAppSink;

namespace tavimo::capture {

// Shared by the appsink callback and the UI; lives until both let go.
using PreviewSlot = decode::FrameSlot;

// The layout of one mapped RGBA buffer, as its video info gives it.
struct PreviewLayout {
  std::uint32_t planes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t stride = 0;  // bytes between the starts of two rows of the first plane
};

// The frame with tightly packed rows (width x 4 bytes each), no presentation time; none when the layout
// does not fit the data.
std::optional<decode::DecodedFrame> preview_frame_copy(const PreviewLayout& layout, std::span<const std::uint8_t> data);

// Registers the preview callback on the sink with a fresh, empty slot and returns the slot. The callback
// holds one share of it until GStreamer drops the callback.
std::shared_ptr<PreviewSlot> install_appsink_callbacks(GstAppSink* sink, const core::Clock& clock = core::system_clock());

// The preview's launch text; the device path is set on "camera_source" after parsing, never written here.
std::string camera_preview_description(const settings::CameraMode& mode, const ElementProfile& profile = platform_profile());

class LocalPreview {
public:
  LocalPreview(std::string path, settings::CameraMode mode, GstElement* pipeline, std::shared_ptr<PreviewSlot> slot);
  LocalPreview(LocalPreview&& other) noexcept;
  LocalPreview& operator=(LocalPreview&&) = delete;
  LocalPreview(const LocalPreview&) = delete;
  // Sets the pipeline to NULL and releases it; the slot lives on while the UI holds it.
  ~LocalPreview();

  // The new-sample callback of an appsink "preview" (a streaming thread): copies the sample, then swaps it
  // into the slot. Returns a GstFlowReturn: ok, end-of-stream when no sample can be pulled, error when the
  // sample does not map or fit.
  static int on_sample(GstAppSink* sink, PreviewSlot& slot, const core::Clock& clock);

  std::string path;
  settings::CameraMode mode;
  GstElement* pipeline = nullptr;
  std::shared_ptr<PreviewSlot> slot;
};

// Starts the preview of the camera at `path` in `mode`, or gives the reason it did not start.
// `on_parsed` sees the pipeline right after parsing (tests watch its release through it).
std::expected<LocalPreview, std::string> start_camera_preview(const std::string& path, const settings::CameraMode& mode,
                                                              const ElementProfile& profile = platform_profile(),
                                                              const std::function<void(GstElement*)>& on_parsed = {});

}  // namespace tavimo::capture
