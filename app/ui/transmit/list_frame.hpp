#pragma once
// The participants list's box: a dense child style, a rounded outlined box painted behind the contents,
// the contents 1 point inside it.
#include <functional>

#include "app/ui/toolkit/geometry.hpp"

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

// The contents' area inside `available`: 1 point in on every side, never of negative size.
Rect list_frame_contents_rect(const Rect& available);

// Runs `contents` in a child area inside the box at the cursor, then paints the box behind it (radius 12,
// a 1-point outline inside its edge, at the UI's opacity) and moves the cursor past it. The box.
Rect participants_list_frame(UiContext& ctx, Color32 fill, Color32 outline, const std::function<void()>& contents);

// The panel-table entry: the room's members in list order in the sidebar contents, full or rail mode.
void participants_list_frame(app::App& app, UiContext& ctx, const session::SessionStatus& status, bool rail);

}  // namespace tavimo::ui::transmit
