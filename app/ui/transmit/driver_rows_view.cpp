#include <imgui.h>

#include "app/audio_mixer/surround/worker.hpp"
#include "app/surround_driver.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

void draw_gamepad_driver_row(app::App& app, UiContext& ctx) {
  const BusProbe probe = [] { return gamepad_driver_present(); };
  const InstallerLookup installer = [] { return driver_installer_path(); };
  const GamepadRowModel model = gamepad_driver_row_model(app, probe, installer);
  row_label(ctx, model.label);
  ImGui::SameLine();
  if (row_button(ctx, texts::kInstall, RowButton::Secondary, model.install_enabled).clicked) {
    auto repaint = app.repaint;
    app::start_driver_installer(app.pad_driver_setup, pad_driver_job(installer), [repaint] {
      if (repaint) repaint->request_repaint();
    });
  }
}

void draw_surround_device_row(app::App& app, UiContext& ctx) {
  const SurroundRowModel model = surround_row_model(audio_mixer::surround_status(), audio_mixer::windows_is_11(),
                                                    driver_setup_status(app.surround_driver_setup));
  ctx.request_repaint_after(model.repaint_after, "surround row");
  row_label(ctx, model.label);
  ImGui::SameLine();
  if (model.button == SurroundRowButton::Configure) {
    if (row_button(ctx, texts::kConfigure, RowButton::Secondary).clicked) audio_mixer::request_surround_refresh();
  } else if (row_button(ctx, texts::kInstall, RowButton::Secondary, model.install_enabled).clicked) {
    auto repaint = app.repaint;
    app::start_surround_driver_setup(app.surround_driver_setup, [repaint] {
      if (repaint) repaint->request_repaint();
    });
  }
}

}  // namespace tavimo::ui::transmit
