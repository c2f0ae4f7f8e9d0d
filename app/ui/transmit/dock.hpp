#pragma once
// The room dock and the floating dock apart from drawing: the room dock's layouts with every button's
// place and look, the live pill, the timer, the remote-control badge, the floating dock's bar, pill text
// and grow animation, and `run_dock_action`, the apply step both docks share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"
#include "core/clock.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::session {
struct SessionStatus;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

enum class DockButtonKind : std::uint8_t { Plain, Accent, Toggle };

struct DockButton {
  Rect rect;
  std::string icon;
  std::string tooltip;  // also the source of the widget key
  std::string label;    // empty: icon only
  DockButtonKind kind = DockButtonKind::Plain;
  std::uint32_t color = 0x262A32;
  bool enabled = true;
  bool selected = false;
  std::uint8_t action = 0;
};

struct DockBadge {
  std::string text;
  std::uint32_t color = 0;
  std::string hover;
};

// What the room dock shows, read from the App and the status each frame.
struct RoomDockInputs {
  bool transmitting = false;
  bool mixer_available = false;
  bool stats_open = false;
  bool prefs_open = false;
  bool mixer_open = false;
  bool dialog_open = false;
  bool own_stats_open = false;  // the sheet is open on the own transmission
  bool room_audio_muted = false;
  bool in_room = false;         // phase 2
  bool in_transmission = false; // phase 4
  bool supervisor = false;
  bool reconnecting = false;
  bool media_connected = false;
  bool has_audio = false;
  bool audio_muted = false;
  bool live_reconfigure = false;
  bool live_change_pending = false;
  bool stats_hot = false;  // pointer over last frame's statistics button, or it has focus
  std::optional<core::Duration> elapsed;
  std::uint64_t watchers = 0;
  std::optional<DockBadge> badge;
};

struct RoomDockModel {
  Rect dock;
  float width = 0;  // N
  bool compact = false;
  float row_y = 0;  // the buttons' centre line
  std::vector<DockButton> buttons;
  std::optional<Rect> pill;
  std::string pill_text;
  std::string timer;     // live, not compact
  std::string audience;  // "{} assistindo"
  std::optional<Rect> badge;
  bool stats_expanded = false;  // written to "stats-expanded"
  Rect room_label;
  std::optional<Rect> leave_link;
};

inline constexpr float kDockHeight = 88, kDockMaxWidth = 896, kDockCompactBelow = 700;
// N: the panel width minus 32, within 0..896.
float dock_width(float panel_width);
RoomDockModel room_dock_model(const Rect& panel, const RoomDockInputs& in);

// "{:02}:{:02}:{:02}", hours uncapped; 0 without a start.
std::string elapsed_text(std::optional<core::Duration> elapsed);
// "AO VIVO", "INICIANDO" or "RECONECTANDO".
std::string live_state_text(bool reconnecting, bool media_connected);
// The own stream's players with keyboard or mouse: the first one is the holder.
std::optional<std::uint64_t> control_holder(const session::SessionStatus& status);
// The badge while the own transmission has players or requests wait.
std::optional<DockBadge> control_badge(const session::SessionStatus& status);
std::uint64_t own_watchers(const session::SessionStatus& status);
RoomDockInputs room_dock_inputs(const app::App& app, const session::SessionStatus& status, bool transmitting);

// The floating dock: the bar for a width (none when hidden), the pill's hover text, the button's look.
std::optional<Rect> floating_bar_rect(const Rect& window, float width, float visible);
std::string floating_pill_hover(const session::SessionStatus& status, std::optional<core::Duration> elapsed);
struct FloatingButtonLook {
  DockButtonKind kind = DockButtonKind::Plain;
  bool selected = false;
};
FloatingButtonLook floating_button_look(std::uint8_t action, const RoomDockInputs& in);
// g moved towards 1 (hovered and enabled) or 0 over 0.12 s; the button's rect scaled by 1 + 0.28 g about
// its centre and raised by 4 g.
float grow_step(float g, bool hovered, bool enabled, float dt);
Rect grown_rect(const Rect& r, float g);

// Runs one dock action; `opener` is the clicked button's widget Id.
void run_dock_action(app::App& app, UiContext& ui, const session::SessionStatus& status, std::uint8_t action,
                     Id opener);
inline const Id kTransmitOpenerKey{"transmit-opener"};
inline const Id kTransmitRestoreFocusKey{"transmit-restore-focus"};

}  // namespace tavimo::ui::transmit
