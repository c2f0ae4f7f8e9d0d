#pragma once
// The transmit dialog's working copy and the local camera preview's keys, held by the App while the
// dialog is open.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/capture/monitor_info.hpp"
#include "app/capture/obs_handoff.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"

namespace tavimo::app {

// The refresh rate of the monitor with this index, asked once per index.
struct RefreshCache {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> hz;

  bool operator==(const RefreshCache&) const = default;
};

// The monitor found at a desktop position (or not), asked once per position.
struct MonitorCache {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<capture::MonitorInfo> info;

  bool operator==(const MonitorCache&) const = default;
};

// What an OBS profile made from the dialog's choices sends, and the request the hand-off waits with.
struct ObsExport {
  bool monitor_target = false;
  std::uint32_t monitor_index = 0;             // shown 1-based; meaningful for a monitor target
  std::optional<capture::MonitorInfo> monitor;  // the monitor the export is sized from
  std::optional<std::uint32_t> height_limit;
  std::uint32_t source_width = 1920;
  std::uint32_t source_height = 1080;
  std::uint32_t output_width = 1920;
  std::uint32_t output_height = 1080;
  settings::VideoCodec codec = settings::VideoCodec::H264;         // asked for
  settings::VideoCodec export_codec = settings::VideoCodec::H264;  // what the profile uses
  capture::ObsEncoderFamily vendor = capture::ObsEncoderFamily::X264;
  bool hdr = false;
  settings::Preset preset;  // rates, audio, layers, colour policy and mixer, carried for the profile

  bool operator==(const ObsExport&) const = default;
};

// Everything an export description is made from; an equal copy means the preview is current.
struct ObsPreviewInputs {
  std::optional<session::CaptureTarget> target;
  settings::Preset preset;
  bool show_cursor = true;
  std::optional<settings::CameraOverlay> camera_overlay;
  std::vector<capture::EncoderChoice> encoders;

  bool operator==(const ObsPreviewInputs&) const = default;
};

struct ObsPreview {
  ObsExport description;
  std::string summary;
  std::vector<std::string> warnings;
  ObsPreviewInputs inputs;
  core::Instant built_at{};

  bool operator==(const ObsPreview&) const = default;
};

struct TransmitDialog {
  std::optional<settings::CameraOverlay> camera_overlay;
  settings::Preset preset;
  bool show_cursor = true;
  std::optional<session::CaptureTarget> target;  // none: nothing chosen
  std::uint8_t source_kind = 0;                  // 0 monitor, 1 window, 2 camera: the selected tab
  std::uint64_t base_revision = 0;               // the running transmission's revision when taken from it
  std::optional<RefreshCache> refresh_cache;      // none: nothing cached
  std::optional<MonitorCache> monitor_cache;      // none: not looked up yet
  std::optional<ObsPreview> obs_preview;          // none: not built yet

  bool operator==(const TransmitDialog&) const = default;
};

// A camera as the preview opens it.
struct CameraKey {
  std::string path;
  settings::CameraMode mode;

  bool operator==(const CameraKey&) const = default;
};

struct FailedCameraPreview {
  CameraKey key;
  std::string error;

  bool operator==(const FailedCameraPreview&) const = default;
};

}  // namespace tavimo::app
