// Fullscreen on one watched stream, leaving it, and hiding the window to the tray.
#include <fmt/format.h>

#include "app/settings/enums.hpp"
#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "core/log.hpp"

namespace tavimo::app {

namespace {

std::string rect_text(const std::optional<ui::Rect>& r) {
  if (!r) return "nenhum";
  return fmt::format("({}, {}, {}, {})", r->min.x, r->min.y, r->max.x, r->max.y);
}

// The point inside the chosen monitor that fullscreen should land on (physical pixels); none: the
// window's own monitor.
std::optional<ui::Vec2> fullscreen_target(const settings::FullscreenMonitor& choice,
                                          const std::vector<capture::MonitorRow>& rows) {
  // The monitor flagged primary wins, then one whose corner is the origin, then the bare origin,
  // which also serves an empty list. The 32-pixel inset keeps the point off an edge shared with a
  // neighbour: a corner at (1920, 0) gives (1952, 32).
  auto primary = [&]() -> ui::Vec2 {
    for (const auto& r : rows)
      if (r.primary) return {static_cast<float>(r.x + 32), static_cast<float>(r.y + 32)};
    for (const auto& r : rows)
      if (r.x == 0 && r.y == 0) return {32, 32};
    return {0, 0};
  };
  if (std::holds_alternative<settings::FullscreenMonitor::Window>(choice.value)) return std::nullopt;
  // Device and size must match first; failing that, the name alone is enough, so a monitor with a
  // new resolution is still found. When neither matches, the primary rule answers.
  if (const auto* chosen = choice.chosen()) {
    for (const auto& r : rows)
      if (r.device == chosen->device && r.width == chosen->width && r.height == chosen->height)
        return ui::Vec2{static_cast<float>(r.x + 32), static_cast<float>(r.y + 32)};
    for (const auto& r : rows)
      if (r.name == chosen->name) return ui::Vec2{static_cast<float>(r.x + 32), static_cast<float>(r.y + 32)};
  }
  return primary();
}

std::string monitor_choice_text(const settings::FullscreenMonitor& choice) {
  if (std::holds_alternative<settings::FullscreenMonitor::Window>(choice.value)) return "Window";
  if (const auto* c = choice.chosen()) return fmt::format("Chosen({}, {}, {}x{})", c->device, c->name, c->width, c->height);
  return "Primary";
}

}  // namespace

void App::release_all_stream_textures() {
  // The keys are copied first, so that a release which removes its entry cannot break the walk
  // over the map.
  std::vector<std::uint64_t> keys;
  for (const auto& [key, texture] : stream_textures.entries) keys.push_back(key);
  for (auto key : keys) release_stream_texture(key);
}

void App::enter_fullscreen(ui::UiContext& ctx, std::uint64_t stream, bool automatic) {
  // Already fullscreen, so just the stream changes: the saved window and the first remembered
  // selection stay, and leaving still returns to the state before fullscreen.
  if (fullscreen) {
    if (!remembered_selection) remembered_selection = selected_stream;
    selected_stream = stream;
    return;
  }
  auto rows = workers.monitor_rows ? workers.monitor_rows() : std::vector<capture::MonitorRow>{};
  auto target = fullscreen_target(user_settings.fullscreen_monitor, rows);
  const auto& view = ctx.viewport();
  std::optional<ui::Rect> outer = view.outer_rect;
  std::optional<bool> maximized = view.maximized;
  if (!remembered_selection) remembered_selection = selected_stream;
  selected_stream = stream;
  fullscreen = true;
  if (target) {
    saved_window = SavedWindow{outer, maximized};
    // Targets are physical pixels and the command takes points: at 2 pixels per point, (1952, 32)
    // becomes (976, 16). The move is queued ahead of Fullscreen so that the window is on the
    // chosen monitor when it fills one.
    float ppp = ctx.pixels_per_point();
    queued_viewport_commands.push_back(ui::viewport::OuterPosition{{target->x / ppp, target->y / ppp}});
  }
  queued_viewport_commands.push_back(ui::viewport::Fullscreen{true});
  // An automatic entry asks for capture whatever the setting says; a manual one needs both the
  // setting and control of the stream.
  if (automatic) auto_capture_request = stream;
  else if (user_settings.capture_on_fullscreen && controlled_streams.contains(stream)) capture_request = stream;
  core::log::info(ui_texts::kFullscreen, {{"stream", stream},
                                          {"auto", automatic},
                                          {"target", target.has_value()},
                                          {"monitor", monitor_choice_text(user_settings.fullscreen_monitor)},
                                          {"outer", rect_text(saved_window ? saved_window->outer : std::nullopt)},
                                          {"maximized", maximized.value_or(false)}});
}

void App::leave_fullscreen(ui::UiContext* ctx) {
  fullscreen = false;
  // A capture asked for but not yet begun must not start once fullscreen is over.
  capture_request.reset();
  auto_capture_request.reset();
  if (remembered_selection) {
    selected_stream = *remembered_selection;
    remembered_selection.reset();
  }
  // Fullscreen ends first, then the old corner returns, then the maximized state, so the window
  // maximizes on the monitor it came from.
  std::vector<ui::ViewportCommand> commands{ui::viewport::Fullscreen{false}};
  if (saved_window) {
    if (saved_window->outer) commands.push_back(ui::viewport::OuterPosition{saved_window->outer->min});
    if (saved_window->maximized.value_or(false)) commands.push_back(ui::viewport::Maximized{true});
    saved_window.reset();
  }
  for (auto& c : commands) {
    if (ctx) ctx->send_viewport_command(std::move(c));
    else queued_viewport_commands.push_back(std::move(c));
  }
}

void App::hide_to_tray(ui::UiContext& ctx) {
  if (in_tray) return;
  in_tray = true;
  transmit_dialog_open = false;
  prefs_open = false;
  // This comes before the selection is cleared, since leaving fullscreen restores the remembered
  // one and could select a stream again.
  if (fullscreen) leave_fullscreen(&ctx);
  selected_stream.reset();
  if (user_settings.tray_stop_watching && session) {
    // The ids are copied before any command goes out, as stopping may change the list being read.
    std::vector<std::uint64_t> watched;
    for (const auto& w : session->status().watching) watched.push_back(w.stream);
    for (auto id : watched) send_command(session::command::StopWatching{id});
  }
  release_all_stream_textures();
  ctx.send_viewport_command(ui::viewport::Visible{false});
  core::log::info(ui_texts::kInTray);
}

}  // namespace tavimo::app
