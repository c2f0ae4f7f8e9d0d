/*
 * Fills the App's panel table with the transmit panels, so that the App can draw them through
 * function entries. Most entries forward straight to a drawing function; the mixer's first gathers
 * its inputs from the host, the workers and the settings, and handles closing before it draws.
 */
#include "app/ui/transmit/transmit_panels.hpp"

#include <imgui.h>

#include "app/audio_mixer/discovery.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/modal_layer.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/capture_sources.hpp"
#include "app/ui/transmit/dock_view.hpp"
#include "app/ui/transmit/list_frame.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "app/ui/transmit/mixer_window.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "app/ui/transmit/whip_panel.hpp"

namespace tavimo::ui::transmit {
namespace {

constexpr int kMixerKeyEscape = 256;

// One frame of the mixer window. Worker callbacks may be unset: the app list is then empty and
// there is no surround notice. An unavailable reason is passed on only when availability is known
// and negative.
void draw_mixer_entry(app::App& app, UiContext& ctx, float height) {
  app::MixerHost& host = app.mixer_host;
  settings::MixerConfig& config = app.user_settings.preset.mixer;
  const audio_mixer::AudioAppList discovery =
      app.workers.audio_app_list ? app.workers.audio_app_list() : audio_mixer::AudioAppList{};
  std::optional<std::string> unavailable;
  if (host.availability && !host.availability->available) unavailable = host.availability->reason;
  const std::optional<std::string> notice = app.workers.surround_notice ? app.workers.surround_notice() : std::nullopt;
  const Rect screen = ctx.screen_rect();
  const MixerFrameInputs in{discovery, unavailable, app.status, notice, screen.size(), height};
  const MixerGeometry g = mixer_geometry(screen.size(), height);
  // Centred on the screen: with a screen 1280 wide and a panel 600 wide, the left edge is at 640 -
  // 300 = 340.
  const Rect panel = Rect::from_size({screen.center().x - g.w / 2, screen.center().y - g.h / 2}, {g.w, g.h});

  // The backdrop: a click outside the panel closes the window, as Escape does.
  {
    PanelScope backdrop(ctx, "audio-mixer-backdrop", screen, {}, Layer::Foreground);
    app::draw_scrim(screen, ctx, theme::Palette::for_theme(ctx.theme()));
  }
  const auto pointer = ctx.pointer_pos();
  if (ctx.pointer_released(0) && pointer && !panel.contains(*pointer)) host.open = false;
  // With a popup open, Escape is left to that popup, so one press does not close both it and the
  // window.
  if (ctx.key_pressed(kMixerKeyEscape) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) host.open = false;
  // Checked after both ways of closing, so the panel is not drawn again in the frame that closes
  // it.
  if (!host.open) return;

  PanelScope area(ctx, "audio-mixer", panel, {}, Layer::Foreground);
  MixerWindowState state{host.open, host.filter, host.order.order, host.order.last_heard, host.order.dismissed,
                         host.icons};
  // A button's change skips the usual pacing: the host sends it on this frame.
  if (draw_mixer_window(ctx, state, config, in)) host.last_send.reset();
}

}  // namespace

void fill_transmit_panels(app::PanelTable& table) {
  table.refresh_capture_sources = [](app::App& app) { refresh_capture_sources(app); };
  // The lambda picks the overload that supplies the system camera preview and OBS machine.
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
  table.draw_obs_whip_panel = [](app::App& app, UiContext& ctx, const session::SessionStatus& status) {
    // Without a working copy there is nothing for the panel to edit, so it draws nothing. The
    // entry's signature has no room for the copy or the OBS machine, so both are added here.
    if (app.transmit_dialog) draw_obs_whip_panel(ctx, status, app, *app.transmit_dialog, system_obs_machine());
  };
  table.draw_mixer_window = draw_mixer_entry;
  table.draw_preferences = draw_preferences;
}

}  // namespace tavimo::ui::transmit
