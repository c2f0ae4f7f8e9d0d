// App::update, the first half of a frame: workers' results into UI state, the window and tray in step
// with the preferences, then links; the screens come after.
#include "app/ui/frame_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/renderer/painter.hpp"
#include "app/session/log_lines.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/theme.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "core/log.hpp"
#include "protocol/invite_token.hpp"

namespace tavimo::app {

namespace {

using session::SessionPhase;
// 21,600 seconds are six hours.
constexpr core::Duration kUpdateCheckEvery = std::chrono::seconds(21'600);
// How long the monitor list is reused before the worker is asked again, so it is not queried on
// each frame.
constexpr core::Duration kMonitorCacheLife = std::chrono::seconds(5);

// Rounds to the nearest integer and limits the result before the cast, because converting an
// out-of-range double to an integer is undefined. NaN becomes 0, since clamping would let it
// through.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

// The kind is the position of the alternative in the CaptureTarget variant, so reordering the
// variant changes the numbers.
std::uint8_t source_kind_of(const session::CaptureTarget& target) { return static_cast<std::uint8_t>(target.index()); }

std::string_view encoder_label(capture::ObsEncoderFamily family) {
  switch (family) {
    case capture::ObsEncoderFamily::Amf: return "AMF";
    case capture::ObsEncoderFamily::Nvenc: return "NVENC";
    case capture::ObsEncoderFamily::Qsv: return "QSV";
    case capture::ObsEncoderFamily::Vaapi: return "VA-API";
    case capture::ObsEncoderFamily::X264: return "x264";
  }
  // Reached only by a value that matches none of the cases.
  return "x264";
}

// A member with an empty name is treated like an unknown one: both give the fallback text with the
// id.
std::string member_name(const session::SessionStatus& s, std::uint64_t id) {
  for (const auto& m : s.members)
    if (m.session.value == id && !m.name.empty()) return m.name;
  return fmt::format(fmt::runtime(ui_texts::kUnnamedMember), id);
}

// Compares the states that carry data field by field. The index check must come first: it
// guarantees that std::get on `b` finds the same alternative found in `a` and does not throw.
bool same_update_status(const update::UpdateStatus& a, const update::UpdateStatus& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<update::status::Available>(&a)) {
    auto& y = std::get<update::status::Available>(b);
    return x->update.version == y.update.version && x->update.url == y.update.url &&
           x->update.sha256 == y.update.sha256 && x->update.size == y.update.size;
  }
  if (auto* x = std::get_if<update::status::AppImageReady>(&a)) {
    auto& y = std::get<update::status::AppImageReady>(b);
    return x->version == y.version && x->path == y.path;
  }
  if (auto* x = std::get_if<update::status::Installed>(&a)) {
    auto& y = std::get<update::status::Installed>(b);
    return x->version == y.version && x->path == y.path;
  }
  if (auto* x = std::get_if<update::status::Failed>(&a)) return x->message == std::get<update::status::Failed>(b).message;
  if (auto* x = std::get_if<update::status::Downloading>(&a)) {
    auto& y = std::get<update::status::Downloading>(b);
    return x->done == y.done && x->total == y.total;
  }
  if (auto* x = std::get_if<update::status::UpToDate>(&a))
    return x->check_time == std::get<update::status::UpToDate>(b).check_time;
  // States not handled above count as equal once their index matches.
  return true;
}

}  // namespace

// The first match wins, so a line starting with "erro" is an error even if it also contains
// "encerrad". Matching is case-sensitive, which is why one phrase is listed in two spellings. The
// words must follow the wording of the session's log lines; a line that matches nothing becomes
// Info.
NoticeKind notice_kind_for_line(std::string_view line) {
  if (line.starts_with("erro") ||
      contains_any(line, {"removido da sala pela moderação", "não foi possível", "Não foi possível", "falhou"}))
    return NoticeKind::Error;
  if (contains_any(line, {"encerrad", "saiu"}) || line.starts_with("conexão perdida")) return NoticeKind::Warning;
  if (line.find("conectada") != std::string_view::npos || line.starts_with("transmitindo")) return NoticeKind::Success;
  return NoticeKind::Info;
}

// Takes the middle of the outer rectangle and scales it by pixels per point. Edges at 100 and 740
// with a scale of 1.5 give 420 * 1.5 = 630. No rectangle gives no centre.
std::optional<ui::Vec2> window_centre_pixels(const std::optional<ui::Rect>& outer, float ppp) {
  if (!outer) return std::nullopt;
  return ui::Vec2{static_cast<float>(saturate_i32((outer->min.x + outer->max.x) / 2.0 * ppp)),
                  static_cast<float>(saturate_i32((outer->min.y + outer->max.y) / 2.0 * ppp))};
}

// Prefers the monitor that contains the window's centre and otherwise takes the first HDR one. The
// returned `monitor` points into the caller's vector, so it holds only as long as that vector is
// unchanged; it is null if nothing was chosen.
WindowWhite window_white_scale(const std::vector<capture::MonitorInfo>& monitors, std::optional<ui::Vec2> centre) {
  const capture::MonitorInfo* chosen = nullptr;
  if (centre) {
    auto x = static_cast<std::int64_t>(centre->x), y = static_cast<std::int64_t>(centre->y);
    for (const auto& m : monitors) {
      // Right and bottom edges are exclusive, so with a 1920 wide monitor at 0, x = 1920 belongs
      // to its neighbour. The sums are made in 64 bits so that they cannot overflow.
      if (x >= m.left && y >= m.top && x < std::int64_t{m.left} + m.width && y < std::int64_t{m.top} + m.height) {
        chosen = &m;
        break;
      }
    }
  }
  // Also reached when the centre is known but lies on none of the monitors.
  if (!chosen) {
    for (const auto& m : monitors)
      if (m.hdr) {
        chosen = &m;
        break;
      }
  }
  WindowWhite out;
  out.monitor = chosen;
  if (chosen && chosen->hdr) {
    out.window_hdr = true;
    // A white level of 200 gives 2.5, and an unknown one counts as 240 and gives 3.0. Without a
    // chosen HDR monitor the scale keeps its default.
    out.scale = chosen->sdr_white_nits.value_or(240.0f) / 80.0f;
  }
  return out;
}

std::string profile_summary(const capture::ObsExportProfile& p) {
  // Rates below 100 kb/s are shown as 100. One decimal is used below 10 Mb/s: 6000 gives "6.0
  // Mb/s" and 12000 gives "12 Mb/s".
  double mbps = std::max<std::uint32_t>(p.video_kbps, 100) / 1000.0;
  std::string rate = mbps < 10 ? fmt::format("{:.1f} Mb/s", mbps) : fmt::format("{:.0f} Mb/s", mbps);
  std::string colour = ui_texts::kSdrProfile;
  if (p.hdr) {
    // The peak shown when the profile has no monitor or the monitor gives no positive luminance.
    long nits = 1000;
    if (p.monitor && p.monitor->max_luminance > 0) nits = std::lround(p.monitor->max_luminance);
    colour = fmt::format(fmt::runtime(ui_texts::kHdrProfile), nits);
  }
  std::string codec = fmt::format(fmt::runtime(ui_texts::kCodecWithEncoder), capture::codec_name(p.codec),
                                  encoder_label(p.family));
  return fmt::format(fmt::runtime(ui_texts::kProfileSummary), ui_texts::kObsProfileName, p.output_height, p.fps, codec,
                     rate, colour, std::clamp<std::uint32_t>(p.audio_kbps, 32, 510));
}

// Besides building the state, this keeps `in_room_since_unix`: set on the first call in a room,
// cleared on a call outside one. It therefore has to run each frame, not just when a presence is
// sent. With presence switched off it returns before touching that time, and the empty result
// tells the caller to clear the presence.
std::optional<PresenceState> presence_activity(App& app, const session::SessionStatus& s) {
  if (!app.user_settings.discord_presence) return std::nullopt;
  PresenceState state;
  bool in_room = s.phase != SessionPhase::Idle && s.phase != SessionPhase::Connecting;
  if (!in_room) {
    app.in_room_since_unix.reset();
  } else if (!app.in_room_since_unix) {
    // Wall time in seconds since the Unix epoch, unlike the `now()` instants used for intervals in
    // this class.
    app.in_room_since_unix =
        std::chrono::duration_cast<std::chrono::seconds>(app.clock().wall_now().time_since_epoch()).count();
  }
  state.started_at = app.in_room_since_unix;
  if (in_room) {
    state.watch_link = room_page_url(app.user_settings.url, app.user_settings.room);
    std::optional<std::uint64_t> watched;
    auto is_watched = [&](std::uint64_t id) {
      return std::any_of(s.watching.begin(), s.watching.end(), [&](const auto& w) { return w.stream == id; });
    };
    // The selected stream counts only while it is still watched; otherwise the first watched one
    // is reported.
    if (app.selected_stream && is_watched(*app.selected_stream)) watched = app.selected_stream;
    else if (!s.watching.empty()) watched = s.watching.front().stream;
    if (watched) state.watching = member_name(s, *watched);
    state.members = s.members.size();
    // Our own stream carries the id of our session, so its watchers are found by that number.
    if (s.own_session) {
      for (const auto& w : s.watchers)
        if (w.stream == s.own_session->value) state.watchers = w.watchers.size();
    }
    state.transmitting = s.phase == SessionPhase::Transmitting;
  }
  return state;
}

// Resets what step 7 of the update looks at: the time shown starts the two-second period in which
// minimising does not hide to the tray, and clearing `last_minimized` lets a later minimise be
// seen as new.
void App::show_window(ui::UiContext& ctx) {
  in_tray = false;
  window_shown_at = clock().now();
  last_minimized = false;
  ctx.send_viewport_command(ui::viewport::Visible{true});
  ctx.send_viewport_command(ui::viewport::Minimized{false});
  ctx.send_viewport_command(ui::viewport::Focus{});
  // Step 7 asks for the focus three more times, one per frame.
  focus_retries = 3;
  ctx.request_repaint("show window");
}

// Runs once per frame. Steps up to the status snapshot must not rely on `status`, which still
// holds the last frame's data. Three paths return early: quitting from the tray, installing an
// update, and being hidden in the tray. Whatever must go on while hidden belongs before step 16.
void App::update(ui::UiContext& ctx) {
  const core::Instant now = clock().now();
  // Presses of the global hotkeys that arrived since the last frame.
  if (hotkeys) hotkeys->dispatch();
  const ui::ViewportInfo& view = ctx.viewport();
  const float ppp = ctx.pixels_per_point();

  // 1. HDR white scale.
  if (hdr_surface) {
    // Queried on the first pass and again once the list is five seconds old.
    if (!monitors_refreshed_at || now - *monitors_refreshed_at >= kMonitorCacheLife) {
      monitor_cache = workers.monitors ? workers.monitors() : std::vector<capture::MonitorInfo>{};
      monitors_refreshed_at = now;
    }
    auto white = window_white_scale(monitor_cache, window_centre_pixels(view.outer_rect, ppp));
    if (white.window_hdr != last_window_hdr) {
      core::log::info(ui_texts::kWindowHdr, {{"display", white.monitor ? white.monitor->name : std::string("nenhum")},
                                             {"window_hdr", white.window_hdr},
                                             {"sdr_white_scale", white.scale}});
      last_window_hdr = white.window_hdr;
    }
    // The renderer is touched only when the scale has changed, so the lock is not taken on each
    // frame.
    if (!applied_sdr_white_scale || *applied_sdr_white_scale != white.scale) {
      applied_sdr_white_scale = white.scale;
      if (gpu && gpu->renderer) {
        std::unique_lock lock(gpu->renderer->lock);
        // The inner renderer is checked under the lock, and a scale that is not positive is handed
        // over as 0.
        if (gpu->renderer->renderer) gpu->renderer->renderer->sdr_white_scale = white.scale > 0 ? white.scale : 0.0f;
      }
    }
  }

  // 2. Frame pacing, 3. repaint diagnostics.
  repaint_diagnostics.cadence = ui_cadence;
  repaint_diagnostics.vsync = vsync;
  pace_frame(repaint_diagnostics, now, workers.sleeper ? *workers.sleeper : settings::real_sleeper());
  {
    // The highest rate shown among the watched streams, ignoring NaN. It is read from the session
    // directly because `status` is not refreshed until step 8.
    float video_fps = 0;
    if (session)
      for (const auto& w : session->status().watching)
        if (!std::isnan(w.shown_fps)) video_fps = std::max(video_fps, w.shown_fps);
    bool active = ctx.input_active();
    // The qualified name is needed: inside this method the member `repaint_diagnostics` hides the
    // function of the same name. The clock is read again because the pacing above may have slept.
    if (auto report =
            ::tavimo::app::repaint_diagnostics(repaint_diagnostics, clock().now(), video_fps, active, ctx.repaint_causes()))
      core::log::warn(ui_texts::kRepaintReport, {{"fps", report->fps},
                                                 {"quiet_fps", report->quiet_fps},
                                                 {"video_fps", video_fps},
                                                 {"causas", causes_text(report->causes)}});
  }

  // 4. Camera scan results.
  if (camera_scan) {
    auto got = camera_scan->try_recv();
    if (!got) {
      // Empty means the scan is still running, so it is polled again in 100 ms. Another error
      // means that no result will come, and the scan is dropped.
      if (got.error() == core::RecvError::Empty) ctx.request_repaint_after(std::chrono::milliseconds(100), "camera scan");
      else camera_scan.reset();
    } else {
      camera_scan.reset();
      // Only the cameras are replaced; monitors and other targets keep their entries.
      std::erase_if(capture_targets, [](const auto& t) { return std::holds_alternative<session::CameraTarget>(t); });
      for (auto& cam : *got) capture_targets.push_back(session::CameraTarget{std::move(cam)});
      if (chosen_target && std::holds_alternative<session::CameraTarget>(*chosen_target)) {
        // A reference into `chosen_target`, so it must not be used after the reset below.
        const auto& name = std::get<session::CameraTarget>(*chosen_target).device.name;
        auto same = std::find_if(capture_targets.begin(), capture_targets.end(), [&](const auto& t) {
          auto* c = std::get_if<session::CameraTarget>(&t);
          return c && c->device.name == name;
        });
        // When the chosen camera is gone, the target with the saved label is taken, then the first
        // monitor. If neither exists, nothing stays chosen and the source kind keeps its value.
        if (same == capture_targets.end()) {
          chosen_target.reset();
          if (user_settings.source_label) {
            for (const auto& t : capture_targets)
              if (capture::capture_target_label(t) == *user_settings.source_label) {
                chosen_target = t;
                break;
              }
          }
          if (!chosen_target) {
            for (const auto& t : capture_targets)
              if (std::holds_alternative<session::MonitorTarget>(t)) {
                chosen_target = t;
                break;
              }
          }
        }
        if (chosen_target) chosen_source_kind = source_kind_of(*chosen_target);
      }
    }
  }

  // 5. Local preview stop; a dialog closed from outside (a confirmed live change) drops its working copy.
  if (!transmit_dialog_open) {
    if (camera_preview) {
      camera_preview.reset();
      release_stream_texture(kCameraPreviewKey);
    }
    camera_preview_key.reset();
    transmit_dialog.reset();
  }

  // 6. Theme and interface scale.
  if (user_settings.theme != applied_theme) {
    theme::apply_theme(ctx, user_settings.theme);
    applied_theme = user_settings.theme;
  }
  {
    // The setting is a percentage limited to 50 to 200: 125 gives 1.25, and 500 acts as 200 while
    // the stored value stays. The tolerance keeps rounding differences from setting the zoom on
    // each frame.
    float zoom = static_cast<float>(std::clamp<std::uint32_t>(user_settings.ui_scale, 50, 200)) / 100.0f;
    if (std::abs(zoom - ctx.zoom_factor()) > 0.001f) ctx.set_zoom_factor(zoom);
  }

  // 7. Tray events and window visibility.
  if (tray_events) {
    bool quit = false, open = false;
    // Drains the queue before acting, so a quit wins over an open that arrived in the same frame.
    while (auto e = tray_events->try_recv()) {
      if (*e == TrayCommand::Quit) quit = true;
      else open = true;
    }
    if (quit) {
      // From here on a close request is no longer turned into hiding. on_exit has to run before
      // the process is ended.
      quitting = true;
      on_exit();
      if (workers.end_process) workers.end_process(0);
      return;
    }
    if (open) show_window(ctx);
  }
  // Without a tray icon the user could not bring back a hidden window, so it is shown again.
  if (!has_tray() && in_tray) {
    core::log::warn(ui_texts::kTrayGoneWhileHidden);
    show_window(ctx);
  }
  if (first_frame_pending) {
    first_frame_pending = false;
    ctx.send_viewport_command(ui::viewport::Fullscreen{false});
    ctx.send_viewport_command(ui::viewport::Maximized{false});
    // The size is given in points, hence the division: at 1.5 pixels per point, 1280 by 720 pixels
    // are about 853 by 480 points.
    ctx.send_viewport_command(ui::viewport::InnerSize{{1280 / ppp, 720 / ppp}});
    // Starting hidden needs a tray to return from, and it is skipped after a relaunch.
    if (has_tray() && user_settings.start_minimized && !relaunched) hide_to_tray(ctx);
    else show_window(ctx);
  } else if (focus_retries > 0 && !in_tray) {
    --focus_retries;
    ctx.send_viewport_command(ui::viewport::Focus{});
    ctx.request_repaint("focus retry");
  }
  {
    const bool close_requested = view.close_requested;
    const bool minimized = view.minimized.value_or(false);
    // Stops at the maximum instead of wrapping to 0, which would start the log of the first ten
    // frames again.
    if (frame_counter < std::numeric_limits<std::uint64_t>::max()) ++frame_counter;
    if (frame_counter < 11)
      core::log::debug(ui_texts::kViewport, {{"frame", frame_counter}, {"minimized", minimized}, {"hidden", in_tray}});
    // Hiding instead of closing or minimising needs a tray to come back from.
    if (close_requested && user_settings.close_to_tray && !quitting && has_tray()) {
      // Has to accompany the hiding, because the pending close would otherwise still go ahead.
      ctx.send_viewport_command(ui::viewport::CancelClose{});
      hide_to_tray(ctx);
    }
    // Acts on the change to minimised, not on the state, and only when the window was shown more
    // than two seconds ago.
    if (minimized && !last_minimized && window_shown_at && now - *window_shown_at > std::chrono::seconds(2) &&
        user_settings.close_to_tray && !in_tray && has_tray())
      hide_to_tray(ctx);
    // Stored after the test above, which needs the previous frame's value.
    last_minimized = minimized;
  }

  // 8. Status snapshot, capture exclusion, room view.
  status = session ? session->status() : session::SessionStatus{};
  {
    // Exclusion is wanted only while transmitting and while `status.players` holds a non-empty
    // entry for our own stream.
    bool exclude = false;
    if (status.phase == SessionPhase::Transmitting && status.transmission && status.own_session) {
      for (const auto& p : status.players)
        if (p.stream == status.own_session->value && !p.players.empty()) exclude = true;
    }
    // The exclusion is set only when the wanted state changes, not on each frame.
    if (exclude != capture_excluded && capture_exclusion) {
      if (auto r = capture_exclusion->set(exclude); !r) core::log::debug("exclusão de captura", {{"err", r.error()}});
    }
    capture_excluded = exclude;
  }
  room_view.sync(status, now);

  // 9. Transmitting since.
  if (status.phase == SessionPhase::Transmitting) {
    // The start is kept while transmitting and during a reconnect, so a short loss of connection
    // does not restart the elapsed time.
    if (!transmit_started_at) transmit_started_at = now;
  } else if (!status.reconnect) {
    transmit_started_at.reset();
  }

  // 10. Room mute for new streams.
  if (room_muted) {
    for (const auto& w : status.watching) {
      // Saves the mute state a stream had before muting it. The check keeps this to once per
      // stream; a second pass would overwrite the saved state with the mute made here.
      if (!saved_mutes.contains(w.stream)) {
        saved_mutes[w.stream] = w.muted;
        send_command(session::command::SetMuted{w.stream, true});
      }
    }
  }
  std::erase_if(saved_mutes, [&](const auto& entry) {
    return std::none_of(status.watching.begin(), status.watching.end(),
                        [&](const auto& w) { return w.stream == entry.first; });
  });
  if (status.phase == SessionPhase::Idle) {
    room_muted = false;
    saved_mutes.clear();
  }

  // 11. Session lines to notices, expiry, control requests.
  {
    // `fresh` counts the new lines at the end of the log: with 50 lines and 3 new ones, the loop
    // runs from 47 to 49.
    std::size_t fresh = session::take_new_log_lines(status, session_lines_seen);
    for (std::size_t i = status.log.size() - fresh; i < status.log.size(); ++i)
      notices.push_back(Notice{status.log[i], now, notice_kind_for_line(status.log[i])});
    // Expired notices go first, then the oldest ones beyond the limit; new notices are added at
    // the end, so the front holds the oldest.
    std::erase_if(notices, [&](const Notice& n) { return now - n.created >= kNoticeLife; });
    if (notices.size() > kMaxNotices) notices.erase(notices.begin(), notices.end() - kMaxNotices);
    workers.panels.announce_control_requests(*this, ctx, status);
  }

  // 12. Copied WHIP token, OBS hand-off, OBS link, transmission request result.
  clear_copied_secret(copied_whip_token, ctx, now);
  // The hand-off waits for a token, and going idle means the transmission it was meant for is
  // over.
  if (pending_obs_export && status.phase == SessionPhase::Idle) pending_obs_export.reset();
  // Waits for a token that differs from the one stored with the request, so a token already in the
  // status at that time does not start the hand-off.
  if (pending_obs_export && status.whip_token && status.whip_token->token != pending_obs_export->token.value_or("")) {
    // Taken out and cleared before the call, so the hand-off is tried once, whether it succeeds or
    // fails.
    PendingObsExport pending = std::move(*pending_obs_export);
    pending_obs_export.reset();
    auto access = capture::WhipAccess::from_status(*status.whip_token);
    auto r = workers.hand_off_to_obs ? workers.hand_off_to_obs(access, pending.profile)
                                     : capture::hand_off_to_obs(access, pending.profile);
    if (r) push_notice(fmt::format(fmt::runtime(ui_texts::kObsOpened), profile_summary(pending.profile)), NoticeKind::Success);
    else push_notice(r.error().to_string(), NoticeKind::Error);
  }
  // The serial is compared, not the link: one link is copied once, yet the same link under a new
  // serial is copied again.
  if (status.share_link && status.share_link_serial != last_obs_link_serial) {
    last_obs_link_serial = status.share_link_serial;
    ctx.copy_text(*status.share_link);
    push_notice(ui_texts::kObsLinkCopied, NoticeKind::Success);
  }
  // The id must match, so the result of a different request does not close the dialog.
  if (waiting_transmit_request && status.live_change_result &&
      status.live_change_result->request_id == *waiting_transmit_request) {
    waiting_transmit_request.reset();
    // No message means success. With one, the dialog stays open and the settings are left alone.
    if (!status.live_change_result->message) {
      if (status.transmission && status.publication) {
        const auto& req = status.publication->request;
        chosen_target = req.target;
        chosen_source_kind = source_kind_of(req.target);
        // For a camera the height and audio of the user's preset are kept, so they must be read
        // before the preset is overwritten. The saved overlay is updated only for other sources.
        const bool camera = std::holds_alternative<session::CameraTarget>(req.target);
        auto kept_height = user_settings.preset.height;
        bool kept_audio = user_settings.preset.audio;
        user_settings.preset = req.preset;
        if (camera) {
          user_settings.preset.height = kept_height;
          user_settings.preset.audio = kept_audio;
        } else {
          user_settings.camera_overlay = req.camera_overlay;
        }
        user_settings.show_cursor = req.show_cursor;
        user_settings.source_label = capture::capture_target_label(req.target);
      }
      transmit_dialog_open = false;
    }
  }

  // 13. Self-update.
  if (user_settings.check_updates && (!last_update_check || now - *last_update_check >= kUpdateCheckEvery))
    request_update_check();
  if (update_status) {
    update::UpdateStatus current = update_status->get();
    // Compared with the last state announced, not the last one seen, because only the announcing
    // branches below store it. Going from Available to Downloading and back to the same Available
    // therefore gives no second notice.
    bool changed = !last_update_status || !same_update_status(*last_update_status, current);
    if (auto* a = std::get_if<update::status::Available>(&current)) {
      if (changed) {
        push_notice(fmt::format(fmt::runtime(ui_texts::kUpdateAvailable), a->update.version), NoticeKind::Info);
        last_update_status = current;
      }
    } else if (std::holds_alternative<update::status::Installing>(current)) {
      // The shutdown runs once, even if later frames still see the Installing state.
      if (!update_quit_started) {
        update_quit_started = true;
        quitting = true;
        on_exit();
        ctx.send_viewport_command(ui::viewport::Close{});
        if (workers.end_process) workers.end_process(0);
        return;
      }
    } else if (auto* r = std::get_if<update::status::AppImageReady>(&current)) {
      if (changed) {
        last_update_status = current;
        push_notice(fmt::format(fmt::runtime(ui_texts::kUpdateDownloaded), r->version, r->path.string()),
                    NoticeKind::Success);
        auto folder = r->path.parent_path();
        // A missing opener is treated like one that failed: it is logged, and the notice above
        // still tells the user the path.
        auto opened = workers.open_folder ? workers.open_folder(folder)
                                          : std::expected<void, std::string>(std::unexpected(std::string("sem abridor")));
        if (!opened) core::log::warn(ui_texts::kUpdateFolderFailed, {{"err", opened.error()}});
      }
    } else if (auto* i = std::get_if<update::status::Installed>(&current)) {
      if (changed) {
        push_notice(fmt::format(fmt::runtime(ui_texts::kUpdateInstalled), i->version), NoticeKind::Success);
        last_update_status = current;
      }
    }
  }

  // 14. Presence, sent only when it changed.
  {
    auto activity = presence_activity(*this, status);
    // Two levels of optional: the outer one is empty until the first pass, the inner one is empty
    // when the presence is cleared. The first frame thus sends something even if that is just a
    // clear.
    if (!last_presence || *last_presence != activity) {
      if (presence) {
        if (activity) (void)presence.try_send(PresenceUpdate{*activity});
        else (void)presence.try_send(PresenceClear{});
      }
      last_presence = activity;
    }
  }

  // 15. Links.
  if (link_inbox) {
    if (auto text = link_inbox->take()) {
      // A plain "show" only brings the window back; other texts are parsed as invite links.
      if (*text == "show") {
        show_window(ctx);
      } else {
        if (in_tray) show_window(ctx);
        auto link = parse_invite_link(*text);
        if (!link) {
          // Both addresses are normalised first, so that a mere difference in spelling does not
          // ask for confirmation.
          push_notice(fmt::format(fmt::runtime(ui_texts::kLinkIgnored), link_error_text(link.error())), NoticeKind::Error);
        } else if (normalized_server(link->server) != normalized_server(user_settings.url)) {
          // A link must not move the user to another server without asking.
          pending_link = std::move(*link);
        } else {
          // A link to the current server replaces one still waiting for an answer.
          pending_link.reset();
          apply_invite_link(std::move(*link));
        }
      }
    }
  }

  // 16. Hidden in the tray: nothing is drawn.
  if (in_tray) {
    // The steps above keep running about four times a second, so tray commands and links still
    // work while hidden.
    ctx.request_repaint_after(std::chrono::milliseconds(250), "in tray");
    return;
  }

  // 17. Join after leave.
  if (join_after_leave && status.phase == SessionPhase::Idle) {
    // Cleared before joining, so one leave leads to one join.
    join_after_leave = false;
    join_room();
  }
  update_streams_and_screens(ctx);
  // Drawn after the screens, so the question lies over them.
  if (pending_link) draw_link_confirmation(ctx);
}

// Writes the link into the settings, then joins. The link is taken by value, so the caller can
// clear `pending_link` before the call.
void App::apply_invite_link(InviteLink link) {
  user_settings.url = link.server;
  user_settings.room = link.room.str();
  // A link without a token clears the old one, so a token from an earlier invite is not used for
  // this room.
  user_settings.join_token = link.token.value_or("");
  invite_identity.reset();
  if (link.token) {
    // A token that cannot be parsed is still used for joining; just the name from it is missing.
    if (auto token = protocol::parse_invite_token(*link.token)) invite_identity = token->name;
  }
  transmit_dialog_open = false;
  prefs_open = false;
  selected_stream.reset();
  if (status.phase != SessionPhase::Idle) {
    // Joining has to wait until the session is idle, which step 17 checks on later frames.
    send_command(session::command::Leave{});
    join_after_leave = true;
  } else {
    join_room();
  }
}

// Requires `pending_link` to be set, because it is read without a check.
void App::draw_link_confirmation(ui::UiContext& ctx) {
  const auto& palette = theme::Palette::for_theme(ctx.theme());
  ui::Rect screen = ctx.screen_rect();
  ui::Rect box = ui::anchored_rect(screen, ui::Anchor::Center, {0, 0}, {420, 140});
  ui::PanelScope modal(ctx, "link-confirmation", box, ui::Frame::filled(palette.panel_fill, 16, 12), ui::Layer::Foreground);
  ui::label(ctx, fmt::format(fmt::runtime(ui_texts::kLinkOtherServer), pending_link->room.str(), pending_link->server));
  // Both buttons are evaluated before either result is used, so both are drawn on each frame.
  bool enter = ui::button(ctx, ui_texts::kLinkConfirm).clicked;
  bool cancel = ui::button(ctx, ui_texts::kLinkCancel).clicked;
  if (enter) {
    // Moved out and cleared first, so the question is gone before the link takes effect.
    InviteLink link = std::move(*pending_link);
    pending_link.reset();
    apply_invite_link(std::move(link));
  } else if (cancel) {
    pending_link.reset();
  }
}

}  // namespace tavimo::app
