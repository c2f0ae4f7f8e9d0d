#pragma once
// The control pill at the top of a captured or fullscreen stream, the menu under it and the refusal line.
#include <optional>
#include <string_view>

#include "app/ui/room/control_menu.hpp"
#include "app/ui/room/viewer_actions.hpp"

namespace tavimo::session {
struct SessionStatus;
}

namespace tavimo::ui::room {

// Once per frame after the watch view, over `area` (the watch area); at most one action.
std::optional<ViewerAction> draw_control_bar(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                                            const Rect& area);

// The menu's content at the cursor, 288 wide; choices go into `slot`.
void draw_control_menu(app::App& app, UiContext& ctx, const std::string& host_name, const ControlMenuInput& in,
                       ViewerActionSlot& slot);

// A chip: 10-point "Sidebar Inter Bold" white text on a rounded fill.
void chip_label(UiContext& ctx, std::string_view text, Color32 fill, const Rect& rect);
float chip_width(UiContext& ctx, std::string_view text);

// A w × 20 slider on `value`; true when it changed.
bool volume_slider(UiContext& ctx, Id id, float& value, float width, Color32 track, Color32 fill);

}  // namespace tavimo::ui::room
