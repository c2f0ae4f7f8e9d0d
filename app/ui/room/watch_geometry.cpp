/*
 * Computes where a zoomed and panned video lands in a view and which part of its texture is drawn,
 * and makes the view's display decisions on cursor, colour and texts. watch_geometry is the base:
 * clamp_pan, zoom_about and drag_pan build on it and return a new viewport, which the caller has
 * to keep, as nothing is stored between calls. Pan is the fraction of the video that sits at the
 * view's centre, so 0.5 is its middle. The drawn and uv rectangles of one result belong together
 * and are what the host cursor functions take.
 */
#include "app/ui/room/watch_geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/session/state_names.hpp"
#include "app/ui/room/texts.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui::room {
namespace {

Vec2 video_size(std::uint32_t width, std::uint32_t height) {
  return {static_cast<float>(std::max<std::uint32_t>(width, 1)), static_cast<float>(std::max<std::uint32_t>(height, 1))};
}

// std::clamp lets NaN through, so callers replace it before clamping.
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Half is half of the visible share: 0.25 limits the pan to 0.25–0.75. From 0.5 up the limits
// would cross, which std::clamp does not allow; the negated test also catches NaN.
float clamp_axis(float pan, float half) {
  if (!(half < 0.5f)) return 0.5f;
  return std::clamp(finite_or(pan, 0.5f), half, 1.0f - half);
}

// The format arrives as a parameter, not a constant, so fmt checks it when it runs and throws if
// it does not match the arguments.
template <class... Args>
std::string watch_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

bool hdr_transfer(protocol::ColorTransfer t) {
  return t == protocol::ColorTransfer::Pq || t == protocol::ColorTransfer::Hlg;
}

}  // namespace

// Example: a 1600x900 video in an 800x600 view has fit 0.5 and fitted 800x450. At zoom 2 it is
// displayed at 1600x900, half.x is 0.25, and with pan 0.5 the drawn part spans 0–800 across and uv
// 0.25–0.75. The pan is used as given, without clamp_pan's limits.
WatchGeometry watch_geometry(const Rect& view, std::uint32_t width, std::uint32_t height, const WatchViewport& vp) {
  WatchGeometry g;
  const Vec2 video = video_size(width, height);
  const float w = std::max(view.width(), 0.0f);
  const float h = std::max(view.height(), 0.0f);
  // The smaller ratio keeps the whole video in view and leaves bars on the other axis.
  g.fit = std::min(w / video.x, h / video.y);
  const float zoom = std::clamp(finite_or(vp.zoom, kMinZoom), kMinZoom, kMaxZoom);
  g.fitted = {video.x * g.fit, video.y * g.fit};
  g.displayed = {g.fitted.x * zoom, g.fitted.y * zoom};
  // An empty view sees nothing: the whole video counts as visible.
  g.half = {g.displayed.x > 0 ? w / g.displayed.x * 0.5f : 0.5f, g.displayed.y > 0 ? h / g.displayed.y * 0.5f : 0.5f};
  const Vec2 centre = view.center();
  const float pan_x = finite_or(vp.pan_x, 0.5f);
  const float pan_y = finite_or(vp.pan_y, 0.5f);
  g.image = Rect::from_size({centre.x - g.displayed.x * pan_x, centre.y - g.displayed.y * pan_y}, g.displayed);
  g.drawn = {{std::max(g.image.min.x, view.min.x), std::max(g.image.min.y, view.min.y)},
             {std::min(g.image.max.x, view.max.x), std::min(g.image.max.y, view.max.y)}};
  // An image panned right out of the view would give a negative size; collapsing it makes uv empty
  // too, and host_cursor_point then returns none.
  if (g.drawn.max.x < g.drawn.min.x) g.drawn.max.x = g.drawn.min.x;
  if (g.drawn.max.y < g.drawn.min.y) g.drawn.max.y = g.drawn.min.y;
  auto uv_of = [&](float v, float origin, float size) { return size > 0 ? (v - origin) / size : 0.0f; };
  g.uv = {{uv_of(g.drawn.min.x, g.image.min.x, g.displayed.x), uv_of(g.drawn.min.y, g.image.min.y, g.displayed.y)},
          {uv_of(g.drawn.max.x, g.image.min.x, g.displayed.x), uv_of(g.drawn.max.y, g.image.min.y, g.displayed.y)}};
  return g;
}

WatchViewport clamp_pan(WatchViewport vp, const Rect& view, std::uint32_t width, std::uint32_t height) {
  vp.zoom = std::clamp(finite_or(vp.zoom, kMinZoom), kMinZoom, kMaxZoom);
  // The zoom has to be valid first because half depends on it; half does not depend on the pan, so
  // one pass is enough.
  const WatchGeometry g = watch_geometry(view, width, height, vp);
  vp.pan_x = clamp_axis(vp.pan_x, g.half.x);
  vp.pan_y = clamp_axis(vp.pan_y, g.half.y);
  return vp;
}

WatchViewport zoom_about(WatchViewport vp, float factor, Vec2 anchor, const Rect& view, std::uint32_t width,
                         std::uint32_t height) {
  vp = clamp_pan(vp, view, width, height);
  const WatchGeometry before = watch_geometry(view, width, height, vp);
  const float z = vp.zoom;
  // A factor that gives NaN or infinity leaves the zoom unchanged.
  const float z2 = std::clamp(finite_or(z * factor, z), kMinZoom, kMaxZoom);
  WatchViewport out = vp;
  out.zoom = z2;
  const WatchGeometry after = watch_geometry(view, width, height, out);
  auto axis = [&](float pan, float a, float fitted, float half_before, float half_after) {
    if (!(half_before < 0.5f) && !(half_after < 0.5f)) return 0.5f;
    if (fitted <= 0) return 0.5f;
    // The first two terms give the video fraction under the anchor; the last moves the centre so
    // that fraction stays there. With fitted 800, anchor 200, pan 0.5 and zoom 1 to 2: 0.5 + 0.25
    // - 0.125 = 0.625. At the video's edge the clamp wins and the anchor shifts.
    return clamp_axis(pan + a / (fitted * z) - a / (fitted * z2), half_after);
  };
  out.pan_x = axis(vp.pan_x, anchor.x, before.fitted.x, before.half.x, after.half.x);
  out.pan_y = axis(vp.pan_y, anchor.y, before.fitted.y, before.half.y, after.half.y);
  return out;
}

WatchViewport drag_pan(WatchViewport vp, Vec2 delta, const Rect& view, std::uint32_t width, std::uint32_t height) {
  const WatchGeometry g = watch_geometry(view, width, height, vp);
  // Subtracted because pulling the video right brings its left part to the centre: 160 across a
  // displayed width of 1600 takes the pan from 0.5 to 0.4.
  if (g.displayed.x > 0) vp.pan_x -= delta.x / g.displayed.x;
  if (g.displayed.y > 0) vp.pan_y -= delta.y / g.displayed.y;
  return clamp_pan(vp, view, width, height);
}

float wheel_zoom_factor(float gesture, float wheel_y, bool fullscreen) {
  // The exponential makes wheel steps multiply, so +200 (about 2.72 times) and -200 cancel out.
  return fullscreen ? gesture * std::exp(wheel_y / 200.0f) : gesture;
}

std::optional<Vec2> host_cursor_point(const Rect& drawn, const Rect& uv, std::uint16_t x, std::uint16_t y) {
  const float uw = uv.width();
  const float uh = uv.height();
  if (!(uw > 0) || !(uh > 0)) return std::nullopt;
  const float fx = static_cast<float>(x) / 65535.0f;
  const float fy = static_cast<float>(y) / 65535.0f;
  // The result is not limited to the drawn rectangle: with drawn 0–800 and uv 0.25–0.75, a host x
  // of 0 lands at -400.
  return Vec2{drawn.min.x + drawn.width() * (fx - uv.min.x) / uw, drawn.min.y + drawn.height() * (fy - uv.min.y) / uh};
}

float host_cursor_scale(const Rect& drawn, const Rect& uv, std::uint32_t video_width) {
  if (!(uv.width() > 0) || video_width == 0) return 0.0f;
  // Drawn width over uv width is the whole video's displayed width: 800 / 0.5 / 1600 gives 1.
  return drawn.width() / uv.width() / static_cast<float>(video_width);
}

bool host_cursor_drawn(settings::HostCursor rule, bool shown, bool shape_known, bool off_monitor) {
  switch (rule) {
    case settings::HostCursor::Auto: return shown && shape_known;
    case settings::HostCursor::Always: return shown || !off_monitor;
    case settings::HostCursor::Hidden: return false;
  }
  // Reached just for a value outside the enumerators.
  return false;
}

std::array<Vec2, 7> arrow_cursor_points(Vec2 tip, float scale) {
  static constexpr std::array<Vec2, 7> kArrow{
      Vec2{0, 0}, Vec2{0, 17}, Vec2{4, 13}, Vec2{7, 19.5f}, Vec2{9.5f, 18.5f}, Vec2{6.5f, 12}, Vec2{12, 12}};
  // The first point has offset 0, so the scale grows the arrow away from the tip without moving
  // it.
  const float k = std::max(scale, 0.5f);
  std::array<Vec2, 7> out{};
  for (std::size_t i = 0; i < kArrow.size(); ++i) out[i] = Vec2{tip.x + kArrow[i].x * k, tip.y + kArrow[i].y * k};
  return out;
}

bool watch_keyboard_mode(bool was_on, bool tab_pressed, bool pointer_moved, bool button_pressed) {
  if (tab_pressed) return true;
  return was_on && !pointer_moved && !button_pressed;
}

std::optional<CursorIcon> watch_pointer_icon(bool fullscreen, bool hud_shown, bool dragging, bool over_video,
                                             float zoom) {
  if (fullscreen && !hud_shown) return CursorIcon::None;
  // Tested before over_video, so the closed hand stays when a drag leaves the video.
  if (dragging) return CursorIcon::Grabbing;
  if (over_video && zoom > 1.0f) return CursorIcon::Grab;
  return std::nullopt;
}

bool capture_hints_shown(bool paused, bool menu_open, double seconds_since_start) {
  return paused || menu_open || seconds_since_start < 5.0;
}

protocol::ColorSpec watch_color(const std::optional<protocol::ColorSpec>& decoded,
                                const std::optional<protocol::ColorSpec>& announced) {
  // A known decoded colour replaces the announced one whole; fields are not merged.
  if (decoded && !decoded->is_unknown()) return *decoded;
  return announced.value_or(protocol::ColorSpec{});
}

float watch_peak_nits(const protocol::ColorSpec& color) {
  // The mastering value counts in 1/10000 nit, so 10000000 gives 1000; a missing or zero value
  // falls back to 1000.
  if (color.mastering && color.mastering->max_luminance > 0)
    return static_cast<float>(color.mastering->max_luminance) / 10000.0f;
  return 1000.0f;
}

bool hdr_passthrough_allowed(bool hdr_on_display, bool decodes_16bit, const std::optional<protocol::ColorSpec>& decoded,
                             const std::optional<protocol::ColorSpec>& announced, bool prepared_16bit) {
  if (!hdr_on_display || !decodes_16bit || !prepared_16bit) return false;
  const bool decoded_unknown = !decoded || decoded->is_unknown();
  // A known decoded colour decides alone, as in watch_color: if its transfer is neither Pq nor
  // Hlg, an announced HDR one does not count.
  if (!decoded_unknown) return hdr_transfer(decoded->transfer);
  return announced && hdr_transfer(announced->transfer);
}

std::optional<std::string> status_card_text(const session::ViewerState& state) {
  using S = session::ViewerState;
  // std::visit needs a handler for each alternative, so a new state without one fails to compile.
  // The error text is returned as it is, since braces in it would be read as a format.
  return std::visit(core::Overloaded{
                        [](const S::Connecting&) -> std::optional<std::string> { return std::string(texts::kCardConnecting); },
                        [](const S::Playing&) -> std::optional<std::string> { return std::nullopt; },
                        [](const S::WaitingMedia&) -> std::optional<std::string> {
                          return std::string(texts::kCardWaitingMedia);
                        },
                        [](const S::Recovering&) -> std::optional<std::string> {
                          return std::string(texts::kCardRecovering);
                        },
                        [](const S::UnsupportedCodec& u) -> std::optional<std::string> {
                          return watch_format(texts::kCardUnsupported, u.text);
                        },
                        [](const S::Error& e) -> std::optional<std::string> { return e.text; },
                        [](const S::Waiting& w) -> std::optional<std::string> {
                          return watch_format(texts::kCardWaiting, w.text);
                        },
                    },
                    state.value);
}

CaptureHint capture_hint(bool paused, CaptureMode mode, bool relative_in_effect) {
  // Both hotkeys go to each hint; fmt ignores arguments that a format does not use.
  auto text = [](std::string_view format) { return watch_format(format, texts::kPauseHotkey, texts::kReleaseHotkey); };
  if (paused) return {std::string(texts::kBadgePaused), text(texts::kHintPaused)};
  switch (mode) {
    case CaptureMode::Relative: return {std::string(texts::kBadgeRelative), text(texts::kHintRelative)};
    case CaptureMode::Absolute: return {std::string(texts::kBadgeAbsolute), text(texts::kHintAbsolute)};
    case CaptureMode::Auto: break;
  }
  // Only Auto looks at relative_in_effect: it has its own badges but shares the hint texts of the
  // explicit modes.
  return relative_in_effect ? CaptureHint{std::string(texts::kBadgeAutoRelative), text(texts::kHintRelative)}
                            : CaptureHint{std::string(texts::kBadgeAutoAbsolute), text(texts::kHintAbsolute)};
}

}  // namespace tavimo::ui::room
