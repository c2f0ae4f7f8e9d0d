#pragma once
// The control pill's geometry and open rule, and the control menu's rows: what each shows and the
// ViewerAction each choice yields (the last choice of a frame wins).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/enums.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/viewer_action.hpp"
#include "core/clock.hpp"

namespace tavimo::session {
struct WatchedStream;
struct WatchControlStatus;
}  // namespace tavimo::session
namespace tavimo::theme {
struct Palette;
}

namespace tavimo::ui::room {

inline constexpr float kPillWidth = 40;
inline constexpr float kPillHeight = 24;
inline constexpr float kMenuFrameWidth = 312;
inline constexpr float kMenuContentWidth = kMenuFrameWidth - 24;
inline constexpr double kMenuOpenSeconds = 2.0;
inline constexpr core::Duration kRefusalShown = std::chrono::seconds(4);

struct ControlBarGeometry {
  float free_width = 4;
  float offset = 4;  // the stored offset clamped to [4, free width]
  Rect pill;
};
// A stored offset that is not finite counts as 4.
ControlBarGeometry control_bar_geometry(const Rect& area, float stored_x);
// The offset after a drag of `delta`, for Settings.control_button_x.
float dragged_pill_offset(const Rect& area, float offset, float delta);
// Whether this frame counts as an interaction with the pill or the open menu.
bool control_bar_interaction(const Rect& pill, std::optional<Vec2> pointer, bool paused, bool menu_open,
                             const Rect& menu_rect);
bool control_menu_is_open(double last_interaction, double now);
Vec2 control_menu_position(const Rect& area, const Rect& pill);

// The refusal of the last 4 s: true for a host shortcut, false for the host's own window.
std::optional<bool> recent_refusal(const session::WatchControlStatus& control, core::Instant now);
std::string_view refusal_text(bool host_shortcut);

struct MenuNote {
  std::string text;
  Color32 colour;
};

struct MenuRow {
  std::string title;
  std::string shortcut;  // empty: none
  std::string tooltip;
  bool danger = false;
  app::ViewerAction action;
};

struct ControlMenuInput {
  const session::WatchedStream* stream = nullptr;
  std::uint8_t mouse_mode = 0;  // 0 Auto, 1 Relative, 2 Absolute
  settings::HostCursor host_cursor = settings::HostCursor::Auto;
  settings::Overlay overlay = settings::Overlay::Off;
  std::optional<bool> refusal;
  bool captured_here = false;
  bool paused = false;
  bool relative_now = false;
  bool fullscreen = false;
  // Keyboard or mouse granted (playing only with game controllers otherwise).
  bool full_control = false;
  bool forwarding = false;        // game-controller input is being sent
  std::uint8_t controllers = 0;   // this viewer's controllers connected on the host
  core::Instant now{};
};

struct ControlMenuModel {
  std::vector<MenuNote> notes;  // under the header
  bool sound = false;
  bool sound_on = false;
  std::string sound_tooltip;
  float volume = 0;
  std::string volume_text;
  bool mouse = false;
  std::optional<std::string> in_effect;
  bool cursor = false;
  std::string cursor_caption;
  std::optional<std::string> latency_line;
  std::vector<MenuRow> rows;  // after the second separator
  std::optional<MenuNote> closing_hint;
};

ControlMenuModel control_menu_model(const theme::Palette& palette, const ControlMenuInput& in);

// The viewer controls the stream with keyboard or mouse granted; with only game controllers it plays.
bool holds_full_control(const session::WatchedStream& stream);

// The choices' actions.
app::ViewerAction menu_mute_action(std::uint64_t stream, bool muted);
app::ViewerAction menu_volume_action(std::uint64_t stream, float volume);
app::ViewerAction menu_mouse_action(std::uint64_t stream, std::uint8_t mode);
app::ViewerAction menu_host_cursor_action(settings::HostCursor value);
app::ViewerAction menu_overlay_action(settings::Overlay value);

// "controle de jogo: {} conectado{}{}".
std::string controllers_note(std::uint8_t count, bool forwarding);

// The slider's value after a pointer at `x`, or after an arrow step.
float volume_at(float x, float left, float width);
float volume_step(float value, int arrows);

}  // namespace tavimo::ui::room
