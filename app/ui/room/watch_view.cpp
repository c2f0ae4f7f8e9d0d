/*
 * Turns one frame's key presses into a viewer action and a new viewport. It also shapes and names
 * strip tiles, and keeps one viewport per stream in the UI memory. draw_watch_view reads that
 * viewport first, passes it through the key step and writes it back last.
 */
#include "app/ui/room/watch_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/session/session_status.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui::room {

WatchKeyOutcome apply_watch_keys(const WatchKeyPresses& keys, WatchViewport vp, std::uint64_t stream, bool has_audio,
                                 bool muted, const Rect& view, std::uint32_t width, std::uint32_t height) {
  ViewerActionSlot slot;
  if (keys.fullscreen) {
    ViewerAction a;
    a.kind = app::viewer_kind::Fullscreen;
    a.stream = stream;
    slot.choose(a);
  }
  if (keys.mute && has_audio) {
    ViewerAction a;
    a.kind = app::viewer_kind::Mute;
    a.stream = stream;
    // The flag is the state asked for, not the present one: 1 when the stream is audible, 0 when
    // it is muted.
    a.flag = muted ? 0 : 1;
    slot.choose(a);
  }
  if (keys.zoom_in) vp = zoom_about(vp, kZoomInStep, {0, 0}, view, width, height);
  if (keys.zoom_out) vp = zoom_about(vp, kZoomOutStep, {0, 0}, view, width, height);
  if (keys.reset) vp = WatchViewport{};
  return {slot.chosen(), vp};
}

Rect filmstrip_tile_rect(const Rect& at) {
  // A negative height becomes 0; a height of 90 gives a tile 160 wide.
  const float h = std::max(at.height(), 0.0f);
  return Rect::from_size(at.min, {h * 16.0f / 9.0f, h});
}

std::string filmstrip_tile_name(const session::WatchedStream& stream) {
  if (!stream.publisher.empty()) return stream.publisher;
  return fmt::format(fmt::runtime(texts::kMemberFallback), stream.stream);
}

WatchViewport stored_viewport(UiContext& ctx, std::uint64_t stream) {
  return ctx.memory().get<WatchViewport>(Id("watch-viewport").with(stream)).value_or(WatchViewport{});
}

void store_viewport(UiContext& ctx, std::uint64_t stream, const WatchViewport& vp) {
  ctx.memory().set(Id("watch-viewport").with(stream), vp);
}

}  // namespace tavimo::ui::room
