#include "app/ui/room/control_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/texts.hpp"
#include "protocol/control.hpp"

namespace tavimo::ui::room {
namespace {

namespace kind = app::viewer_kind;

template <class... Args>
std::string menu_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

std::string ms_or_unknown(const std::optional<float>& v) {
  return v ? menu_format("{:.0f} ms", static_cast<double>(*v)) : std::string(texts::kUnknown);
}

app::ViewerAction action_of(std::uint8_t k, std::uint64_t stream = 0, std::uint8_t flag = 0) {
  app::ViewerAction a;
  a.kind = k;
  a.stream = stream;
  a.flag = flag;
  return a;
}

bool inside(const Rect& r, Vec2 p) { return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y; }

}  // namespace

ControlBarGeometry control_bar_geometry(const Rect& area, float stored_x) {
  ControlBarGeometry g;
  g.free_width = std::max(area.width() - kPillWidth - 4.0f, 4.0f);
  g.offset = std::isfinite(stored_x) ? std::clamp(stored_x, 4.0f, g.free_width) : 4.0f;
  g.pill = Rect::from_size({area.min.x + g.offset, area.min.y + 4.0f}, {kPillWidth, kPillHeight});
  return g;
}

float dragged_pill_offset(const Rect& area, float offset, float delta) {
  const float free_width = std::max(area.width() - kPillWidth - 4.0f, 4.0f);
  return std::min(free_width, std::max(4.0f, offset + delta));
}

bool control_bar_interaction(const Rect& pill, std::optional<Vec2> pointer, bool paused, bool menu_open,
                             const Rect& menu_rect) {
  if (paused) return true;
  if (!pointer) return false;
  const Rect zone{{pill.min.x - 8, pill.min.y - 4}, {pill.max.x + 8, pill.max.y + 8}};
  if (inside(zone, *pointer)) return true;
  return menu_open && inside(menu_rect.expand(8), *pointer);
}

bool control_menu_is_open(double last_interaction, double now) { return now - last_interaction < kMenuOpenSeconds; }

Vec2 control_menu_position(const Rect& area, const Rect& pill) {
  return {std::max(area.min.x + 8.0f, std::min(pill.min.x, area.max.x - kMenuFrameWidth - 8.0f)), pill.max.y + 4.0f};
}

std::optional<bool> recent_refusal(const session::WatchControlStatus& control, core::Instant now) {
  if (!control.last_refusal || !control.last_refusal_at || now - *control.last_refusal_at >= kRefusalShown)
    return std::nullopt;
  if (*control.last_refusal == protocol::debug_text(protocol::InputRefusal::HostShortcut)) return true;
  if (*control.last_refusal == protocol::debug_text(protocol::InputRefusal::OwnWindow)) return false;
  return std::nullopt;
}

std::string_view refusal_text(bool host_shortcut) {
  return host_shortcut ? texts::kRefusalShortcut : texts::kRefusalOwnWindow;
}

std::string controllers_note(std::uint8_t count, bool forwarding) {
  return menu_format(texts::kControllersConnected, count, count == 1 ? "" : "s",
                     forwarding ? std::string_view{} : texts::kForwardingPaused);
}

app::ViewerAction menu_mute_action(std::uint64_t stream, bool muted) {
  return action_of(kind::Mute, stream, muted ? 1 : 0);
}
app::ViewerAction menu_volume_action(std::uint64_t stream, float volume) {
  app::ViewerAction a = action_of(kind::Volume, stream);
  a.value = std::clamp(volume, 0.0f, 1.0f);
  return a;
}
app::ViewerAction menu_mouse_action(std::uint64_t stream, std::uint8_t mode) {
  return action_of(kind::MouseMode, stream, mode);
}
app::ViewerAction menu_host_cursor_action(settings::HostCursor value) {
  return action_of(kind::SetHostCursor, 0, static_cast<std::uint8_t>(value));
}
app::ViewerAction menu_overlay_action(settings::Overlay value) {
  return action_of(kind::SetStatsOverlay, 0, static_cast<std::uint8_t>(value));
}

float volume_at(float x, float left, float width) {
  if (!(width > 0)) return 0.0f;
  return std::clamp((x - left) / width, 0.0f, 1.0f);
}
float volume_step(float value, int arrows) { return std::clamp(value + 0.05f * static_cast<float>(arrows), 0.0f, 1.0f); }

bool holds_full_control(const session::WatchedStream& stream) {
  if (!stream.control || !stream.control_permissions) return false;
  return stream.control_permissions->keyboard || stream.control_permissions->mouse;
}

ControlMenuModel control_menu_model(const theme::Palette& palette, const ControlMenuInput& in) {
  ControlMenuModel m;
  if (!in.stream) return m;
  const session::WatchedStream& s = *in.stream;
  const bool controlled = s.control.has_value();
  const bool full = controlled && in.full_control;
  if (in.refusal) m.notes.push_back({std::string(refusal_text(*in.refusal)), palette.rose});
  if (controlled) {
    const auto& c = s.control_status;
    if (c.input_blocked) m.notes.push_back({std::string(texts::kElevatedWindow), palette.rose});
    if (!c.controller_fault && in.controllers > 0) {
      m.notes.push_back({controllers_note(in.controllers, in.forwarding),
                         in.forwarding ? palette.green_text : palette.text_weak});
    }
    if (c.controller_fault && *c.controller_fault == texts::kNoDriverFault)
      m.notes.push_back({std::string(texts::kNoPadDriver), palette.rose});
  }
  if (s.audio_started) {
    m.sound = true;
    m.sound_on = !s.muted;
    m.sound_tooltip = s.muted ? texts::kUnmuteTooltip : texts::kMuteTooltip;
    m.volume = std::clamp(s.volume, 0.0f, 1.0f);
    m.volume_text = menu_format(texts::kVolumePercent, static_cast<double>(m.volume) * 100.0);
  }
  if (full) {
    m.mouse = true;
    if (in.captured_here && in.mouse_mode == 0)
      m.in_effect = menu_format(texts::kInEffect, in.relative_now ? texts::kInEffectRelative : texts::kInEffectAbsolute);
    m.cursor = true;
    m.cursor_caption = texts::kCursorCaptions[std::min<std::size_t>(static_cast<std::size_t>(in.host_cursor), 2)];
  }
  if (controlled) {
    const LatencyFigures f = latency_figures(s, in.now);
    m.latency_line = menu_format(texts::kLatencyLine, ms_or_unknown(f.video), ms_or_unknown(f.input),
                                 ms_or_unknown(f.host_rtt));
  }
  if (in.captured_here) {
    if (in.paused)
      m.rows.push_back({std::string(texts::kResumeRow), std::string(texts::kPauseHotkey),
                        std::string(texts::kResumeTooltip), false, action_of(kind::ResumeCapture)});
    else
      m.rows.push_back({std::string(texts::kPauseRow), std::string(texts::kPauseHotkey),
                        std::string(texts::kPauseTooltip), false, action_of(kind::PauseCapture)});
    m.rows.push_back({std::string(texts::kReleaseRow), std::string(texts::kReleaseHotkey),
                      std::string(texts::kReleaseTooltip), false, action_of(kind::ReleaseCapture)});
  }
  if (full) {
    m.rows.push_back({std::string(texts::kNextMonitorRow), {}, std::string(texts::kNextMonitorTooltip), false,
                      action_of(kind::SwitchMonitor, s.stream)});
  }
  if (controlled) {
    m.rows.push_back({std::string(full ? texts::kStopControlRow : texts::kStopPlayRow), {},
                      std::string(full ? texts::kStopControlTooltip : texts::kStopPlayTooltip), true,
                      action_of(kind::ReleaseControl, s.stream)});
  }
  if (in.fullscreen) {
    m.rows.push_back({std::string(texts::kLeaveFullscreenRow), std::string(texts::kEscShortcut),
                      std::string(texts::kLeaveFullscreenTooltip), false, action_of(kind::Fullscreen, s.stream)});
  }
  if (in.captured_here && (in.paused || in.relative_now)) {
    const auto hint = menu_format(in.paused ? texts::kHintPaused : texts::kHintRelative, texts::kPauseHotkey,
                                  texts::kReleaseHotkey);
    m.closing_hint = MenuNote{hint, in.paused ? palette.blue_light : palette.amber};
  }
  return m;
}

}  // namespace tavimo::ui::room
