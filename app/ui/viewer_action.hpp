#pragma once
// The one action a watch view, its control bar or its menus return per frame, and the header of the
// control menu of a controlled stream.
#include <cstdint>
#include <string>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::session {
struct WatchedStream;
}
namespace tavimo::ui {
class UiContext;
}
namespace tavimo::theme {
struct Palette;
}

namespace tavimo::app {

class App;
struct PanelTable;

namespace viewer_kind {
inline constexpr std::uint8_t SetLayer = 0;
inline constexpr std::uint8_t Select = 1;
inline constexpr std::uint8_t Fullscreen = 2;
inline constexpr std::uint8_t StopWatching = 3;
inline constexpr std::uint8_t Mute = 4;
inline constexpr std::uint8_t OpenStats = 5;
inline constexpr std::uint8_t SaveClip = 6;
inline constexpr std::uint8_t Volume = 7;
inline constexpr std::uint8_t ReleaseCapture = 8;
inline constexpr std::uint8_t PauseCapture = 9;
inline constexpr std::uint8_t ResumeCapture = 10;
inline constexpr std::uint8_t ReleaseControl = 11;
inline constexpr std::uint8_t MouseMode = 12;
inline constexpr std::uint8_t SetHostCursor = 13;
inline constexpr std::uint8_t SetStatsOverlay = 14;
inline constexpr std::uint8_t SwitchMonitor = 15;
inline constexpr std::uint8_t None = 0xFF;
}  // namespace viewer_kind

struct ViewerAction {
  std::uint8_t kind = viewer_kind::None;
  std::uint8_t flag = 0;     // muted, mouse mode, host cursor or overlay choice
  float value = 0;           // the volume of Volume, 0 to 1
  std::uint64_t stream = 0;  // the watched stream the action is about
  std::uint64_t layer = 0;   // SetLayer: 0 automatic, else the chosen layer height in pixels

  bool none() const { return kind == viewer_kind::None; }
  friend bool operator==(const ViewerAction&, const ViewerAction&) = default;
};

struct BadgeChip {
  std::string text;
  ui::Color32 colour;
  friend bool operator==(const BadgeChip&, const BadgeChip&) = default;
};

// What the control menu's header shows: the avatar's initial, the name and the chips, left to right.
struct PeerBadges {
  std::string initial;  // the name's first character in upper case (all of its upper case), "?" for none
  std::string name;
  std::vector<BadgeChip> chips;
};

// The panels' name for App::run_viewer_action.
void apply_viewer_action(App& app, ui::UiContext& ctx, const ViewerAction& action);

// `grant` non-zero while the user holds a grant on the stream; `keyboard_mouse` the control kind (false:
// playing with a game controller).
PeerBadges peer_badges_of(const theme::Palette& palette, const std::string& name, const session::WatchedStream& stream,
                          std::uint8_t grant, bool keyboard_mouse);
// Draws them in one row from the cursor of the current window; chips through the panel table.
void peer_badges(ui::UiContext& ctx, const PanelTable& panels, const PeerBadges& badges);

}  // namespace tavimo::app
