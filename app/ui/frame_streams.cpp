// App::update, the second half of a frame: control grants, the process-wide input flags, stream
// replacements and textures, the central area and the windows over it, shortcuts, the mixer host,
// input capture upkeep and the queued viewport commands.
#include <imgui.h>

#include <algorithm>

#include "app/session/connect.hpp"
#include "app/session/gamepad_forwarding.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/landing.hpp"
#include "app/ui/modal_layer.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "core/log.hpp"

namespace tavimo::app {

namespace {

using session::SessionPhase;
// Spacing between SetMixer commands, so dragging a slider sends at most about 20 a second. Closing
// the mixer window skips the wait.
constexpr core::Duration kMixerPacing = std::chrono::milliseconds(50);

bool watched(const session::SessionStatus& s, std::uint64_t id) {
  return std::any_of(s.watching.begin(), s.watching.end(), [&](const auto& w) { return w.stream == id; });
}

// The pointer leads into `s.watching`, so it must not be kept past the next change of that status.
const session::WatchedStream* watched_stream(const session::SessionStatus& s, std::uint64_t id) {
  for (const auto& w : s.watching)
    if (w.stream == id) return &w;
  return nullptr;
}

// GLFW key codes.
constexpr int kKey0 = 48, kKeyE = 69, kKeyM = 77, kKeyS = 83, kKeyEscape = 256, kKeyF8 = 297;

}  // namespace

// Keys are gathered first and released afterwards, so that a release which erases its entry cannot
// disturb the loop over the same map.
void App::free_unwatched_stream_textures() {
  std::vector<std::uint64_t> gone;
  for (const auto& [key, texture] : stream_textures.entries)
    if (key != kLocalPreviewKey && key != kCameraPreviewKey && !watched(status, key)) gone.push_back(key);
  for (auto key : gone) release_stream_texture(key);
}

// Works on the `status` snapshot that App::update took earlier in the frame. The order of steps
// matters: replacements move per-stream state to the new id before textures of unwatched streams
// are freed, otherwise a resumed stream would lose its texture.
void App::update_streams_and_screens(ui::UiContext& ctx) {
  const core::Instant now = clock().now();
  const auto phase = status.phase;

  // 18. Control received and ended.
  {
    // Grants are found by comparing two sorted sets, as std::set_difference requires. With {3, 5}
    // held last frame and {5, 8} now, 8 is received and 3 has ended.
    std::set<std::uint64_t> current;
    for (const auto& w : status.watching)
      if (w.control) current.insert(w.stream);
    std::vector<std::uint64_t> received, ended;
    std::set_difference(current.begin(), current.end(), controlled_streams.begin(), controlled_streams.end(),
                        std::back_inserter(received));
    std::set_difference(controlled_streams.begin(), controlled_streams.end(), current.begin(), current.end(),
                        std::back_inserter(ended));
    // Replaced after both differences are taken, since each needs last frame's set.
    controlled_streams = std::move(current);
    for (auto id : received) {
      core::log::info(ui_texts::kControlReceived, {{"stream", id}});
      const auto* w = watched_stream(status, id);
      // A grant without `control_asked` leaves the window as it is; fullscreen follows only when
      // that flag and the user's setting agree.
      if (user_settings.auto_fullscreen_on_control && w && w->control_asked) {
        enter_fullscreen(ctx, id, true);
        // Missing permissions fall back to a default ControlPermissions. Capture is requested only
        // if keyboard or mouse is allowed, so a grant with neither still goes fullscreen but does
        // not capture.
        auto perms = w->control_permissions.value_or(protocol::ControlPermissions{});
        if (user_settings.capture_on_fullscreen && (perms.keyboard || perms.mouse)) capture_request = id;
      }
    }
    for (auto id : ended) {
      core::log::info(ui_texts::kControlEnded, {{"stream", id}});
      // A capture request for a stream whose control is gone is dropped here, so it cannot be
      // acted on later.
      if (capture_request == id) capture_request.reset();
      // Fullscreen is left only when the stream that lost control is the one in
      // `auto_capture_request`; losing control of another stream does not disturb the view.
      if (auto_capture_request == id && fullscreen) leave_fullscreen(&ctx);
    }
  }

  // 19. Process-wide input flags.
  {
    // Unknown focus counts as focused. Having no input capture does not block gamepad forwarding,
    // but a paused capture does.
    bool focused = ctx.viewport().focused.value_or(true);
    bool forwarding = user_settings.send_gamepad && focused && (!input_capture || !input_capture->paused);
    // Relaxed order makes just this flag atomic; a reader that sees it must not assume other
    // writes of this thread are visible too.
    session::gamepad_forwarding_active.store(forwarding ? 1 : 0, std::memory_order_relaxed);
    session::set_direct_connections_setting(user_settings.p2p_direct);
  }

  // 20. Stream replacements (a resume under a new id).
  for (const auto& r : status.watch_resumes) {
    // Applies each replacement once even if later snapshots still list it. This relies on rising
    // `seq` values: after 12 has been handled, an entry with 11 would be skipped.
    if (r.seq <= last_replacement_seq) continue;
    last_replacement_seq = r.seq;
    const std::uint64_t from = r.value, to = r.stream;
    if (from == to) continue;
    if (selected_stream == from) selected_stream = to;
    if (remembered_selection == from) remembered_selection = to;
    // The node is re-keyed without copying its value. The entry at the new id has to be erased
    // first, because inserting a node whose key exists leaves the map unchanged; the moved value
    // thus wins. For 7 replaced by 9, the mode of 7 ends up under 9.
    if (auto m = mouse_modes.extract(from)) {
      m.key() = to;
      mouse_modes.erase(to);
      mouse_modes.insert(std::move(m));
    }
    if (auto m = saved_mutes.extract(from)) {
      m.key() = to;
      saved_mutes.erase(to);
      saved_mutes.insert(std::move(m));
    }
    if (auto t = stream_textures.entries.extract(from)) {
      // Unlike the maps above, a texture already held under the new id goes through
      // release_stream_texture instead of a plain erase.
      if (stream_textures.entries.contains(to)) release_stream_texture(to);
      t.key() = to;
      stream_textures.entries.insert(std::move(t));
    }
    // The cursor texture is dropped, not carried over to the new id.
    cursor_textures.erase(from);
  }

  // 21. Textures of streams no longer watched (the previews' keys are never watched streams and stay).
  free_unwatched_stream_textures();
  // Asks for a frame within 250 ms while anything is watched, so status changes are picked up even
  // without user input.
  if (!status.watching.empty()) ctx.request_repaint_after(std::chrono::milliseconds(250), "watching");

  // 22. Central area.
  ui::Rect screen = ctx.screen_rect();
  {
    ui::PanelScope central(ctx, "central", screen, ui::Frame::filled(theme::Palette::for_theme(ctx.theme()).bg_deep));
    if (phase == SessionPhase::InRoom || phase == SessionPhase::Reconnecting || phase == SessionPhase::Transmitting)
      draw_placeholder(ctx, "draw_room_view", screen);
    else
      draw_landing_page(*this, ctx, screen);
  }

  // 23. Shortcuts.
  if (ctx.consume_key(ui::kCtrl, kKey0)) user_settings.ui_scale = 100;
  // The Alt and Ctrl+Alt shortcuts wait while the transmit dialog is open or a widget holds the
  // focus; the scale reset above does not.
  if (!transmit_dialog_open && !ctx.focus_taken() &&
      (phase == SessionPhase::InRoom || phase == SessionPhase::Transmitting)) {
    if (ctx.consume_key(ui::kAlt, kKeyS)) transmit_dialog_open = true;
    if (ctx.consume_key(ui::kAlt, kKeyM)) toggle_room_audio(status);
    // The phase is tested before the key, so outside a transmission the key press is not consumed.
    if (phase == SessionPhase::Transmitting && ctx.consume_key(ui::kAlt, kKeyE))
      send_command(session::command::StopTransmission{});
    if (ctx.consume_key(ui::kCtrlAlt, kKeyF8)) {
      using O = settings::Overlay;
      auto& o = user_settings.stats_overlay;
      // Cycles Off, Compact, Detailed and back to Off.
      o = o == O::Off ? O::Compact : o == O::Compact ? O::Detailed : O::Off;
    }
  }
  // Read once, before the windows below are drawn, so that steps 24 and 32 act on the same press.
  const bool escape = ctx.key_pressed(kKeyEscape);

  // 24. Escape with the transmit dialog closed.
  if (escape && !transmit_dialog_open) {
    stats_sheet_open = false;
    close_preferences(*this);
  }

  // 25. Transmit dialog.
  if (transmit_dialog_open) workers.panels.show_transmit_dialog(*this, ctx, status);

  // 26. Audio mixer host.
  {
    // The host is worked on as a local and must be moved back at the end of this step; in between,
    // the member is in a moved-from state.
    MixerHost host = std::move(mixer_host);
    auto& config = user_settings.preset.mixer;
    // Outside a transmission the counters follow the status and nothing stays pending, so the next
    // transmission starts from a current baseline.
    if (phase != SessionPhase::Transmitting) {
      host.applied_version = status.mixer_applied_version;
      host.change_counter = status.transmission_key;
      host.pending.reset();
    } else {
      // try_emplace adds applications the publication knows and the preset lacks; entries already
      // in the preset keep their values.
      if (status.publication)
        for (const auto& [key, app] : status.publication->request.preset.mixer.applications)
          config.applications.try_emplace(key, app);
      // A new transmission key means another transmission, so a change still pending for the
      // former one is dropped.
      if (status.transmission_key != host.change_counter) {
        host.applied_version = status.mixer_applied_version;
        host.change_counter = status.transmission_key;
        host.pending.reset();
      }
    }
    // Copied after the merge above, so that merged applications do not count as an edit and cause
    // a send.
    const settings::MixerConfig before = config;
    bool closed_now = false;
    if (host.open) {
      auto discovered = workers.discover_audio_apps ? workers.discover_audio_apps() : std::vector<DiscoveredApp>{};
      // Asked once per opening: the answer is kept while the window is open and reset when it is
      // closed.
      if (!host.availability)
        host.availability = workers.mixer_availability ? workers.mixer_availability() : MixerAvailability{};
      if (phase != SessionPhase::Transmitting)
        for (const auto& d : discovered) config.applications.try_emplace(d.key, settings::Application{d.key, false, 100, false});
      // No preview mixer runs in this build: the window goes on without levels.
      if (!host.availability->available) host.meters_error = ui_texts::kMetersUnavailable;
      std::map<std::string, std::string> known;
      for (const auto& [key, app] : config.applications) known[key] = app.name.empty() ? key : app.name;
      // The release is included, so `hold` stays true through the frame in which the button goes
      // up.
      bool hold = ctx.pointer_down(0) || ctx.pointer_released(0);
      host.order.update(known, discovered, {}, now, hold);
      // Leaves 48 units of the screen free within the limits: a height of 768 gives 720, 1080
      // gives 741 and 300 gives 260.
      float height = std::clamp(screen.height() - 48, 260.0f, 741.0f);
      // The panel is handed the App, not the local host, so the member must be filled before the
      // call and taken back after it.
      mixer_host = std::move(host);
      workers.panels.draw_mixer_window(*this, ctx, height);
      host = std::move(mixer_host);
      ctx.request_repaint_after(std::chrono::milliseconds(100), "mixer window");
      closed_now = !host.open;
    } else {
      host.availability.reset();
      host.meters_error.reset();
    }
    if (config != before && phase == SessionPhase::Transmitting) {
      host.pending = config;
      // One above both the last version sent and the last applied, so versions keep rising: with 7
      // sent and 5 applied, this change becomes 8.
      host.pending_version = std::max(host.version_sent, status.mixer_applied_version) + 1;
      // Forgetting the last send lets the final edit go out in this same frame.
      if (closed_now) host.last_send.reset();
    }
    if (host.pending && phase == SessionPhase::Transmitting) {
      // The change stays pending after it is sent and goes out again with the same version at each
      // pacing interval, until the status reports that version or a later one as applied.
      if (status.mixer_applied_version >= host.pending_version) {
        host.pending.reset();
      } else if (!host.last_send || now - *host.last_send >= kMixerPacing) {
        send_command(session::command::SetMixer{status.transmission_key, host.pending_version, *host.pending});
        host.version_sent = host.pending_version;
        host.last_send = now;
        ctx.request_repaint_after(kMixerPacing, "mixer change");
      } else {
        // Wakes when the rest of the interval is over: 30 ms after a send, that is in 20 ms.
        ctx.request_repaint_after(kMixerPacing - (now - *host.last_send), "mixer change");
      }
    }
    mixer_host = std::move(host);
  }

  // 27. Modal layer.
  if (prefs_open) draw_modal_layer(*this, ctx);

  // 28. Notices.
  if (!notices.empty()) {
    ui::AreaScope area(ctx, "toasts", ui::Anchor::BottomRight, {-16, -80});
    draw_toasts(ctx, notices);
    ctx.request_repaint_after(std::chrono::milliseconds(500), "notices");
  }

  // 29. Input capture upkeep.
  if (input_capture) {
    const auto* w = watched_stream(status, input_capture->stream);
    if (!w || !w->control) {
      // Capture ends once its stream is no longer watched or control is gone; collected events are
      // discarded first.
      input_capture->events.clear();
      end_input_capture(ctx);
    } else {
      // The grab is sent on each frame with a capture, so pausing or leaving relative mode frees
      // the pointer without a separate step.
      const bool locked = input_capture->relative() && !input_capture->paused;
      ctx.send_viewport_command(ui::viewport::SetCursorGrab{locked ? ui::CursorGrab::Locked : ui::CursorGrab::None});
      if (!input_capture->paused &&
          (locked || user_settings.host_cursor == settings::HostCursor::Hidden || input_capture->hide_pointer))
        ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::None});
      // Comes after the hidden icon above, so that for a pointer outside the video the last icon
      // requested is the default one.
      if (input_capture->pointer_known && (!input_capture->relative() || input_capture->paused)) {
        const auto& r = input_capture->video_rect;
        ui::Rect video{{r[0], r[1]}, {r[2], r[3]}};
        if (!video.contains(input_capture->pointer_pos))
          ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::Default});
      }
    }
  }

  // 30. Host cursor textures of streams no longer watched.
  std::erase_if(cursor_textures, [&](const auto& entry) { return !watched(status, entry.first); });

  // 31. Queued viewport commands, in order.
  for (auto& command : std::exchange(queued_viewport_commands, {})) {
    // The loop runs over a queue already swapped out, so commands queued meanwhile wait for the
    // next frame. The log line has to come before the move, which gives the command away.
    core::log::info(ui_texts::kViewportCommand, {{"cmd", ui::describe(command)}});
    ctx.send_viewport_command(std::move(command));
  }

  // 32. Escape and fullscreen.
  const auto os_fullscreen = ctx.viewport().fullscreen;
  if (escape) {
    core::log::info(ui_texts::kEscape, {{"app", fullscreen},
                                        {"os_fullscreen", os_fullscreen ? (*os_fullscreen ? "true" : "false") : "nenhum"}});
    // While a capture is running unpaused, Escape does not leave fullscreen. An unknown system
    // state counts as not fullscreen. A capture ended in step 29 no longer holds it back.
    if ((!input_capture || input_capture->paused) && (fullscreen || os_fullscreen.value_or(false)))
      leave_fullscreen(&ctx);
  }
}

}  // namespace tavimo::app
