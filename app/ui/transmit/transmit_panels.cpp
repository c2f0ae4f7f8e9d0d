#include "app/ui/transmit/transmit_panels.hpp"

#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/capture_sources.hpp"

namespace tavimo::ui::transmit {

void fill_transmit_panels(app::PanelTable& table) {
  table.refresh_capture_sources = [](app::App& app) { refresh_capture_sources(app); };
}

}  // namespace tavimo::ui::transmit
