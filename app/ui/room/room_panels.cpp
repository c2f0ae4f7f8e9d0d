/*
 * Connects the application's panel table to the room's drawing functions and gathers the App state
 * that feed summaries depend on. Most entries forward their arguments unchanged; the feed summary,
 * control bar and filmstrip entries add a step of their own.
 */
#include "app/ui/room/room_panels.hpp"

#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/feed_summary.hpp"
#include "app/ui/room/host_panel.hpp"
#include "app/ui/room/lobby.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/room/viewer_actions.hpp"
#include "app/session/session_status.hpp"

namespace tavimo::ui::room {

// The context points at the App's stored preset instead of copying it, so it must not outlive the
// App. The HDR flag needs both App flags set, and the clock is read once, so one context carries
// one time.
FeedContext feed_context(const app::App& app) {
  FeedContext ctx;
  ctx.preset = &app.user_settings.preset;
  ctx.hdr_on_display = app.hdr_surface && app.last_window_hdr;
  ctx.now = app.clock().now();
  return ctx;
}

// The lambdas capture nothing and take what they need as arguments, so the table keeps no
// reference to an App or a context.
void fill_room_panels(app::PanelTable& table) {
  table.lobby_card = [](app::App& app, UiContext& ctx, float width) { lobby_card(app, ctx, width); };
  table.lobby_settings_strip = [](app::App& app, UiContext& ctx) { lobby_settings_strip(app, ctx); };
  table.draw_host_panel = [](app::App& app, UiContext& ctx, const session::SessionStatus& status) {
    draw_host_panel(app, ctx, status);
  };
  table.announce_control_requests = [](app::App& app, UiContext& ctx, const session::SessionStatus& status) {
    announce_control_requests(app, ctx, status);
  };
  // The header line of the first available feed: its title and subtitle.
  table.build_feed_summary = [](app::App& app, const session::SessionStatus& status) -> std::string {
    const auto feeds = diagnostics_stream_filter(status, feed_context(app));
    // With no feeds the text is empty. The test must come first because front() needs an element.
    if (feeds.empty()) return {};
    return feeds.front().title + " · " + feeds.front().subtitle;
  };
  table.chip_label = [](UiContext& ctx, std::string_view text, Color32 fill, Rect rect) {
    chip_label(ctx, text, fill, rect);
  };
  // The overlay of the captured or fullscreen stream over the watch area; its action runs at once.
  table.draw_control_bar = [](app::App& app, UiContext& ctx, const session::WatchedStream&, Rect area) {
    // Uses the session's current status, or a default one when there is no session; the stream
    // argument is ignored. The local status stays alive until the returned action has run.
    const session::SessionStatus status = app.session ? app.session->status() : session::SessionStatus{};
    run_panel_action(app, ctx, draw_control_bar(app, ctx, status, area));
  };
  // The views hand their actions back: the stage runs the frame's choice after drawing.
  table.draw_watch_view = [](app::App& app, UiContext& ctx, const session::WatchedStream& stream, Rect rect,
                            bool large) { return draw_watch_view(app, ctx, stream, rect, large); };
  table.draw_filmstrip_tile = [](app::App& app, UiContext& ctx, const session::WatchedStream& stream, Rect rect) {
    // A tile is the watch view in its small form, drawn in a rectangle derived from the one passed
    // in.
    return draw_watch_view(app, ctx, stream, filmstrip_tile_rect(rect), false);
  };
  table.draw_stats_sheet = [](app::App& app, UiContext& ctx, const session::SessionStatus& status) {
    draw_stats_sheet(app, ctx, status);
  };
  table.draw_control_menu = [](app::App& app, UiContext& ctx, const session::WatchedStream& stream, Rect rect) {
    control_menu_at(app, ctx, stream, rect);
  };
}

}  // namespace tavimo::ui::room
