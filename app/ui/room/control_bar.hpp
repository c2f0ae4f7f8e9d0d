#pragma once
// The control pill at the top of a captured or fullscreen stream, the menu under it and the refusal line.
#include <optional>
#include <string_view>

#include "app/ui/room/control_menu.hpp"
#include "app/ui/room/viewer_actions.hpp"

namespace tavimo::session {
struct SessionStatus;
struct WatchedStream;
}  // namespace tavimo::session

namespace tavimo::ui::room {

// Once per frame after the watch view, over `area` (the watch area); at most one action.
std::optional<ViewerAction> draw_control_bar(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                                            const Rect& area);

// The menu's content at the cursor, 288 wide; choices go into `slot`.
void draw_control_menu(app::App& app, UiContext& ctx, const std::string& host_name, const ControlMenuInput& in,
                       ViewerActionSlot& slot);

// The menu's inputs for `stream` from the App: capture, mouse mode, settings, refusal, controllers.
ControlMenuInput control_menu_input(const app::App& app, const session::WatchedStream& stream);

// The menu's content at `rect`'s top left for a caller without the pill (the host is the stream's publisher
// label); its choice runs through App::run_viewer_action.
void control_menu_at(app::App& app, UiContext& ctx, const session::WatchedStream& stream, const Rect& rect);

// A chip: 10-point "Sidebar Inter Bold" white text on a rounded fill.
void chip_label(UiContext& ctx, std::string_view text, Color32 fill, const Rect& rect);
float chip_width(UiContext& ctx, std::string_view text);

// A w × 20 slider on `value`; true when it changed.
bool volume_slider(UiContext& ctx, Id id, float& value, float width, Color32 track, Color32 fill);

}  // namespace tavimo::ui::room
