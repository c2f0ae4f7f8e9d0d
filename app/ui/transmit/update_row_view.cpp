/*
 * Draws the update row from a fresh copy of the worker's status each frame and carries out the
 * click on its button. Without a status cell the default status is drawn.
 */
#include <imgui.h>

#include "app/ui/app.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/triggers.hpp"
#include "app/ui/transmit/update_row.hpp"

namespace tavimo::ui::transmit {

void draw_update_row(app::App& app, UiContext& ctx) {
  const update::UpdateStatus status = app.update_status ? app.update_status->get() : update::UpdateStatus{};
  const UpdateRowModel model = update_row_model(status);
  // The click is noted here and acted on after the widgets are drawn.
  std::optional<UpdateIntent> intent;  // one per frame: the row has one button
  if (model.progress) progress_bar(ctx, *model.progress, model.progress_text);
  if (!model.label.empty()) {
    row_label(ctx, model.label);
    if (model.button) ImGui::SameLine();
  }
  if (model.button) {
    const auto kind = model.button->primary ? RowButton::Primary : RowButton::Secondary;
    if (row_button(ctx, model.button->text, kind).clicked) intent = model.button->intent;
  }
  // Restart is taken out first because it needs ctx to close the window; apply_update_intent
  // ignores it.
  if (intent && std::holds_alternative<update_intent::Restart>(*intent)) {
    restart_now(app, ctx);
  } else if (intent) {
    apply_update_intent(app, *intent);
  }
}

}  // namespace tavimo::ui::transmit
