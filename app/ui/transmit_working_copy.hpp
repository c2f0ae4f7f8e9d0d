#pragma once
// The transmit dialog's working copy and the local camera preview's keys, held by the App while the
// dialog is open.
#include <cstdint>
#include <optional>
#include <string>

#include "app/capture/monitor_info.hpp"
#include "app/session/transmit_request.hpp"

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

struct TransmitDialog {
  std::optional<settings::CameraOverlay> camera_overlay;
  settings::Preset preset;
  bool show_cursor = true;
  std::optional<session::CaptureTarget> target;  // none: nothing chosen
  std::uint8_t source_kind = 0;                  // 0 monitor, 1 window, 2 camera: the selected tab
  std::uint64_t base_revision = 0;               // the running transmission's revision when taken from it
  std::optional<RefreshCache> refresh_cache;      // none: nothing cached
  std::optional<MonitorCache> monitor_cache;      // none: not looked up yet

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
