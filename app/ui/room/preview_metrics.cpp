/*
 * Turns one watched stream's measures and latency figures into display strings and colours,
 * without drawing. The quality class comes first, since the colours, the chip and the choice of
 * the third cell depend on it. Four cells are filled for every stream and three more when it has
 * control; their order matters, because the view places them by index.
 */
#include "app/ui/room/preview_metrics.hpp"

#include <fmt/format.h>

#include "app/session/session_status.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/texts.hpp"

namespace tavimo::ui::room {

namespace {

// The format arrives at run time, so fmt cannot check it while compiling; one that does not fit
// its arguments throws fmt::format_error.
template <typename... Args>
std::string metrics_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

// Only an absent value becomes kUnknown; a measured 0 is still printed, and 12.4 with "{:.0f} ms"
// gives "12 ms".
std::string metrics_or_unknown(std::optional<float> v, std::string_view format) {
  return v ? metrics_format(format, static_cast<double>(*v)) : std::string(texts::kUnknown);
}

constexpr Color32 kMetricsWhite = Color32::rgb(0xFFFFFF);

}  // namespace

PreviewMetrics preview_metrics(const session::WatchedStream& stream, const LatencyFigures& figures) {
  PreviewMetrics out;
  out.q = stream_quality(stream);
  out.colours = quality_colours(out.q);
  // The clamp keeps the index within 0 to 4, so kQualityNames needs five entries.
  out.chip = texts::kQualityNames[std::min<std::size_t>(out.q, 4)];
  const Color32 accent = out.colours.accent;
  // decoded_fps has no absent state of its own, so the presence of a loss figure decides whether
  // it is shown.
  const bool measured = stream.video_loss_pct.has_value();

  out.cells.push_back({texts::kMetricFps,
                       measured ? metrics_format("{:.0f}", static_cast<double>(stream.decoded_fps))
                                : std::string(texts::kUnknown),
                       std::nullopt, accent});
  out.cells.push_back({texts::kMetricResolution,
                       stream.width != 0 ? metrics_format("{}×{}", stream.width, stream.height)
                                         : std::string(texts::kUnknown),
                       std::nullopt, kMetricsWhite});
  // Class 4 shows the loss in place of the codec, so the cells after it keep their positions.
  if (out.q == 4) {
    // A decimal point here, unlike the comma of other percentages.
    out.cells.push_back({texts::kMetricLoss,
                         metrics_format("{:.1f}%", static_cast<double>(stream.video_loss_pct.value_or(0))),
                         std::nullopt, accent});
  } else {
    out.cells.push_back({texts::kMetricCodec,
                         metrics_format("{}{}", stream.codec ? *stream.codec : std::string(texts::kUnknown),
                                        hdr_suffix(stream)),
                         std::nullopt, Color32::rgb(0x60A5FA)});
  }
  out.cells.push_back({texts::kMetricServer, metrics_or_unknown(stream.rtt_ms, "{:.0f} ms"),
                       metrics_format(texts::kMetricJitter, static_cast<double>(stream.video_jitter_ms.value_or(0))),
                       accent});
  // Without control the grid ends here, at two full rows.
  if (!stream.control) return out;

  const auto& cs = stream.control_status;
  // Microseconds to milliseconds, with the sign kept: 2300 becomes "+2.3". The result is already
  // text, so an unknown offset fits the same caption.
  const std::string clock =
      cs.clock_offset_us ? metrics_format("{:+.1f}", static_cast<double>(*cs.clock_offset_us) / 1000.0)
                         : std::string(texts::kUnknown);
  out.cells.push_back({texts::kMetricHost, metrics_or_unknown(cs.ping_rtt_ms, "{:.1f} ms"),
                       metrics_format(texts::kMetricClock, clock), kMetricsWhite});
  // The p95 is formatted on its own first, so it can be unknown while the main figure is known.
  out.cells.push_back({texts::kMetricVideo, metrics_or_unknown(figures.video, "{:.0f} ms"),
                       metrics_format(texts::kMetricP95, metrics_or_unknown(figures.video_p95, "{:.0f} ms")),
                       kMetricsWhite});
  out.cells.push_back({texts::kMetricInput, metrics_or_unknown(figures.input, "{:.0f} ms"),
                       metrics_format(texts::kMetricP95, metrics_or_unknown(figures.input_p95, "{:.0f} ms")),
                       kMetricsWhite});
  return out;
}

}  // namespace tavimo::ui::room
