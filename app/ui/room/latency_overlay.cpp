/*
 * Formats LatencyFigures into the compact line or the six-line text, and works out the panel's
 * place and the colour of its dot. It draws nothing and uses no UI context; the caller measures
 * the text and passes its size to latency_panel_rect. Unknown figures print as a placeholder, so a
 * line keeps its shape when a value is missing.
 */
#include "app/ui/room/latency_overlay.hpp"

#include <fmt/format.h>

#include "app/ui/room/text_fit.hpp"
#include "app/ui/room/texts.hpp"
#include "core/utf8.hpp"

namespace tavimo::ui::room {
namespace {

// The patterns are only known at run time here, so one that does not fit its arguments throws
// fmt::format_error when used and is not caught by the compiler.
template <class... Args>
std::string overlay_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

// "{:.0}" of a known figure, "—" otherwise; `unit` follows a known value.
std::string whole(const std::optional<float>& v, std::string_view unit = {}) {
  if (!v) return std::string(texts::kUnknown);
  return overlay_format("{:.0f}", static_cast<double>(*v)) + std::string(unit);
}

std::string percent(const std::optional<float>& v) {
  return v ? percent_text(static_cast<double>(*v)) : std::string(texts::kUnknown);
}

// Padding counted in characters, not bytes.
std::string pad_right(std::string s, std::size_t width) {
  // A dash such as "—" takes three bytes but counts as one, so padding it to 4 adds three spaces.
  // Text already wider than the column is returned uncut.
  const std::size_t n = core::count_scalars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}
std::string pad_left(const std::string& s, std::size_t width) {
  const std::size_t n = core::count_scalars(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

std::string labelled(std::string_view label, const std::string& value) {
  // Values line up from column 11 as long as the label is shorter than that.
  return pad_right(std::string(label), 11) + value;
}

}  // namespace

std::string_view bottleneck_name(Bottleneck b) {
  switch (b) {
    case Bottleneck::None: return texts::kBottleneckNone;
    case Bottleneck::HostEncoder: return texts::kBottleneckHostEncoder;
    case Bottleneck::HostUplink: return texts::kBottleneckHostUplink;
    case Bottleneck::ReceiveLoss: return texts::kBottleneckReceiveLoss;
    case Bottleneck::LocalDisplay: return texts::kBottleneckLocalDisplay;
    case Bottleneck::Distance: return texts::kBottleneckDistance;
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new enumerator is not handled above.
  return texts::kBottleneckNone;
}

std::string latency_compact_text(const LatencyFigures& f) {
  return overlay_format(texts::kOverlayCompact, whole(f.video, " ms"), whole(f.input, " ms"),
                        whole(f.on_screen_fps), percent_text(static_cast<double>(f.receive_loss)));
}

std::string latency_detailed_text(const LatencyFigures& f) {
  std::string video, input;
  // Without control there are no host figures to split the delay with, so both lines show the
  // note, even if the whole video delay is known. The compact text does show that delay.
  if (!f.controlled) {
    video = input = std::string(texts::kOverlayNotControlled);
  } else {
    // The median is padded on the left to 2 and the 95th percentile on the right to 4, so the text
    // after them does not shift as 7 becomes 12.
    video = overlay_format(texts::kOverlayVideo, pad_left(whole(f.video), 2), pad_right(whole(f.video_p95), 4),
                           whole(f.host), whole(f.network), whole(f.local));
    input = overlay_format(texts::kOverlayInput, pad_left(whole(f.input), 2), pad_right(whole(f.input_p95), 4));
  }
  const std::string frames = overlay_format(texts::kOverlayFrames, whole(f.host_fps), whole(f.arriving_fps),
                                            whole(f.on_screen_fps), whole(f.target_fps));
  const std::string drops = overlay_format(texts::kOverlayDrops, whole(f.host_skips), percent(f.uplink_loss),
                                           percent_text(static_cast<double>(f.receive_loss)), whole(f.local_drops));
  const std::string network = overlay_format(texts::kOverlayNetwork, whole(f.host_rtt, " ms"),
                                             whole(f.server_rtt, " ms"),
                                             f.route.empty() ? std::string(texts::kUnknown) : f.route);
  return labelled(texts::kOverlayVideoLabel, video) + "\n" + labelled(texts::kOverlayInputLabel, input) + "\n" +
         labelled(texts::kOverlayFramesLabel, frames) + "\n" + labelled(texts::kOverlayDropsLabel, drops) + "\n" +
         labelled(texts::kOverlayNetworkLabel, network) + "\n" +
         labelled(texts::kOverlayBottleneckLabel, std::string(bottleneck_name(f.bottleneck)));
}

// Adds 8 pixels around the text, and 14 more on the left for the compact dot. A compact 100 x 12
// text at the top right of an 800 x 600 view, not fullscreen, gives a panel of 130 x 28 at x = 800
// - 12 - 130 = 658, y = 48.
Rect latency_panel_rect(const Rect& view, Vec2 text_size, bool compact, settings::StatsCorner corner, bool fullscreen) {
  const float d = compact ? 14.0f : 0.0f;
  const Vec2 size{text_size.x + 16.0f + d, text_size.y + 16.0f};
  const float m = fullscreen ? 16.0f : 12.0f;
  const bool left = corner == settings::StatsCorner::TopLeft || corner == settings::StatsCorner::BottomLeft;
  const bool top = corner == settings::StatsCorner::TopLeft || corner == settings::StatsCorner::TopRight;
  const float x = left ? view.min.x + m : view.max.x - m - size.x;
  const float y = top ? view.min.y + (fullscreen ? 64.0f : 48.0f) : view.max.y - (fullscreen ? 84.0f : 56.0f) - size.y;
  return Rect::from_size({x, y}, size);
}

std::uint32_t latency_dot_code(const LatencyFigures& f) {
  // Checked before the bottleneck: 30 frames arriving with none shown would already count as a
  // local display bottleneck, yet the dot stays grey.
  if (f.on_screen_fps <= 0.0f) return 0x94A3B8;
  return f.bottleneck == Bottleneck::None ? 0x22C55E : 0xF59E0B;
}

}  // namespace tavimo::ui::room
