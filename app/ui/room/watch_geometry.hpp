#pragma once
// The watch view's arithmetic: fitting the video into the view, zoom about an anchor, pan and its clamp,
// the host cursor's place, the HDR decision, the status card and the capture hints' texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings/enums.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/viewport.hpp"
#include "protocol/color.hpp"

namespace tavimo::session {
struct ViewerState;
}

namespace tavimo::ui::room {

inline constexpr float kMinZoom = 1.0f;
inline constexpr float kMaxZoom = 8.0f;
inline constexpr float kZoomInStep = 1.25f;
inline constexpr float kZoomOutStep = 0.8f;

struct WatchViewport {
  float pan_x = 0.5f;
  float pan_y = 0.5f;
  float zoom = 1.0f;
  friend bool operator==(const WatchViewport&, const WatchViewport&) = default;
};

struct WatchGeometry {
  float fit = 1;        // scale of the whole video in the view
  Vec2 fitted;          // the video at zoom 1
  Vec2 displayed;       // at the viewport's zoom
  Vec2 half;            // half of the visible part, in video fractions
  Rect image;           // the whole zoomed video
  Rect drawn;           // image ∩ view
  Rect uv;              // the drawn part in texture coordinates
};

// Video sizes of 0 count as 1.
WatchGeometry watch_geometry(const Rect& view, std::uint32_t width, std::uint32_t height, const WatchViewport& vp);

// Pins an axis at 0.5 when all of it is visible, else keeps the view inside the video.
WatchViewport clamp_pan(WatchViewport vp, const Rect& view, std::uint32_t width, std::uint32_t height);
// Zoom by `factor` (clamped to [1, 8]) keeping the point `anchor` (offset from the view's centre) in place.
WatchViewport zoom_about(WatchViewport vp, float factor, Vec2 anchor, const Rect& view, std::uint32_t width,
                         std::uint32_t height);
WatchViewport drag_pan(WatchViewport vp, Vec2 delta, const Rect& view, std::uint32_t width, std::uint32_t height);
// The zoom gesture's factor, times exp(wheel / 200) in fullscreen.
float wheel_zoom_factor(float gesture, float wheel_y, bool fullscreen);

// The host's position (65535ths of its monitor) in the drawn rectangle; none for an empty UV rectangle.
std::optional<Vec2> host_cursor_point(const Rect& drawn, const Rect& uv, std::uint16_t x, std::uint16_t y);
// Displayed pixels per source pixel.
float host_cursor_scale(const Rect& drawn, const Rect& uv, std::uint32_t video_width);

// Whether the host cursor is drawn: Auto when the host shows it and a shape is known; Always when the host
// shows it or it is not on another monitor; Hidden never.
bool host_cursor_drawn(settings::HostCursor rule, bool shown, bool shape_known, bool off_monitor);
// The arrow drawn without a shape: its polygon at `tip`, times `scale` (at least 0.5).
std::array<Vec2, 7> arrow_cursor_points(Vec2 tip, float scale);

// Whether the capture hints are shown: paused or the control menu open, else the first 5 s of the capture.
bool capture_hints_shown(bool paused, bool menu_open, double seconds_since_start);

// Keyboard navigation mode: set by Tab, kept until the pointer moves or a pointer button is pressed (a Tab in
// the same frame wins).
bool watch_keyboard_mode(bool was_on, bool tab_pressed, bool pointer_moved, bool button_pressed);

// The pointer's icon over the view, or none when the view leaves it alone: hidden in fullscreen without the
// HUD, else the closed hand while the video is dragged and the open hand over it when zoomed in.
std::optional<CursorIcon> watch_pointer_icon(bool fullscreen, bool hud_shown, bool dragging, bool over_video,
                                             float zoom);

// The colour the stream is shown with: the decoded one unless unknown, else the announced one.
protocol::ColorSpec watch_color(const std::optional<protocol::ColorSpec>& decoded,
                                const std::optional<protocol::ColorSpec>& announced);
float watch_peak_nits(const protocol::ColorSpec& color);
bool hdr_passthrough_allowed(bool hdr_on_display, bool decodes_16bit, const std::optional<protocol::ColorSpec>& decoded,
                             const std::optional<protocol::ColorSpec>& announced, bool prepared_16bit);

// The card's text for a state that is not Playing (none for Playing).
std::optional<std::string> status_card_text(const session::ViewerState& state);

enum class CaptureMode : std::uint8_t { Auto = 0, Relative = 1, Absolute = 2 };
struct CaptureHint {
  std::string badge;
  std::string text;
};
CaptureHint capture_hint(bool paused, CaptureMode mode, bool relative_in_effect);

// Whether a new capture starts relative: only for the host's relative pointer hint (0).
constexpr bool pointer_hint_relative(std::uint8_t hint) { return hint == 0; }

}  // namespace tavimo::ui::room
