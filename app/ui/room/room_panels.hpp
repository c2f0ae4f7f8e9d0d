#pragma once
// The room panels' entries of the panel table.
namespace tavimo::app {
class App;
struct PanelTable;
}  // namespace tavimo::app

namespace tavimo::ui::room {

struct FeedContext;

// What the feed summaries read of the App: the stored preset, the HDR output, the clock's now.
FeedContext feed_context(const app::App& app);

// Puts the built room panels into the table (the rest stay as they are).
void fill_room_panels(app::PanelTable& table);

}  // namespace tavimo::ui::room
