#pragma once
// The statistics painters' geometry and colours: label-and-value rows, the bitrate history chart, the
// bitrate line. The views (stats_painters_view.cpp) draw what these compute.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::session {
struct WatchedStream;
}
namespace tavimo::ui {
class UiContext;
enum class Theme : std::uint8_t;
}  // namespace tavimo::ui

namespace tavimo::ui::room {

inline constexpr std::size_t kChartSlots = 30;
inline constexpr float kInlineValueShare = 0.58f;

// Whether the value stays on the label's line.
bool stat_row_fits_inline(float value_width, float available_width);

// A design code in a theme; 0xADC6FF is #9BAFF4 / #3157C6 for these painters.
Color32 stats_color(Theme theme, std::uint32_t code);

struct ChartSegment {
  Vec2 from;
  Vec2 to;
};

struct ChartGeometry {
  std::vector<ChartSegment> segments;  // 2 px lines
  // One quadrilateral per segment when filled: the segment's ends above, the chart's bottom below.
  std::vector<std::array<Vec2, 4>> fills;  // from, to, bottom below to, bottom below from
};

// Samples oldest first (at most the last 30 are drawn); absent samples break the line.
ChartGeometry history_chart_geometry(const Rect& chart, std::span<const std::optional<float>> samples, bool fill);

// The line colour at 35 % in premultiplied channels (each rounded and clamped), and the same colour in the
// straight form the painter takes.
std::array<std::uint8_t, 4> chart_fill_premultiplied(Color32 line);
Color32 chart_fill_color(Color32 line);

// "{:.1} Mb/s" of the stream's bitrate, "—" without one.
std::string bitrate_value_text(const session::WatchedStream& stream);

// Painters (UI thread, inside a window).
void stats_text(UiContext& ctx, Vec2 at, std::string_view text, float size, std::uint32_t code, bool monospace,
                bool bold);
void stat_row_inline(UiContext& ctx, std::string_view label, std::string_view value, std::uint32_t code);
void stat_row(UiContext& ctx, std::string_view label, std::string_view value, std::uint32_t code);
void history_chart(UiContext& ctx, std::optional<std::span<const std::optional<float>>> history, Color32 line,
                   float height, bool fill);
void bitrate_line(UiContext& ctx, const session::WatchedStream& stream, std::uint32_t value_code);

}  // namespace tavimo::ui::room
