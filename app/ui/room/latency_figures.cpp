/*
 * Turns one watched stream's measurements into the LatencyFigures that the panel prints. Local
 * decode timings, the host's own statistics and the control channel's round trips are gathered
 * first, each left empty when its source is missing. The bottleneck is then judged from the
 * finished set, so it has to be computed last.
 */
#include "app/ui/room/latency_figures.hpp"

#include <algorithm>

#include "app/session/session_status.hpp"

namespace tavimo::ui::room {
namespace {

// These names are compared exactly with the stage names in the decoder's summary; a differing
// spelling would leave the figure empty without any error.
constexpr std::string_view kCaptureToTexture = "captura → textura";
constexpr std::string_view kArrivalToTexture = "chegada → textura";

const decode::StageSummary* find_stage(const std::optional<decode::LatencySummary>& summary, std::string_view name) {
  if (!summary) return nullptr;
  for (const auto& stage : summary->stages) {
    if (stage.name == name) return &stage;
  }
  return nullptr;
}

// Host times arrive as whole tenths of a millisecond: 123 becomes 12.3.
std::optional<float> tenths(std::optional<std::uint16_t> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v) / 10.0f;
}

// The order is the priority: the first limit exceeded names the bottleneck, even if later ones are
// exceeded too. The limits are strict, so a skip share of exactly 2 % passes.
Bottleneck find_bottleneck(const LatencyFigures& f) {
  if (f.host_skip_share && *f.host_skip_share > 2.0f) return Bottleneck::HostEncoder;
  if (f.route == "sfu" && f.uplink_loss && *f.uplink_loss > 1.0f) return Bottleneck::HostUplink;
  if (f.receive_loss > 1.0f) return Bottleneck::ReceiveLoss;
  // With 60 frames arriving and 54 shown, 6 / 60 = 0.1 exceeds the limit; with 58 shown, 0.033
  // does not. The minimum of 10 also rules out a division by zero.
  if (f.arriving_fps >= 10.0f && f.local_drops / f.arriving_fps > 0.05f) return Bottleneck::LocalDisplay;
  std::optional<float> rtt = f.host_rtt ? f.host_rtt : f.server_rtt;
  if (rtt && *rtt > 60.0f) return Bottleneck::Distance;
  return Bottleneck::None;
}

}  // namespace

LatencyFigures latency_figures(const session::WatchedStream& stream, core::Instant now) {
  LatencyFigures f;
  f.controlled = stream.control.has_value();
  f.arriving_fps = stream.received_fps;
  f.on_screen_fps = stream.shown_fps;
  f.receive_loss = stream.video_loss_pct.value_or(0.0f);
  // Clamped because the shown rate can come out above the received one, which would give negative
  // drops.
  f.local_drops = std::max(0.0f, f.arriving_fps - f.on_screen_fps);
  f.route = stream.route;
  f.server_rtt = stream.rtt_ms;

  const auto& control = stream.control_status;
  const protocol::HostStatsWindow* stats = nullptr;
  if (f.controlled && control.host_stats && control.host_stats_at && now - *control.host_stats_at <= kHostStatsFresh) {
    stats = &*control.host_stats;
  }

  const auto* video = find_stage(stream.latency, kCaptureToTexture);
  const auto* local = find_stage(stream.latency, kArrivalToTexture);
  if (video) {
    f.video = video->value.p50;
    f.video_p95 = video->value.p95;
  }
  if (local) f.local = local->value.p50;

  if (stats) {
    f.host = tenths(stats->host_p50);
    f.host_p95 = tenths(stats->host_p95);
    // What remains of the whole delay after the host's and the local share: 80 - 20 - 25 = 35 ms.
    // These are separate medians, so the difference can fall below zero and is clamped.
    if (f.host && video && local) f.network = std::max(0.0f, *f.video - *f.host - *f.local);
    f.target_fps = static_cast<float>(stats->target_fps);
    // Counts become rates over the host's window: 120 sent in 2000 ms is 60 per second. An empty
    // window leaves the rates unknown.
    if (stats->window_ms > 0) {
      const float seconds = static_cast<float>(stats->window_ms) / 1000.0f;
      f.host_fps = static_cast<float>(stats->sent) / seconds;
      if (stats->skipped) f.host_skips = static_cast<float>(*stats->skipped) / seconds;
    }
    if (stats->captured && stats->skipped) {
      const float total = static_cast<float>(*stats->captured) + static_cast<float>(*stats->skipped);
      if (total > 0) f.host_skip_share = static_cast<float>(*stats->skipped) * 100.0f / total;
    }
    // Sent in hundredths of a percent: 150 is 1.5 %.
    if (stats->uplink_loss) f.uplink_loss = static_cast<float>(*stats->uplink_loss) / 100.0f;
  }
  // Control figures exist only while the stream is controlled.
  if (f.controlled) {
    if (control.input_latency) {
      f.input = control.input_latency->p50;
      f.input_p95 = control.input_latency->p95;
    }
    f.host_rtt = control.ping_rtt_ms;
  }
  f.bottleneck = find_bottleneck(f);
  return f;
}

}  // namespace tavimo::ui::room
