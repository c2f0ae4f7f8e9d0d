#pragma once
// The panels of the room and transmit screens as one table of functions, filled by the program. Until a
// panel exists its entry is a placeholder: a labelled frame whose access node says which panel is missing
// ("placeholder: <name>"). The screens call every panel through this table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
}
namespace tavimo::session {
struct SessionStatus;
struct WatchedStream;
}  // namespace tavimo::session

namespace tavimo::app {

class App;

struct PanelTable {
  using Status = session::SessionStatus;
  using Stream = session::WatchedStream;

  // The landing page's join column: the form card at `width` and the settings strip above it.
  std::function<void(App&, ui::UiContext&, float width)> lobby_card;
  std::function<void(App&, ui::UiContext&)> lobby_settings_strip;
  // One watched stream into `rect`; `large` for the focused or fullscreen view.
  std::function<void(App&, ui::UiContext&, const Stream&, ui::Rect rect, bool large)> draw_watch_view;
  std::function<void(App&, ui::UiContext&, const Stream&, ui::Rect rect)> draw_control_bar;
  std::function<void(App&, ui::UiContext&, const Stream&, ui::Rect rect)> draw_control_menu;
  std::function<void(App&, ui::UiContext&, const Stream&, ui::Rect rect)> draw_filmstrip_tile;
  std::function<void(App&, ui::UiContext&, const Status&)> draw_host_panel;
  std::function<void(App&, ui::UiContext&, const Status&)> announce_control_requests;
  std::function<void(App&, ui::UiContext&, const Status&)> draw_stats_sheet;
  std::function<std::string(App&, const Status&)> build_feed_summary;
  // A short label in a chip of `colour` (the control menu's badges).
  std::function<void(ui::UiContext&, std::string_view text, ui::Color32 colour, ui::Rect rect)> chip_label;
  std::function<void(App&, ui::UiContext&, const Status&)> show_transmit_dialog;
  std::function<void(App&)> refresh_capture_sources;
  std::function<void(App&, ui::UiContext&, const Status&, bool transmitting, bool no_modal)> draw_transmit_dock;
  std::function<void(App&, ui::UiContext&, const Status&, ui::Rect rect, float reveal)> draw_floating_dock;
  std::function<void(App&, ui::UiContext&, ui::Vec2 size)> draw_preferences;
  std::function<void(App&, ui::UiContext&, const Status&)> draw_obs_whip_panel;
  std::function<void(App&, ui::UiContext&, float height)> draw_mixer_window;
  std::function<void(App&, ui::UiContext&, const Status&, bool rail)> participants_list_frame;

  // Every entry a placeholder.
  static PanelTable placeholders();
  // Fills the empty entries of `table` with placeholders.
  static void fill_missing(PanelTable& table);
};

// The placeholder's frame at `rect` (the current window's free rectangle when none): its access node is a
// group labelled "placeholder: <name>".
void draw_placeholder(ui::UiContext& ctx, std::string_view name, std::optional<ui::Rect> rect = std::nullopt);
std::string placeholder_label(std::string_view name);

}  // namespace tavimo::app
