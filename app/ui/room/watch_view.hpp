#pragma once
// The watch view of one stream: the black frame, the fitted video, its border, the keys, a click that
// begins capture, the status card with its actions, and the double click; the viewport kept per stream.
#include <cstdint>
#include <optional>
#include <string>

#include "app/ui/room/viewer_actions.hpp"
#include "app/ui/room/watch_geometry.hpp"

namespace tavimo::session {
struct WatchedStream;
}

namespace tavimo::ui::room {

// The keys of the watch view (key numbers of the window layer).
namespace watch_keys {
inline constexpr int F = 70, Equal = 61, Minus = 45, KeypadSubtract = 333, KeypadAdd = 334;
}

// The presses of one frame, as taken.
struct WatchKeyPresses {
  bool fullscreen = false;  // F
  bool mute = false;        // M
  bool zoom_in = false;     // Plus or Equals
  bool zoom_out = false;    // Minus
  bool reset = false;       // 0
};

struct WatchKeyOutcome {
  std::optional<ViewerAction> action;
  WatchViewport viewport;
};

// F, then M (only with audio: muted = not muted), then the zoom keys about the centre (both may apply), then
// 0 (zoom 1, centred); a later action replaces an earlier one.
WatchKeyOutcome apply_watch_keys(const WatchKeyPresses& keys, WatchViewport vp, std::uint64_t stream, bool has_audio,
                                 bool muted, const Rect& view, std::uint32_t width, std::uint32_t height);

// The view's stored viewport (default when absent) and its write-back.
WatchViewport stored_viewport(UiContext& ctx, std::uint64_t stream);
void store_viewport(UiContext& ctx, std::uint64_t stream, const WatchViewport& vp);

// A strip tile: the strip's height, 16:9 wide, from `at`'s top left.
Rect filmstrip_tile_rect(const Rect& at);
// The tile's name: the publisher's member label, else "membro {}" with the stream id.
std::string filmstrip_tile_name(const session::WatchedStream& stream);

// One frame of the view into `rect`; at most one action. `large` for the focused or fullscreen view.
std::optional<ViewerAction> draw_watch_view(app::App& app, UiContext& ctx, const session::WatchedStream& stream,
                                            const Rect& rect, bool large);

}  // namespace tavimo::ui::room
