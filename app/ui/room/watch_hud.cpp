/*
 * Works out what the watch view's overlay shows and where, as values and rectangles, without
 * drawing anything. The health pill's text has to exist before hud_top_layout runs, because its
 * measured width decides how much room the title chip gets. Both layout functions place absolute
 * rectangles inside the given view, and a group or badge that does not fit is left out instead of
 * being shrunk. The functions keep no state of their own, so a caller lays everything out again
 * whenever the view, the stream or the texts change.
 */
#include "app/ui/room/watch_hud.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include "app/session/session_status.hpp"
#include "app/ui/room/quality_class.hpp"
#include "app/ui/room/texts.hpp"

namespace tavimo::ui::room {

namespace {

// The format strings are ordinary run-time values, so fmt cannot check them while compiling. A
// placeholder without a matching argument throws fmt::format_error when the text is built.
template <typename... Args>
std::string hud_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

constexpr Color32 kHudGrey = Color32::rgb(0x94A3B8);
constexpr Color32 kHudDimBar = Color32::rgb(0x475569);
// Indexed by quality class 0 to 4, so users clamp the class first. Entry 0 is the same grey as
// kHudGrey.
constexpr std::array<Color32, 5> kHudTextColours{Color32::rgb(0x94A3B8), Color32::rgb(0x34D399),
                                                 Color32::rgb(0x10B981), Color32::rgb(0xFBBF24),
                                                 Color32::rgb(0xF87171)};

std::string_view suffix_of(const std::optional<protocol::ColorSpec>& color) {
  if (!color) return {};
  if (color->transfer == protocol::ColorTransfer::Pq) return texts::kHdr10Suffix;
  if (color->transfer == protocol::ColorTransfer::Hlg) return texts::kHlgSuffix;
  return {};
}

std::string codec_or_unknown(const session::WatchedStream& s) {
  return s.codec ? *s.codec : std::string(texts::kUnknown);
}

// Lays out `widths` left to right from x with `gap` between them, vertically centred in [top, top + height].
void place_row(std::vector<HudItem>& out, std::span<const std::pair<HudButton, float>> row, float x, float gap,
               float centre_y) {
  // x is the function's own copy and ends one gap past the last button, so a caller that places
  // more after the row has to advance its own x.
  for (const auto& [kind, width] : row) {
    const float h = kind == HudButton::Volume ? 26.0f : kHudButton;
    out.push_back({kind, Rect::from_size({x, centre_y - h / 2}, {width, h})});
    x += width + gap;
  }
}

}  // namespace

QualityColours quality_colours(std::uint8_t q) {
  const Color32 border = q == 4 ? Color32::rgb(0x7F1D1D) : Color32::rgb(0x1E293B);
  const Color32 fill = q == 4 ? Color32::rgb(0x280B0E) : Color32::rgb(0x181C26);
  // The clamp keeps a class above 4 inside the five-entry table.
  return {kHudTextColours[std::min<std::size_t>(q, 4)], border, fill};
}

std::uint8_t stream_quality(const session::WatchedStream& stream) {
  const bool playing = std::holds_alternative<session::ViewerState::Playing>(stream.state.value);
  // Class 0 therefore means "not measured" and not "worst". A missing round trip does not stop the
  // rating, since rtt_ms is handed on as it is.
  if (!playing || !stream.video_loss_pct) return 0;
  return quality_class(stream.rtt_ms, stream.video_loss_pct);
}

std::string_view hdr_suffix(const session::WatchedStream& stream) {
  // A decoded transfer that is neither PQ nor HLG gives an empty suffix too, so the announced one
  // is also used then.
  const auto decoded = suffix_of(stream.color_decoded);
  return decoded.empty() ? suffix_of(stream.color_announced) : decoded;
}

HealthPill health_pill(const session::WatchedStream& stream, bool fullscreen, bool hud_shown,
                       std::optional<float> video_latency_ms) {
  const std::uint8_t q = std::min<std::uint8_t>(stream_quality(stream), 4);
  HealthPill pill;
  // Classes 1 and 2 get the icon and leave the bars at their defaults. Class 0 gets three grey
  // bars, classes 3 and 4 one coloured bar followed by two dim ones.
  pill.icon = q == 1 || q == 2;
  if (!pill.icon) {
    const Color32 first = q == 0 ? kHudGrey : kHudTextColours[q];
    const Color32 rest = q == 0 ? kHudGrey : kHudDimBar;
    pill.bars = {first, rest, rest};
  }
  // Fullscreen shows a latency, taking the video figure before the network round trip. Windowed
  // shows the picture height, with frame rate, codec and HDR suffix added while the HUD is shown.
  if (fullscreen) {
    if (video_latency_ms)
      pill.text = hud_format(texts::kHealthVideo, static_cast<double>(*video_latency_ms));
    else if (stream.rtt_ms)
      pill.text = hud_format(texts::kHealthNetwork, static_cast<double>(*stream.rtt_ms));
    else
      pill.text = std::string(texts::kUnknown);
  } else if (stream.height == 0) {
    // A height of 0 counts as unknown, so the pill never reads as a zero-line picture.
    pill.text = std::string(texts::kUnknown);
  } else if (hud_shown) {
    pill.text = hud_format(texts::kHealthDetail, stream.height, static_cast<double>(stream.decoded_fps),
                           codec_or_unknown(stream), hdr_suffix(stream));
  } else {
    pill.text = hud_format(texts::kHealthHeight, stream.height);
  }
  pill.text_colour = hud_shown ? kHudTextColours[q] : Color32::rgb(0xFFFFFF);
  return pill;
}

std::string hud_title(const TextMeasure& measure, std::string_view name, bool fullscreen, float max_width) {
  const std::string title = fullscreen ? hud_format(texts::kHudFullscreenTitle, name) : std::string(name);
  // The width is raised to 0 at least, so the eliding code never gets a negative limit.
  return elide_to_width(measure, title, std::max(max_width, 0.0f), 12, false);
}

std::string hud_fullscreen_line(const session::WatchedStream& stream) {
  return hud_format(texts::kHudFullscreenLine, stream.width, stream.height, static_cast<double>(stream.decoded_fps),
                    codec_or_unknown(stream), hdr_suffix(stream));
}

HudTop hud_top_layout(const TextMeasure& measure, const Rect& view, std::string_view name, bool fullscreen,
                      bool live, bool controlling, std::string_view pill_text) {
  // Space is handed out from the right edge inwards: the exit chip, then the pill, then the title
  // chip in what is left. In a windowed view from 0 to 640 with a pill text 60 wide, the pill is
  // 100 wide and spans 528 to 628, and the chip may use 12 to 520.
  HudTop out;
  const float margin = fullscreen ? 24 : 12;
  const float top = view.min.y + margin;
  float right = view.max.x - margin;
  if (fullscreen) {
    const float w = 30 + measure(texts::kExitFullscreenLabel, 12, false) + 12;
    out.exit = Rect{{right - w, top}, {right, top + 34}};
    right = out.exit->min.x - 8;
  }
  const float pill_w = 10 + 14 + 6 + measure(pill_text, 12, false) + 10;
  // A very long text cannot push the pill's left edge out of the view.
  out.pill = Rect{{std::max(right - pill_w, view.min.x), top}, {right, top + 30}};

  const float left = view.min.x + margin;
  const float radius = fullscreen ? 12 : 10;
  const float chip_h = fullscreen ? 58 : 34;
  const float limit = std::max(out.pill.min.x - 8, left);  // the chip ends before the pill
  // Both badges reserve 8 + 73 + 6 + 96 = 183, the controlling badge alone 8 + 96 = 104.
  const float badges = (live ? 8 + 73.0f : 0.0f) + (controlling ? (live ? 6 : 8) + 96.0f : 0.0f);
  const float head = 8 + 2 * radius + 8;
  // The chip needs its avatar part plus 10 at the right: 46 windowed, 50 in fullscreen. On failure
  // the function returns with the pill and the exit chip already set.
  out.chip_shown = limit - left >= head + 10;
  if (!out.chip_shown) return out;
  // Badge space is taken off before the title is shortened, so a long name gives way to the
  // badges. With 508 available and a live badge, the title gets 508 - 36 - 81 - 10 = 381.
  const float title_room = limit - left - head - badges - 10;
  out.title = title_room > 0 ? hud_title(measure, name, fullscreen, title_room) : std::string();
  const float title_w = out.title.empty() ? 0.0f : measure(out.title, 12, false);
  const float content = head + title_w + badges + 10;
  // The minimum width keeps short names from making a tiny chip, but the space before the pill
  // still has the last word.
  const float chip_w = std::min(std::max(content, fullscreen ? 300.0f : 124.0f), limit - left);
  out.chip = Rect{{left, top}, {left + std::max(chip_w, 0.0f), top + chip_h}};
  // In fullscreen the title row starts 8 lower and ends 16 above the chip's foot, which leaves
  // room for the second line.
  const float line_y = top + (fullscreen ? 8 : 0);
  const float line_h = 34;
  out.avatar = Rect{{left + 8, line_y + line_h / 2 - radius}, {left + 8 + 2 * radius, line_y + line_h / 2 + radius}};
  out.title_pos = {left + head, line_y + line_h / 2 - 8};
  float x = left + head + title_w;
  // Each badge is tested again, because the reserve does not help when the title room was already
  // negative. An unplaced badge stays empty and x does not move.
  if (live && x + 8 + 73 <= limit) {
    out.live = Rect{{x + 8, line_y + 8}, {x + 8 + 73, line_y + 26}};
    x += 8 + 73;
  }
  if (controlling) {
    const float gap = out.live ? 6.0f : 8.0f;
    if (x + gap + 96 <= limit) out.controlling = Rect{{x + gap, line_y + 8}, {x + gap + 96, line_y + 26}};
  }
  return out;
}

ControlBarLayout control_bar_layout(const Rect& view, bool fullscreen, bool has_audio,
                                    std::span<const std::uint64_t> other_streams) {
  constexpr float kGap = 8;
  constexpr float kEdge = 12;
  constexpr float kVolumeW = 162;
  constexpr float kZoomW = 108;
  ControlBarLayout out;
  // The volume group: the button, the 80-wide slider sense area, the label after it.
  const auto volume_items = [&](float x, float centre_y) {
    // Inside the 162-wide group the button covers 6 to 34 and the slider 42 to 122, leaving the
    // last 40 for the percentage.
    out.items.push_back({HudButton::Mute, Rect::from_size({x + 6, centre_y - kHudButton / 2}, {kHudButton, kHudButton})});
    out.items.push_back({HudButton::Volume, Rect::from_size({x + 42, centre_y - 13}, {80, 26})});
  };
  const auto zoom_items = [&](float x, float centre_y) {
    const std::array<std::pair<HudButton, float>, 3> row{
        {{HudButton::ZoomOut, kHudButton}, {HudButton::ZoomReset, 40}, {HudButton::ZoomIn, kHudButton}}};
    place_row(out.items, row, x + 6, 0, centre_y);
  };

  if (!fullscreen) {
    const float bottom = view.max.y - kEdge;
    const float left = view.min.x + kEdge;
    const float right = view.max.x - kEdge;
    // 152 is four 28-wide buttons, three gaps of 8 and 8 of padding at each end.
    const Rect actions{{right - 152, bottom - 38}, {right, bottom}};
    float used_left = left;
    if (has_audio) {
      const Rect vol{{left, bottom - 36}, {left + kVolumeW, bottom}};
      out.pills.push_back(vol);
      volume_items(vol.min.x, vol.center().y);
      used_left = vol.max.x + kGap;
    }
    const Rect zoom{{actions.min.x - kGap - kZoomW, bottom - 36}, {actions.min.x - kGap, bottom}};
    // With audio the zoom pill needs a view at least 462 wide, without it 292; below that it is
    // dropped.
    if (zoom.min.x >= used_left) {
      out.zoom = true;
      out.pills.push_back(zoom);
      zoom_items(zoom.min.x, zoom.center().y);
    }
    out.pills.push_back(actions);
    const std::array<std::pair<HudButton, float>, 4> row{{{HudButton::Stats, kHudButton},
                                                          {HudButton::Clip, kHudButton},
                                                          {HudButton::Expand, kHudButton},
                                                          {HudButton::Hide, kHudButton}}};
    place_row(out.items, row, actions.min.x + 8, kGap, actions.center().y);
    return out;
  }

  // Fullscreen: the groups always held, then the zoom group and the pips while they fit.
  const float cap = std::max(view.width() - 32, 0.0f);
  // The core is 468 wide with audio and 298 without. Each optional group then brings its own gap.
  const float core = 2 * kEdge + (has_audio ? kVolumeW + kGap : 0.0f) + 110 + kGap + 120 + kGap + kHudButton;
  float width = core;
  out.zoom = width + kZoomW + kGap <= cap;
  if (out.zoom) width += kZoomW + kGap;
  std::size_t pips = 0;
  // In a view 1280 wide the cap is 1248. With audio and zoom the bar starts at 584, three pips
  // make 1106, and a fourth would reach 1280, so it stops at three.
  while (pips < other_streams.size() && width + kPipWidth + kGap <= cap) {
    width += kPipWidth + kGap;
    ++pips;
  }
  if (other_streams.empty()) {
    const float base = 303 + (has_audio ? kVolumeW : 0.0f) + kZoomW + 64;
    // Without pips the bar keeps a minimum width. The spare room falls before the close button,
    // which is placed from the right end.
    width = std::max(width, base);
  }
  width = std::min(width, cap);
  const float centre_y = view.max.y - 51;
  const float centre_x = view.center().x;
  const Rect bar{{centre_x - width / 2, centre_y - 27}, {centre_x + width / 2, centre_y + 27}};
  out.pills.push_back(bar);
  float x = bar.min.x + kEdge;
  if (has_audio) {
    volume_items(x, centre_y);
    x += kVolumeW + kGap;
  }
  if (out.zoom) {
    zoom_items(x, centre_y);
    x += kZoomW + kGap;
  }
  const std::array<std::pair<HudButton, float>, 2> row{{{HudButton::Stats, 110}, {HudButton::Clip, 120}}};
  place_row(out.items, row, x, kGap, centre_y);
  // Repeats the widths and gaps of the row above, so change the two together.
  x += 110 + kGap + 120 + kGap;
  for (std::size_t i = 0; i < pips; ++i) {
    out.items.push_back({HudButton::Pip, Rect::from_size({x, centre_y - kHudButton / 2}, {kPipWidth, kHudButton}),
                         other_streams[i]});
    x += kPipWidth + kGap;
  }
  // The close button sits at the right end of the bar.
  out.items.push_back(
      {HudButton::Close, Rect::from_size({bar.max.x - kEdge - kHudButton, centre_y - kHudButton / 2}, {kHudButton, kHudButton})});
  return out;
}

}  // namespace tavimo::ui::room
