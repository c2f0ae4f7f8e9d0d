#include "app/ui/transmit/transmit_panels.hpp"

#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/capture_sources.hpp"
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
}

}  // namespace tavimo::ui::transmit
