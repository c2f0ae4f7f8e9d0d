#pragma once
// The pure rules of the per-frame update, apart from the App.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/monitor_info.hpp"
#include "app/capture/obs_handoff.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::app {

// The kind of a session line's notice: Error words first, then Warning, then Success.
NoticeKind notice_kind_for_line(std::string_view line);

// The window's white scale on an HDR surface: the monitor holding the window's centre (physical pixels),
// else the first HDR monitor; with an HDR monitor, its SDR white level / 80 (240 nits when unknown).
struct WindowWhite {
  const capture::MonitorInfo* monitor = nullptr;  // in `monitors`
  bool window_hdr = false;
  float scale = 1.0f;
};
WindowWhite window_white_scale(const std::vector<capture::MonitorInfo>& monitors, std::optional<ui::Vec2> centre);
// The window's centre in physical pixels from its outer rectangle in points (rounded, saturated).
std::optional<ui::Vec2> window_centre_pixels(const std::optional<ui::Rect>& outer, float pixels_per_point);

// "Perfil Tavimo: 1080p60 · H.264 (x264) · 6.0 Mb/s · SDR (NV12/709) · áudio Opus 96 kb/s · falta só a fonte no OBS"
std::string profile_summary(const capture::ObsExportProfile& profile);

// The presence activity of a frame (none: the off activity).
std::optional<PresenceState> presence_activity(App& app, const session::SessionStatus& status);

}  // namespace tavimo::app
