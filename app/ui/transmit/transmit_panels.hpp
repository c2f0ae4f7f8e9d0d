#pragma once
// The transmit panels' entries of the panel table.
namespace tavimo::app {
struct PanelTable;
}

namespace tavimo::ui::transmit {

// Puts the built transmit panels into the table (the rest stay as they are).
void fill_transmit_panels(app::PanelTable& table);

}  // namespace tavimo::ui::transmit
