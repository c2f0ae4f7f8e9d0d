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
                        float reveal);

}  // namespace tavimo::ui::transmit
