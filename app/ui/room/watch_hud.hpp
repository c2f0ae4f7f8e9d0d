#pragma once
// The watch view's heads-up display as plain data: the quality colours, the title chip, the health pill and
// the control bar's layout.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/room/text_fit.hpp"
#include "app/ui/room/viewer_actions.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::session {
struct WatchedStream;
}
namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

struct QualityColours {
  Color32 accent;
  Color32 border;
  Color32 fill;
};
// Fixed colours of classes 0 to 4 (both themes).
QualityColours quality_colours(std::uint8_t q);
// The stream's class: measured only while it plays with reception statistics, else 0.
std::uint8_t stream_quality(const session::WatchedStream& stream);
// " · HDR10" or " · HLG" from the decoded transfer when it is one of them, else the announced one.
std::string_view hdr_suffix(const session::WatchedStream& stream);

struct HealthPill {
  bool icon = false;                // "signal" instead of the bars
  std::array<Color32, 3> bars{};    // without the icon
  std::string text;
  Color32 text_colour;
};
// `video_latency_ms`: the end-to-end video latency now, when known (fullscreen only).
HealthPill health_pill(const session::WatchedStream& stream, bool fullscreen, bool hud_shown,
                       std::optional<float> video_latency_ms);

// The name (or "Transmissão de {}" in fullscreen), shortened a character at a time as "{}…" to `max_width`.
std::string hud_title(const TextMeasure& measure, std::string_view name, bool fullscreen, float max_width);
// "{}×{} • {:.0} FPS • {}{}" under the fullscreen title.
std::string hud_fullscreen_line(const session::WatchedStream& stream);

struct HudTop {
  bool chip_shown = false;     // false when the view leaves no room left of the pill
  Rect chip;                   // the title chip
  Rect avatar;                 // the disc's square
  std::string title;
  Vec2 title_pos;
  std::optional<Rect> live;         // "AO VIVO"
  std::optional<Rect> controlling;  // "CONTROLANDO"
  Rect pill;                   // the health pill
  std::optional<Rect> exit;    // fullscreen: the exit chip
};
// The top line: the title chip with its badges left of the health pill, and in fullscreen the exit chip at
// the right with the pill left of it.
HudTop hud_top_layout(const TextMeasure& measure, const Rect& view, std::string_view name, bool fullscreen,
                      bool live, bool controlling, std::string_view pill_text);

enum class HudButton : std::uint8_t {
  Mute,
  Volume,  // the slider's sense area
  ZoomOut,
  ZoomReset,
  ZoomIn,
  Stats,
  Clip,
  Expand,
  Hide,
  Pip,
  Close,
};

struct HudItem {
  HudButton kind;
  Rect rect;
  std::uint64_t stream = 0;  // Pip: the stream it shows
};

struct ControlBarLayout {
  std::vector<Rect> pills;  // windowed: one per group; fullscreen: the bar
  std::vector<HudItem> items;
  bool zoom = false;
};

inline constexpr float kPipWidth = 166;
inline constexpr float kHudButton = 28;

// The control bar over `view`: windowed, the volume, zoom (when it fits) and action pills; fullscreen, one
// centred bar as wide as what it holds (capped at W − 32), the pips that fit in list order.
ControlBarLayout control_bar_layout(const Rect& view, bool fullscreen, bool has_audio,
                                    std::span<const std::uint64_t> other_streams);

// One frame of the HUD over `view` at `opacity` (UI thread, inside the watch view); clicks go into `slot`
// (a later click replaces an earlier choice). Returns whether the pointer is over the chrome.
bool draw_watch_hud(app::App& app, UiContext& ctx, const session::WatchedStream& stream, const Rect& view,
                    bool hud_shown, float opacity, ViewerActionSlot& slot);
// Whether the quick telemetry window of the stream is open (toggled by "stats" and the health pill).
bool quick_telemetry_open(UiContext& ctx, std::uint64_t stream);
// The quick telemetry window at the view's top right, framed in the stream's class colours.
void draw_quick_telemetry(app::App& app, UiContext& ctx, const session::WatchedStream& stream, const Rect& view);

}  // namespace tavimo::ui::room
