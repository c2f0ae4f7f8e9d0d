#pragma once
// The room view's rules apart from drawing: which participants element the width and settings give, the
// floating dock's items and their places, the idle limit the session should hold, the statistics
// window's size, the stage's grid or focus layout, and the one-line figures of a watched stream.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "app/settings/camera_overlay.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "core/clock.hpp"

namespace tavimo::session {
struct WatchedStream;
struct MemberStatus;
struct SessionStatus;
}  // namespace tavimo::session
namespace tavimo::ui {
class UiContext;
}
namespace tavimo::decode {
class FrameSlot;
}

namespace tavimo::app {

inline constexpr float kNarrowWidth = 1024;

enum class ParticipantsElement : std::uint8_t { SidePanel, FloatingWindow, Rail, None };
ParticipantsElement participants_element(bool show_sidebar, float width);

namespace dock_action {
inline constexpr std::uint8_t Statistics = 0, Preferences = 1, Mixer = 2, Share = 3, RoomAudio = 4, Leave = 5,
                              ChangeSource = 6, TransmissionAudio = 7, TransmissionStatistics = 8,
                              TransmissionMixer = 9, StopTransmission = 10;
}

struct DockItem {
  enum Kind : std::uint8_t { Separator = 0, LivePill = 1, Button = 2 };
  std::uint8_t kind = Button;
  std::uint8_t action = 0;  // buttons only
  bool enabled = true;
  std::uint32_t color = 0;  // 0xRRGGBB
  std::string icon;
  std::string tooltip;
  friend bool operator==(const DockItem&, const DockItem&) = default;
};

// What the floating dock's items depend on.
struct DockInputs {
  bool live = false;                 // transmitting, or reconnecting to resume a transmission
  bool mixer_available = false;
  bool share_enabled = true;         // transmission idle and sharing not blocked
  bool room_muted = false;
  bool live_changes_available = false;
  bool live_change_pending = false;
  bool transmission_has_audio = false;
  bool transmission_audio_muted = false;
};

std::vector<DockItem> floating_dock_items(const DockInputs& in);
// Each item's x inside the dock, and the dock's width (20 without items).
struct DockLayout {
  std::vector<float> x;
  float width = 20;
};
DockLayout layout_dock(const std::vector<DockItem>& items);

// The limit to send, in seconds, when the session holds another one and it was not sent already: the
// stored minutes × 60 (600 s without an entry).
std::optional<std::uint32_t> idle_limit_to_send(std::optional<std::uint32_t> stored_minutes,
                                                core::Duration session_limit, std::optional<std::uint32_t> sent);

// The statistics window's size and anchor offset: wide anchored at the right top, narrow at the bottom.
struct StatsWindowGeometry {
  ui::Vec2 size;
  bool narrow = false;
};
StatsWindowGeometry stats_window_geometry(bool narrow, float max_width, ui::Rect content, bool expanded);

// 16:9 inside `r`, centred.
ui::Rect fit_16_9(const ui::Rect& r);

struct StageLayout {
  std::optional<ui::Rect> main;         // the selected stream's view, when one is selected and watched
  std::optional<ui::Rect> filmstrip;    // the strip of the others under it
  std::vector<ui::Rect> cells;          // the grid's fitted views, in list order (none when focused)
  ui::Vec2 preview_corner;              // the bottom-right of the local preview's area
};
// `selected` is the selected stream's index in the watched list, when it is watched.
StageLayout stage_layout(const ui::Rect& r, std::size_t streams, std::optional<std::size_t> selected);

// "720p30 · 4.2 Mb/s · H.264 · canal 18.5 ms · entrada 12 ms", each part only when known.
std::string feed_metadata_line(const session::WatchedStream& stream);

// Edge reveal of a floating element (the list at the left edge, the dock at the bottom), the parts of
// `edge_hover` that need no toolkit.
struct EdgeRevealState {
  std::optional<ui::Rect> rect;  // the element's rectangle of the last frame it was drawn, when valid
  double last_active = -std::numeric_limits<double>::infinity();
};
inline constexpr float kEdgeZone = 28, kEdgeMargin = 8;
inline constexpr double kEdgeHideAfter = 0.5, kEdgeAnimation = 0.22, kEdgeRepaintAfter = 0.1;
// Steps 2–3: whether the pointer (or keep_revealed) keeps the element active; sets last_active to now if so.
bool edge_active(EdgeRevealState& state, double now, const ui::Rect& content, std::optional<ui::Vec2> pointer,
                 bool left_edge, bool keep_revealed);
// Step 4's target: shown, and whether a repaint is wanted 100 ms later (the hide delay is running).
struct EdgeTarget {
  bool shown = true;
  bool repaint_soon = false;
};
EdgeTarget edge_target(const EdgeRevealState& state, double now, bool auto_hide);
// The handle that marks a hidden element: 4×44 at the left edge, 44×4 at the bottom, centred 6 points inside.
ui::Rect edge_handle_rect(const ui::Rect& content, bool left_edge);
// Premultiplied: each channel × (1 − reveal), rounded half up; red when live.
ui::Color32 edge_handle_color(float reveal, bool live);

// The participants list's lists: the members in list order (#73's participant_before, stable), and the
// transmitting and in-room sections, both in that order.
struct ParticipantsListModel {
  std::vector<session::MemberStatus> members;
  std::vector<session::MemberStatus> transmitting;
  std::vector<session::MemberStatus> in_room;
};
ParticipantsListModel participants_list_model(const session::SessionStatus& status);

class App;
// Hands the list to the participants sidebar painter (`members_sidebar_panel`) inside a child region
// "participants-list" filling the available rectangle; colours 0x141822 and 0x252B3B through the palette.
void draw_participants_list(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool compact);

// Step 2 of the room view (not in the compact layout): while the transmission is live, or the session
// reconnects with one to resume, sends the idle limit from "prefs-control-idle-minutes" once per change and
// remembers it under "prefs-control-idle-sent". Returns the seconds sent, if any.
std::optional<std::uint32_t> sync_idle_limit(App& app, ui::UiContext& ctx, const session::SessionStatus& status);

// The room view's frame inside the central area (steps 1–9), and its parts.
void draw_room_view(App& app, ui::UiContext& ctx, const session::SessionStatus& status);
void draw_room_stage(const session::SessionStatus& status, bool compact, App& app, ui::UiContext& ctx);
void draw_stats_window(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool narrow,
                       float max_width);
// The own camera's preview in the corner of the stage, its bottom-right at `corner`.
void draw_local_preview(App& app, ui::UiContext& ctx, const session::SessionStatus& status, ui::Vec2 corner);

// The transmit dialog's own camera preview: the camera and mode it was opened for, its frame slot, its
// status text, and the running preview (dropping it stops the pipeline).
struct CameraPreviewRecord {
  std::string path;
  settings::CameraMode mode;
  std::shared_ptr<const decode::FrameSlot> slot;
  std::string status;
  std::shared_ptr<void> pipeline;
};
// The slot the dialog's preview of the camera at `camera_path` shows (the transmission's while it is live
// with this camera as source or overlay, else the dialog's own), and whether it is the transmission's.
struct CameraPreviewSource {
  const decode::FrameSlot* slot = nullptr;
  bool transmission = false;
};
CameraPreviewSource camera_preview_source(const App& app, const session::SessionStatus& status,
                                          std::string_view camera_path);
// "Abrindo a câmera…" unless the dialog's preview is open for this camera and mode: then its status text.
std::string camera_preview_text(const App& app, std::string_view camera_path, const settings::CameraMode& mode);
void camera_preview(App& app, ui::UiContext& ctx, const session::SessionStatus& status, const ui::Rect& rect,
                    std::string_view camera_path, const settings::CameraMode& mode);
// Whether the transmit dialog's apply button is enabled.
bool transmit_apply_enabled(const session::SessionStatus& status, bool editing);
// Styles the row (spacing 8 × 4, buttons 26 high) and hands `buttons` the apply rule.
bool transmit_buttons_row(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool editing,
                          const std::function<void(bool apply_enabled)>& buttons);

// `edge_hover`: the reveal factor (0 to 1) of a floating element, animated over 0.22 s; `id` names the
// animation. Uses the input time, the screen as the content rectangle and the pointer's hover position.
float edge_hover(EdgeRevealState& state, ui::UiContext& ctx, std::string_view id, bool left_edge, bool auto_hide,
                 bool keep_revealed);
// `draw_edge_handle`: the handle on the foreground layer (nothing when fully revealed).
void draw_edge_handle(ui::UiContext& ctx, bool left_edge, float reveal, bool live);

}  // namespace tavimo::app
