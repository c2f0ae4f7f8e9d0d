#pragma once
// What the watch panels hand the room view: at most one ViewerAction per frame, the later choice of a frame
// replacing an earlier one; the room view runs it through App::run_viewer_action.
#include <optional>

#include "app/ui/viewer_action.hpp"

namespace tavimo::ui::room {

using app::ViewerAction;

// One frame's choice of a producer.
class ViewerActionSlot {
public:
  void choose(const ViewerAction& action) {
    if (!action.none()) chosen_ = action;
  }
  bool empty() const { return !chosen_; }
  const std::optional<ViewerAction>& chosen() const { return chosen_; }

private:
  std::optional<ViewerAction> chosen_;
};

// Runs a producer's answer: nothing for an empty answer or the none value.
void run_panel_action(app::App& app, UiContext& ctx, const std::optional<ViewerAction>& action);

}  // namespace tavimo::ui::room
