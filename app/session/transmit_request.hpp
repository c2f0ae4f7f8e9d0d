#pragma once
// What a transmission captures and the settings it runs with: plain records shared by the session (which
// keeps the request for a resume), the capture area (which adds its queries over them) and the drivers.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/camera_overlay.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::session {

// One camera as the camera scan found it.
struct CameraDevice {
  std::string path;  // device path the capture opens
  std::string name;  // display name
  std::vector<settings::CameraMode> modes;
  settings::CameraMode mode;  // the chosen one

  bool operator==(const CameraDevice&) const = default;
};

struct MonitorTarget {
  std::string name;         // device name from the monitor enumeration
  std::uint32_t index = 0;  // position in the monitor enumeration, from 0 (a fallback, never the identity)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // desktop position of the top-left corner
  std::int32_t y = 0;

  bool operator==(const MonitorTarget&) const = default;
};

struct WindowTarget {
  std::string title;
  std::string app_name;
  std::uint32_t id = 0;   // low 32 bits of the window handle (the XID on X11)
  std::uint32_t pid = 0;  // owning process, 0 when unknown

  bool operator==(const WindowTarget&) const = default;
};

struct CameraTarget {
  CameraDevice device;

  bool operator==(const CameraTarget&) const = default;
};

using CaptureTarget = std::variant<MonitorTarget, WindowTarget, CameraTarget>;

// The settings of one transmission, carried by the start and change commands and kept unchanged across a
// reconnect. The preset holds codec, frame rate, bit rates, audio, layers, mode, colour and the mixer values.
struct TransmitRequest {
  CaptureTarget target;
  std::optional<settings::CameraOverlay> camera_overlay;
  settings::Preset preset;
  bool show_cursor = true;
  std::optional<std::string> source_label;

  bool operator==(const TransmitRequest&) const = default;
};

}  // namespace tavimo::session
