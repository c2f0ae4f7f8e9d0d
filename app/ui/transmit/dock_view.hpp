#pragma once
// The room dock (in the "bottom" panel) and the floating dock (in its bar), drawn each frame.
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

void draw_transmit_dock(app::App& app, UiContext& ctx, const session::SessionStatus& status, bool transmitting,
                        bool restore_focus);
void draw_floating_dock(app::App& app, UiContext& ctx, const session::SessionStatus& status, const Rect& bar,
                        float reveal, bool restore_focus = false);
// With the room view's flag, the dialog closed and its restore entry set (consumed here): the keyboard
// focus goes to Transmit (idle) or Source (live) in the current window. Whether it did.
bool restore_dock_focus(const app::App& app, UiContext& ctx, bool restore_focus, bool live);

}  // namespace tavimo::ui::transmit
