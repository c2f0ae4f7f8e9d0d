#pragma once
// The compact telemetry block of one watched stream as plain data: its class and colours and the grid of
// framed figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/room/watch_hud.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

struct LatencyFigures;

inline constexpr float kPreviewMetricsWidth = 258;
inline constexpr float kPreviewChartHeight = 40;

struct MetricCell {
  std::string_view title;
  std::string value;
  std::optional<std::string> second;
  Color32 value_colour;
  friend bool operator==(const MetricCell&, const MetricCell&) = default;
};

struct PreviewMetrics {
  std::uint8_t q = 0;
  QualityColours colours;
  std::string_view chip;
  std::vector<MetricCell> cells;  // two per row; rows 3 and 4 only with control
};

// `figures`: the stream's latency figures now, read for rows 3 and 4.
PreviewMetrics preview_metrics(const session::WatchedStream& stream, const LatencyFigures& figures);

// The block's content at the cursor (UI thread, inside a window): header and chip, bitrate line, the
// feed's history chart and the grid.
void draw_preview_metrics(app::App& app, UiContext& ctx, const session::WatchedStream& stream);

}  // namespace tavimo::ui::room
