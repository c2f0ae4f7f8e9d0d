#pragma once
// The transmit and mixer panels' entries of the panel table.
namespace tavimo::app {
struct PanelTable;
}

namespace tavimo::ui::transmit {

// Fills draw_mixer_window and draw_preferences (the other entries stay as they are).
void fill_transmit_panels(app::PanelTable& table);

}  // namespace tavimo::ui::transmit
