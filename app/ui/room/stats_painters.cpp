/*
 * Computes the layout, colours and text that the statistics painters draw, without touching ImGui.
 * Chart samples become line segments plus optional fill shapes, and colour codes are resolved for
 * the theme.
 */
#include "app/ui/room/stats_painters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui::room {

// The limit is inclusive: with 300 available, a value up to 174 wide stays inline.
bool stat_row_fits_inline(float value_width, float available_width) {
  return value_width <= kInlineValueShare * available_width;
}

Color32 stats_color(Theme theme, std::uint32_t code) {
  if (code == 0xADC6FF) return Color32::rgb(theme == Theme::Light ? 0x3157C6 : 0x9BAFF4);
  return theme::palette_color(theme::Palette::for_theme(theme), code);
}

ChartGeometry history_chart_geometry(const Rect& chart, std::span<const std::optional<float>> samples, bool fill) {
  ChartGeometry g;
  if (samples.size() > kChartSlots) samples = samples.subspan(samples.size() - kChartSlots);
  const std::size_t n = samples.size();
  // The scale never drops below 1, so all-zero or absent samples cannot cause a division by zero.
  float scale = 1.0f;
  for (const auto& s : samples) {
    if (s) scale = std::max(scale, *s);
  }
  const float bottom = chart.max.y;
  auto point = [&](std::size_t i) {
    // Samples are aligned to the right edge: with two of them, the slots are 28 and 29, and slot
    // 29 lies on that edge.
    const float slot = static_cast<float>(kChartSlots - n + i);
    const float x = chart.min.x + chart.width() * slot / static_cast<float>(kChartSlots - 1);
    // Leaves 4 points free at top and bottom. With height 40 and scale 10, a sample of 10 lands 36
    // above the bottom, a sample of 0 lands 4 above it.
    const float y = bottom - 4.0f - *samples[i] * (chart.height() - 8.0f) / scale;
    return Vec2{x, y};
  };
  for (std::size_t i = 1; i < n; ++i) {
    // point() dereferences its sample, so both ends must be present. A sample with gaps on both
    // sides therefore draws nothing.
    if (!samples[i - 1] || !samples[i]) continue;
    const Vec2 a = point(i - 1);
    const Vec2 b = point(i);
    g.segments.push_back({a, b});
    if (fill) g.fills.push_back({a, b, Vec2{b.x, bottom}, Vec2{a.x, bottom}});
  }
  return g;
}

std::array<std::uint8_t, 4> chart_fill_premultiplied(Color32 line) {
  auto scaled = [](std::uint8_t c) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(static_cast<double>(c) * 0.35), 0L, 255L));
  };
  return {scaled(line.r), scaled(line.g), scaled(line.b), scaled(line.a)};
}

// Only the alpha is reduced, 255 becoming 89; the straight form keeps the line's own red, green
// and blue.
Color32 chart_fill_color(Color32 line) { return line.with_alpha(chart_fill_premultiplied(line)[3]); }

std::string bitrate_value_text(const session::WatchedStream& stream) {
  if (stream.packets == 0) return std::string(texts::kUnknown);
  return fmt::format("{:.1f} Mb/s", static_cast<double>(stream.video_bitrate_bps) / 1e6);
}

}  // namespace tavimo::ui::room
