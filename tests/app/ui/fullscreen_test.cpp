// Fullscreen on the chosen monitor, the restore order on leaving, and hiding to the tray.
#include <gtest/gtest.h>

#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::TestApp;
using test::TestAppOptions;

// Checks which viewport commands and app state come out of entering fullscreen, leaving it and
// hiding to the tray. Each test builds a TestApp, sets state through `t->`, calls the App inside a
// frame, then reads either the frame's returned commands or the app's own command queue. The order
// of commands matters as much as their content, so several checks index from the front or the back
// of the list. row() and outer_position() only build monitor rows and pick out the requested
// position.
capture::MonitorRow row(std::string device, std::string name, int x, int y, std::uint32_t w, std::uint32_t h,
                        bool primary = false) {
  return {std::move(device), std::move(name), x, y, w, h, primary};
}

// Gives the first position in the list, or nullopt when the window was never asked to move, which
// is what the "window" case expects.
std::optional<ui::Vec2> outer_position(const std::vector<ui::ViewportCommand>& commands) {
  for (const auto& c : commands)
    if (auto* p = std::get_if<ui::viewport::OuterPosition>(&c)) return p->position;
  return std::nullopt;
}

// The expected position is the monitor's pixel origin divided by 2, plus 16 points on each axis: x
// = -1920 gives -960 + 16 = -944, and y = 0 gives 16. Without rows it is plain 0, 0.
struct TargetCase {
  const char* name;
  settings::FullscreenMonitor choice;
  std::vector<capture::MonitorRow> rows;
  std::optional<ui::Vec2> position;  // points at 2 pixels per point
};

TEST(Fullscreen, TargetByTheMonitorChoice) {
  const std::vector<capture::MonitorRow> two{row("DP-1", "Esquerda", -1920, 0, 1920, 1080, true),
                                             row("HDMI-1", "Direita", 0, 0, 2560, 1440)};
  // The device matches HDMI-1 but 3840 x 2160 is not its size, so the match falls to the name
  // "Esquerda", which is the DP-1 row.
  settings::FullscreenMonitor chosen_by_name;
  chosen_by_name.value = settings::FullscreenMonitor::Chosen{"HDMI-1", "Esquerda", 3840, 2160};
  // Here device and size both agree, so the differing name "Outro" does not matter.
  settings::FullscreenMonitor chosen_exact;
  chosen_exact.value = settings::FullscreenMonitor::Chosen{"HDMI-1", "Outro", 2560, 1440};
  settings::FullscreenMonitor window;
  window.value = settings::FullscreenMonitor::Window{};
  const TargetCase cases[] = {
      {"primary", {}, two, ui::Vec2{-944, 16}},
      {"no rows", {}, {}, ui::Vec2{0, 0}},
      {"no primary, one at the origin", {}, {row("A", "A", 0, 0, 10, 10), row("B", "B", 10, 0, 10, 10)}, ui::Vec2{16, 16}},
      {"chosen device with another size: by name", chosen_by_name, two, ui::Vec2{-944, 16}},
      {"chosen device and size", chosen_exact, two, ui::Vec2{16, 16}},
      {"window", window, two, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppOptions o;
    // A scale other than 1 exposes a position left in pixels.
    o.runner.pixels_per_point = 2.0f;
    o.monitor_rows = c.rows;
    TestApp t(o);
    t->user_settings.fullscreen_monitor = c.choice;
    t.frame([&](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 5, false); });
    EXPECT_TRUE(t->fullscreen);
    EXPECT_EQ(t->selected_stream, 5u);
    EXPECT_EQ(outer_position(t->queued_viewport_commands), c.position);
    ASSERT_FALSE(t->queued_viewport_commands.empty());
    // Fullscreen has to be the last command, after any move, so that the window is already on the
    // target monitor when it switches.
    EXPECT_TRUE(std::holds_alternative<ui::viewport::Fullscreen>(t->queued_viewport_commands.back()));
    // The window's earlier state is saved just when it is moved; the "window" choice stays in
    // place and saves nothing.
    EXPECT_EQ(t->saved_window.has_value(), c.position.has_value());
  }
}

TEST(Fullscreen, LeavingRestoresPositionThenMaximizedAndTheSelection) {
  TestAppOptions o;
  o.monitor_rows = {row("DP-1", "Tela", 0, 0, 1920, 1080, true)};
  TestApp t(o);
  // These are the values that leaving must bring back: the rectangle's top left corner, 100, 50,
  // and the maximized state.
  t.runner().options().viewport.outer_rect = ui::Rect{{100, 50}, {900, 650}};
  t.runner().options().viewport.maximized = true;
  t->selected_stream = 3;
  // Control of stream 5 is what makes entering fullscreen on it raise a capture request.
  t->controlled_streams.insert(5);
  t.frame([&](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 5, false); });
  EXPECT_EQ(t->capture_request, 5u) << "capture_on_fullscreen with control held";
  // Already in fullscreen, so the selection saved at the first call must survive: leaving returns
  // to 3, not to 5.
  t.frame([&](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 6, false); });
  EXPECT_EQ(t->selected_stream, 6u) << "a second call only switches the stream";
  const auto& r = t.frame([&](App& a, ui::UiContext& ctx) { a.leave_fullscreen(&ctx); });
  // Fullscreen goes off first, then the position, then maximized. The assertion also protects the
  // three indexed reads below.
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_FALSE(std::get<ui::viewport::Fullscreen>(r.commands[0]).on);
  EXPECT_EQ(std::get<ui::viewport::OuterPosition>(r.commands[1]).position, (ui::Vec2{100, 50}));
  EXPECT_TRUE(std::get<ui::viewport::Maximized>(r.commands[2]).on);
  EXPECT_EQ(t->selected_stream, 3u);
  EXPECT_FALSE(t->capture_request.has_value());
  EXPECT_FALSE(t->saved_window.has_value());
  // Automatic fullscreen asks for the automatic capture instead.
  t.frame([&](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 5, true); });
  EXPECT_EQ(t->auto_capture_request, 5u);
  // The null context is allowed. The queue may still hold the commands from entering, so the check
  // counts back from its end: Fullscreen off is third from last, ahead of position and maximized.
  t->leave_fullscreen(nullptr);
  EXPECT_FALSE(std::get<ui::viewport::Fullscreen>(t->queued_viewport_commands[t->queued_viewport_commands.size() - 3]).on)
      << "without a context the commands are queued";
}

TEST(Fullscreen, HidingToTheTrayTwiceDoesItOnceAndStopsWatchesWhenAsked) {
  TestApp t;
  t.frame();
  t.set_status(test::StatusBuilder().in_room().watching(7).watching(9));
  t.frame();
  // Takes what the earlier frames sent, so the stop commands counted below belong to the hide.
  t.session().take();
  t->user_settings.tray_stop_watching = true;
  t->transmit_dialog_open = true;
  t->prefs_open = true;
  // Stream 7 is selected before fullscreen too, so merely restoring the saved selection would
  // leave 7 here; the hide has to clear it.
  t->selected_stream = 7;
  t->stream_textures.entries[7];
  t->stream_textures.entries[9];
  // Both hides run in the same frame, and the first starts from fullscreen, which it has to leave
  // as well.
  const auto& r = t.frame([&](App& a, ui::UiContext& ctx) {
    a.enter_fullscreen(ctx, 7, false);
    a.hide_to_tray(ctx);
    a.hide_to_tray(ctx);
  });
  // Counts only Visible commands that turn the window off, since entering and leaving fullscreen
  // issue commands of their own.
  int hides = 0;
  for (const auto& c : r.commands)
    if (auto* v = std::get_if<ui::viewport::Visible>(&c); v && !v->on) ++hides;
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(t->fullscreen);
  EXPECT_FALSE(t->transmit_dialog_open);
  EXPECT_FALSE(t->prefs_open);
  EXPECT_FALSE(t->selected_stream.has_value());
  EXPECT_TRUE(t->stream_textures.entries.empty()) << "every stream texture is freed";
  auto stops = t.session().sent<session::command::StopWatching>();
  // One stop for each watched stream, 7 before 9, and none repeated by the second hide.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].stream, 7u);
  EXPECT_EQ(stops[1].stream, 9u);
}

}  // namespace
}  // namespace tavimo::app
