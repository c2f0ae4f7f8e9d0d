#pragma once
// Commands the UI sends to its window (applied after the frame, in order) and what the window reports.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {

enum class CursorGrab : std::uint8_t { None, Confined, Locked };
enum class CursorIcon : std::uint8_t {
  Default, None, PointingHand, Text, Crosshair, ResizeHorizontal, ResizeVertical, Grab, Grabbing
};

namespace viewport {
struct Close {};
struct CancelClose {};
struct Visible { bool on = true; };
struct Minimized { bool on = true; };
struct Maximized { bool on = true; };
struct Fullscreen { bool on = true; };
struct InnerSize { Vec2 size; };         // points
struct OuterPosition { Vec2 position; };  // points, desktop coordinates
struct Focus {};
struct SetCursorGrab { CursorGrab grab = CursorGrab::None; };
struct SetCursorIcon { CursorIcon icon = CursorIcon::Default; };
}  // namespace viewport

using ViewportCommand =
    std::variant<viewport::Close, viewport::CancelClose, viewport::Visible, viewport::Minimized, viewport::Maximized,
                 viewport::Fullscreen, viewport::InnerSize, viewport::OuterPosition, viewport::Focus,
                 viewport::SetCursorGrab, viewport::SetCursorIcon>;

// "Fullscreen(true)", "InnerSize(1280, 720)" …, for logs.
std::string describe(const ViewportCommand& command);

// The window's state at the start of the frame; each part may be unknown.
struct ViewportInfo {
  bool close_requested = false;
  std::optional<bool> focused;
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<Rect> inner_rect;  // points, desktop coordinates
  std::optional<Rect> outer_rect;
  std::optional<Vec2> monitor_size;
  float pixels_per_point = 1.0f;
};

}  // namespace tavimo::ui
