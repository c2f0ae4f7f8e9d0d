#include "app/ui/room/viewer_actions.hpp"

#include "app/ui/app.hpp"

namespace tavimo::ui::room {

void run_panel_action(app::App& app, UiContext& ctx, const std::optional<ViewerAction>& action) {
  // No action is never executed: a kind outside 0–15 would otherwise reach the session as a layer request.
  if (!action || action->kind > app::viewer_kind::SwitchMonitor) return;
  app.run_viewer_action(ctx, *action);
}

}  // namespace tavimo::ui::room
