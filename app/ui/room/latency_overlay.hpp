#pragma once
// The latency panel painted over a watched stream: one line (compact) or six labelled lines (detailed),
// in the chosen corner.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings/enums.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

std::string_view bottleneck_name(Bottleneck b);
std::string latency_compact_text(const LatencyFigures& f);
std::string latency_detailed_text(const LatencyFigures& f);

// The panel's rectangle for a laid-out text inside the visible view rectangle.
Rect latency_panel_rect(const Rect& view, Vec2 text_size, bool compact, settings::StatsCorner corner, bool fullscreen);
// The compact form's dot: grey before the first shown frame, green without a bottleneck, amber with one.
std::uint32_t latency_dot_code(const LatencyFigures& f);

// Paints the panel for `stream` (nothing at Off) inside `view` clipped to the current clip rectangle.
void latency_breakdown(UiContext& ctx, const Rect& view, const session::WatchedStream& stream, settings::Overlay level,
                       settings::StatsCorner corner, bool fullscreen, core::Instant now);

}  // namespace tavimo::ui::room
