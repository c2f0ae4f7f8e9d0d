/*
 * Draws the telemetry block of a watched stream at the cursor, kPreviewMetricsWidth wide. The
 * latency figures are taken at the app clock's current time, preview_metrics turns them into text,
 * and the header and grid are painted by coordinates on the window's draw list. Painting does not
 * move the ImGui cursor, so the code sets it before the bitrate line and chart, reads it back for
 * the grid and reserves the grid's area at the end.
 */
#include <imgui.h>

#include <cfloat>
#include <fmt/format.h>

#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/preview_metrics.hpp"
#include "app/ui/room/stats_painters.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {
namespace {

// `at` is the top left corner of the text. Without a font nothing is drawn and no text run is
// recorded.
void metrics_text(UiContext& ctx, Vec2 at, std::string_view text, float size, Color32 colour, bool mono) {
  ImFont* font = theme::font_for(ctx, mono ? theme::FontFamily::Monospace : theme::FontFamily::InterSemiBold, size);
  if (!font) return;
  ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(at.x, at.y), colour.packed(), text.data(),
                                      text.data() + text.size());
  const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  record_text_run(ctx, text, Rect::from_size(at, {s.x, s.y}), colour);
}

// Must choose the font as metrics_text does, or the chip would not fit its text; a missing font
// measures 0.
float metrics_text_width(UiContext& ctx, std::string_view text, float size, bool mono) {
  ImFont* font = theme::font_for(ctx, mono ? theme::FontFamily::Monospace : theme::FontFamily::InterSemiBold, size);
  return font ? font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x : 0.0f;
}

// Packs red, green and blue as 0xRRGGBB and drops the alpha: 0x60, 0xA5, 0xFA gives 0x60A5FA.
std::uint32_t code_of(Color32 c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; }

}  // namespace

void draw_preview_metrics(app::App& app, UiContext& ctx, const session::WatchedStream& stream) {
  const LatencyFigures figures = latency_figures(stream, app.clock().now());
  const PreviewMetrics m = preview_metrics(stream, figures);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float w = kPreviewMetricsWidth;
  // Header: title, then the quality chip at the right.
  metrics_text(ctx, {origin.x, origin.y + 2}, texts::kMetricsHeader, 12, Color32::rgb(0xFFFFFF), false);
  // The 12 is 6 of padding on each side, matching the text offset below. A label 40 wide makes a
  // chip of 52, which starts 206 from the left edge.
  const float chip_w = metrics_text_width(ctx, m.chip, 10, true) + 12;
  const Rect chip = Rect::from_size({origin.x + w - chip_w, origin.y}, {chip_w, 18});
  draw->AddRectFilled(ImVec2(chip.min.x, chip.min.y), ImVec2(chip.max.x, chip.max.y),
                      m.colours.accent.with_alpha(38).packed(), 4.0f);
  draw->AddRect(ImVec2(chip.min.x, chip.min.y), ImVec2(chip.max.x, chip.max.y),
                m.colours.accent.with_alpha(77).packed(), 4.0f, 0, 1.0f);
  metrics_text(ctx, {chip.min.x + 6, chip.min.y + 3}, m.chip, 10, m.colours.accent, true);
  const float sep_y = origin.y + 24;
  draw->AddLine(ImVec2(origin.x, sep_y), ImVec2(origin.x + w, sep_y), m.colours.border.packed(), 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(origin.x, sep_y + 6));
  ImGui::PushItemWidth(w);
  bitrate_line(ctx, stream, code_of(m.colours.accent));
  const auto history = app.room_view.bitrate_history.find(app::FeedKey::of_stream(stream.stream));
  std::vector<std::optional<float>> samples;
  // An unmeasured entry stays in the list as an empty sample, so the later ones keep their place
  // in the history.
  if (history != app.room_view.bitrate_history.end())
    for (const auto& b : history->second) samples.push_back(b.measured ? std::optional<float>(b.mbps) : std::nullopt);
  // An empty optional means the feed has no history entry, which differs from an entry without
  // samples. The span only points into `samples`, which must therefore outlive the chart call.
  std::optional<std::span<const std::optional<float>>> chart;
  if (history != app.room_view.bitrate_history.end()) chart = std::span<const std::optional<float>>(samples);
  history_chart(ctx, chart, m.colours.accent, kPreviewChartHeight, false);
  ImGui::PopItemWidth();
  // The grid: two 125-wide cells per row, 8 apart.
  const ImVec2 grid = ImGui::GetCursorScreenPos();
  const float cell_w = (w - 8) / 2;
  const float cell_h = 62;
  for (std::size_t i = 0; i < m.cells.size(); ++i) {
    const MetricCell& c = m.cells[i];
    // Even indices go left, odd ones right: cell 3 lies in column 1, row 1, at 133 across and 70
    // down.
    const Vec2 at{grid.x + static_cast<float>(i % 2) * (cell_w + 8), grid.y + static_cast<float>(i / 2) * (cell_h + 8)};
    const Rect r = Rect::from_size(at, {cell_w, cell_h});
    draw->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), m.colours.fill.packed(), 8.0f);
    draw->AddRect(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), m.colours.border.packed(), 8.0f, 0, 1.0f);
    metrics_text(ctx, {at.x + 8, at.y + 8}, c.title, 9, Color32::rgb(0x64748B), true);
    metrics_text(ctx, {at.x + 8, at.y + 21}, c.value, 12, c.value_colour, true);
    if (c.second) metrics_text(ctx, {at.x + 8, at.y + 39}, *c.second, 9, Color32::rgb(0x94A3B8), true);
  }
  // Rounds up, so an odd last cell gets a row: 7 cells make 4 rows, and the height is 4 * 70 - 8 =
  // 272, without the gap after the last row.
  const std::size_t rows = (m.cells.size() + 1) / 2;
  ImGui::SetCursorScreenPos(grid);
  ImGui::Dummy(ImVec2(w, static_cast<float>(rows) * (cell_h + 8) - 8));
}

}  // namespace tavimo::ui::room
