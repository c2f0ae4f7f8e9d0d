#include "app/ui/transmit/transmit_panels.hpp"

#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/capture_sources.hpp"
#include "app/ui/transmit/dock_view.hpp"
#include "app/ui/transmit/list_frame.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"

namespace tavimo::ui::transmit {

void fill_transmit_panels(app::PanelTable& table) {
  table.refresh_capture_sources = [](app::App& app) { refresh_capture_sources(app); };
  table.show_transmit_dialog = [](app::App& app, UiContext& ctx, const session::SessionStatus& status) {
    show_transmit_dialog(app, ctx, status);
  };
  table.participants_list_frame = [](app::App& app, UiContext& ctx, const session::SessionStatus& status, bool rail) {
    participants_list_frame(app, ctx, status, rail);
  };
  table.draw_transmit_dock = [](app::App& app, UiContext& ctx, const session::SessionStatus& status, bool transmitting,
                                bool restore_focus) { draw_transmit_dock(app, ctx, status, transmitting, restore_focus); };
  table.draw_floating_dock = [](app::App& app, UiContext& ctx, const session::SessionStatus& status, Rect bar,
                                float reveal) { draw_floating_dock(app, ctx, status, bar, reveal); };
}

}  // namespace tavimo::ui::transmit
