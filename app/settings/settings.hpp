#pragma once
// The one record of user preferences kept between runs, and its compact one-line text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/camera_overlay.hpp"
#include "app/settings/enums.hpp"
#include "app/settings/notation.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::settings {

// The built-in address of the default room server (25 characters); the console switches use it too.
inline constexpr std::string_view kDefaultServerUrl = "wss://sala.tavimo-app.net";

// Settings{} is the record with every default.
struct Settings {
  Settings() = default;  // not an aggregate: g++ 12 warns falsely on temporaries of the aggregate form
  std::string url{kDefaultServerUrl};
  std::string room = "demo";
  Preset preset;
  std::optional<std::string> source_label;
  std::string nickname;
  ThemeMode theme = ThemeMode::Dark;
  std::uint32_t ui_scale = 100;  // percent; clamped to 50..200 where it is used
  bool open_links_in_app = true;
  bool start_minimized = false;
  bool close_to_tray = true;
  bool tray_stop_watching = false;
  bool show_cursor = true;
  std::optional<CameraOverlay> camera_overlay;
  std::uint32_t clip_seconds = 30;
  std::string clip_dir;  // empty after trimming: the default clip folder
  std::string clip_hotkey_own = "Ctrl+Alt+F10";
  std::string panic_hotkey = "Ctrl+Alt+F12";
  std::string monitor_hotkey = "Ctrl+Alt+F7";
  bool trace_latency = false;
  bool vsync = false;
  bool check_updates = true;
  bool discord_presence = true;
  bool show_sidebar = true;
  bool compact_mode = false;
  bool experimental_120fps = false;
  bool low_latency_watch = false;
  bool auto_fullscreen_on_control = true;
  bool capture_on_fullscreen = true;
  float control_button_x = 120.0f;
  HostCursor host_cursor = HostCursor::Auto;
  Overlay stats_overlay = Overlay::Off;
  StatsCorner stats_corner = StatsCorner::TopRight;
  FullscreenMonitor fullscreen_monitor;
  bool send_gamepad = true;
  bool p2p_direct = true;
  std::string device_id;
  HdrOutput hdr_output = HdrOutput::Auto;

  // Access token of the join form; never stored.
  std::string join_token;

  bool operator==(const Settings&) const = default;
};

// The record on one line, without its name; all 37 stored keys in order, join_token never.
std::expected<std::string, TextError> write_settings_text(const Settings& settings);

// A whole record or an error; missing keys take their defaults, join_token is always empty.
std::expected<Settings, TextError> read_settings_text(std::string_view text);

}  // namespace tavimo::settings
