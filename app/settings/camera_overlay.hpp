#pragma once
// The camera picture laid over a transmission, and the camera format it opens.
#include <cstdint>
#include <expected>
#include <string>

#include "app/settings/enums.hpp"
#include "app/settings/notation.hpp"

namespace tavimo::settings {

// One capture format of a camera (the camera is opened with fps/1).
struct CameraMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool jpeg = false;  // frames arrive JPEG-compressed and are decoded after capture

  bool operator==(const CameraMode&) const = default;
};

struct CameraOverlay {
  std::string path;  // device path the capture code opens
  std::string name;  // as shown to the user
  CameraMode mode;
  CameraCorner corner = CameraCorner::TopLeft;
  OverlaySize size = OverlaySize::Small;

  bool operator==(const CameraOverlay&) const = default;
};

void write_camera_mode(const CameraMode& mode, std::string& out);
void write_camera_overlay(const CameraOverlay& overlay, std::string& out);

// Every key of both records is required.
std::expected<CameraMode, TextError> read_camera_mode(const Value& value);
std::expected<CameraOverlay, TextError> read_camera_overlay(const Value& value);

}  // namespace tavimo::settings
