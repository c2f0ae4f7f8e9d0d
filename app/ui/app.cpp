/*
 * Starts the application object and carries its outgoing commands, notices and exit. App::create
 * works through the start-up steps in a fixed order, because later ones read what earlier ones
 * stored: settings feed the theme, hotkeys and clip folder, and the session must exist before
 * hotkeys and clip settings. A start-up function left empty in AppWorkers is passed over or given
 * a fallback, and failures end as log lines or notices. Worker callbacks share the UI's repaint
 * signal to wake the window. At exit the hook reaches the presence and session channels through
 * adapters that point into the App.
 */
#include "app/ui/app.hpp"

#include <algorithm>
#include <cctype>

#include "app/clip_dir.hpp"
#include "app/icons.hpp"
#include "app/renderer/painter.hpp"
#include "app/settings/storage.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/theme.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/texts.hpp"
#include "core/log.hpp"

namespace tavimo::app {

namespace {

// Text of nothing but white space comes back empty, which callers treat as not set. The casts to
// unsigned char matter because std::isspace is undefined for negative char values, as bytes of
// accented UTF-8 letters can be.
std::string trimmed(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The order counts: encoders are listed in it, and the first one found replaces a saved codec that
// has no encoder.
constexpr std::array<settings::VideoCodec, 4> kProbedCodecs{settings::VideoCodec::H264, settings::VideoCodec::H265,
                                                            settings::VideoCodec::Vp9, settings::VideoCodec::Av1};

}  // namespace

// The exit hook's view of the workers.
struct App::ExitAdapters {
  // Points at the App's sender field rather than holding a sender of its own. Returns false when
  // there is no presence worker or the queue refuses the message.
  struct Presence final : settings::PresenceChannel {
    core::Sender<PresenceCommand>* sender = nullptr;
    bool send_clear() override { return sender && *sender && sender->try_send(PresenceClear{}).has_value(); }
  };
  // A null port, meaning that no session was started, reports false just as a refused Leave does.
  struct Session final : settings::SessionChannel {
    SessionPort* port = nullptr;
    bool try_send_leave() override { return port && port->try_send(session::command::Leave{}).has_value(); }
  };
  Presence presence;
  Session session;
};

core::Duration ui_cadence_for(std::optional<std::uint32_t> hz) {
  // The range check also keeps 0 away from the division. At 144 Hz the period is about 6.94 ms; 10
  // Hz or an unknown rate gives about 16.67 ms.
  if (hz && *hz >= 24 && *hz <= 1000)
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / *hz));
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 60));
}

session::command::Join join_command(const settings::Settings& s) {
  session::command::Join join;
  join.server = trimmed(s.url);
  join.room = trimmed(s.room);
  join.token = trimmed(s.join_token);
  std::string name = trimmed(s.nickname);
  // The nickname goes along only without a token or with one starting "s1.". For example, " guest
  // " with a blank token joins as "guest", but with the token "abc" the name is left unset.
  if (!name.empty() && (join.token.empty() || join.token.starts_with("s1."))) join.name = std::move(name);
  join.device = s.device_id;
  return join;
}

update::Publish publish_update_status(std::shared_ptr<core::LatestCell<update::UpdateStatus>> cell,
                                      std::shared_ptr<ui::RepaintSignal> repaint) {
  return [cell = std::move(cell), repaint = std::move(repaint)](update::UpdateStatus status) {
    // The value is stored before the repaint is requested, so the frame this wakes finds the new
    // status.
    cell->store(std::move(status));
    if (repaint) repaint->request_repaint("update status");
  };
}

std::unique_ptr<App> App::create(ui::CreationContext& creation, AppStart start, AppWorkers workers) {
  ui::UiContext& ctx = creation.ui;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<App> app(new App());
  App& a = *app;
  a.workers = std::move(workers);
  // Done before step 21, which calls into the panel table without checking the entry first.
  PanelTable::fill_missing(a.workers.panels);
  // The parameter was moved from above, so everything below has to go through w.
  AppWorkers& w = a.workers;
  a.repaint = ctx.repaint_signal();
  a.link_inbox = start.inbox ? std::move(start.inbox) : std::make_shared<LinkInbox>();
  a.relaunched = start.relaunched;
  a.vsync = start.vsync;

  // 1. GPU frames mode with the painter's share.
  const renderer::GpuContext* gpu = w.gpu_context ? w.gpu_context(creation) : nullptr;
  // Called without a renderer too; the pointer is then null.
  if (w.select_gpu_frames) w.select_gpu_frames(gpu);
  // 2. A later link wakes the window.
  a.link_inbox->set_repaint([signal = a.repaint] { signal->request_repaint("link"); });
  // 3-4. Settings, with a valid device id.
  a.user_settings = settings::load_settings(creation.storage);
  a.applied_theme = a.user_settings.theme;
  // 5. Latency trace.
  if (w.set_latency_trace) w.set_latency_trace(a.user_settings.trace_latency);
  // 6-7. Codecs and audio elements.
  if (w.encoder_probe) {
    // A codec whose probe finds nothing is left out, so the encoder list may end up shorter than
    // the probe list or empty.
    for (auto codec : kProbedCodecs) {
      if (auto choice = w.encoder_probe(codec)) {
        if (w.accepts_p010 && w.accepts_p010(choice->factory)) a.p010_encoders.emplace(choice->factory);
        a.encoders.push_back(*choice);
      }
    }
  }
  a.audio_capture_available = w.audio_publish_available && w.audio_publish_available();
  // 8. Fonts and theme.
  if (w.install_fonts) w.install_fonts(ctx);
  theme::apply_theme(ctx, a.user_settings.theme);
  // 9. Session and self-update.
  if (w.start_session) {
    // Both callbacks hold the shared signal and not the App, so a late call from a worker still
    // reaches a live object.
    auto now = [signal = a.repaint] { signal->request_repaint("session"); };
    auto soon = [signal = a.repaint] { signal->request_repaint_after(std::chrono::milliseconds(1), "session"); };
    a.session = w.start_session(now, soon);
  }
  if (w.start_update) {
    auto handle = w.start_update([signal = a.repaint] { signal->request_repaint("update status"); });
    a.update_commands = std::move(handle.commands);
    a.update_status = std::move(handle.status);
    // The thread ends on its own once the commands' sender goes.
    if (handle.thread.joinable()) handle.thread.detach();
  }
  // Without an update worker the cell holds Idle, so readers always have a cell to look at.
  if (!a.update_status) a.update_status = std::make_shared<core::LatestCell<update::UpdateStatus>>(update::status::Idle{});
  // 10. Render state.
  a.gpu = gpu;
  if (gpu) {
    a.hdr_surface = gpu->target_format == renderer::TextureFormat::Rgba16Float;
    core::log::info(ui_texts::kWindowSurface,
                    {{"format", renderer::format_name(gpu->target_format)}, {"hdr_surface", a.hdr_surface}});
  } else {
    core::log::info(ui_texts::kWindowSurface, {{"format", "nenhum"}, {"hdr_surface", false}});
    core::log::error(ui_texts::kNoRenderer);
  }
  // 11. UI cadence.
  a.refresh_hz = w.max_refresh_hz ? w.max_refresh_hz() : std::nullopt;
  a.ui_cadence = ui_cadence_for(a.refresh_hz);
  core::log::info(ui_texts::kUiCadence,
                  {{"vsync", a.vsync},
                   {"hz", a.refresh_hz ? std::to_string(*a.refresh_hz) : std::string("nenhum")},
                   {"periodo_ms", std::chrono::duration<double, std::milli>(a.ui_cadence).count()}});
  // 12. Presence.
  if (w.start_presence) a.presence = w.start_presence();
  // 13. The mark.
  auto mark = decode_icon_png(tray_icon_png());
  if (mark) {
    // The pixels are not moved out here because the tray icon in step 14 uses them again.
    ui::ImageRgba image{mark->width, mark->height, mark->rgba};
    a.mark_texture = ctx.textures().load(ui_texts::kMarkTexture, std::move(image), ui::TextureOptions{});
  }
  // 14. Tray.
  {
    auto [sender, receiver] = make_tray_channel();
    // Begins as the "no tray" error, which remains when create_tray is empty. A mark that failed
    // to decode replaces it with its own error, and no tray is tried.
    std::expected<std::unique_ptr<platform::TrayIcon>, std::string> tray =
        std::unexpected(std::string(platform::kNoTray));
    if (!mark) {
      tray = std::unexpected(mark.error());
    } else if (w.create_tray) {
      platform::TraySpec spec;
      spec.tooltip = ui_texts::kTrayTooltip;
      // Each entry uses one text as both id and label. The menu handler below gets the same texts
      // as its ids; if they differed, on_tray_menu_event would ignore the choice.
      spec.menu = {{ui_texts::kTrayOpen, ui_texts::kTrayOpen}, {ui_texts::kTrayQuit, ui_texts::kTrayQuit}};
      spec.rgba = mark->rgba;
      spec.width = mark->width;
      spec.height = mark->height;
      tray = w.create_tray(spec);
    }
    if (tray) {
      a.tray = std::move(*tray);
      // The receiver is kept only with a working tray; otherwise the whole channel ends with this
      // block.
      a.tray_events = std::move(receiver);
      auto wake = [signal = a.repaint] { signal->request_repaint("tray"); };
      a.tray_menu_handler = TrayMenuHandler{ui_texts::kTrayOpen, ui_texts::kTrayQuit, sender, wake};
      a.tray_icon_handler = TrayIconHandler{sender, wake};
    } else {
      core::log::warn(ui_texts::kNoTray, {{"err", tray.error()}});
    }
  }
  // 15. The rest keeps the record's initial values. 16. Toasts.
  if (w.init_notifications) w.init_notifications();
  a.pad_driver_setup = std::make_shared<core::LatestCell<DriverSetupStatus>>(DriverIdle{});
  a.surround_driver_setup = std::make_shared<core::LatestCell<DriverSetupStatus>>(DriverIdle{});
  if (w.start_surround) a.surround = w.start_surround();
  if (w.make_capture_exclusion) a.capture_exclusion = w.make_capture_exclusion();
  if (w.mixer_availability) a.mixer = w.mixer_availability();
  // 17. Hotkeys.
  a.applied_hotkeys = {a.user_settings.clip_hotkey_own, a.user_settings.panic_hotkey, a.user_settings.monitor_hotkey};
  a.hotkey_edit_texts = a.applied_hotkeys;
  // The manager sends through the session, so without a session none is made and the user gets a
  // notice instead.
  if (w.make_hotkeys && a.session) {
    auto manager = w.make_hotkeys(*a.session);
    if (!manager) {
      a.push_notice(manager.error(), NoticeKind::Error);
    } else {
      a.hotkeys = std::move(*manager);
      // Slots are tried independently: a refused text adds a notice and the remaining slots are
      // still set.
      for (std::uint8_t slot = 0; slot < 3; ++slot) {
        if (auto r = a.hotkeys->set(slot, a.applied_hotkeys[slot]); !r) a.push_notice(r.error(), NoticeKind::Error);
      }
    }
  } else {
    a.push_notice(ui_texts::kNoHotkeyManager, NoticeKind::Error);
  }
  // 18. Clip settings.
  a.apply_clip_settings();
  // 19. URL scheme.
  if (a.user_settings.open_links_in_app && w.executable) {
    if (auto exe = w.executable()) {
      // Registers only when the check exists and says that the scheme does not point at this
      // executable. A failure is logged and start-up goes on.
      if (w.scheme_registered && !w.scheme_registered(*exe) && w.register_scheme) {
        if (auto r = w.register_scheme(*exe); !r) core::log::warn(ui_texts::kSchemeRegistration, {{"err", r.error()}});
      }
    }
  }
  // 20. Codec choice.
  auto& codec = a.user_settings.preset.codec;
  // codec refers into user_settings, so this changes the preference itself. With encoders for H265
  // and Av1 only, a saved Vp9 becomes H265; with no encoders at all the saved choice stays.
  if (!a.encoders.empty() &&
      std::none_of(a.encoders.begin(), a.encoders.end(), [&](const auto& e) { return e.codec == codec; }))
    codec = a.encoders.front().codec;
  // 21. Capture sources.
  a.workers.panels.refresh_capture_sources(a);

  // Must follow the steps that start the session, presence and surround, since raw pointers to
  // them are taken here. The session pointer is read once, so replacing the session later would
  // leave the adapter with the old one.
  a.exit_adapters_ = std::make_unique<ExitAdapters>();
  a.exit_adapters_->presence.sender = &a.presence;
  a.exit_adapters_->session.port = a.session.get();
  settings::ExitNeighbours neighbours;
  neighbours.surround = a.surround.get();
  neighbours.presence = &a.exit_adapters_->presence;
  neighbours.session = &a.exit_adapters_->session;
  neighbours.sleeper = w.sleeper;
  a.exit_hook_ = w.file_system
                     ? std::make_unique<settings::ExitHook>(w.settings_folder, neighbours, *w.file_system)
                     : std::make_unique<settings::ExitHook>(w.settings_folder, neighbours);
  return app;
}

// Defined here because ExitAdapters is complete only in this file, and its unique_ptr needs the
// full type to delete it.
App::~App() = default;

settings::ExitHook& App::exit_hook() { return *exit_hook_; }

// Relies on create having finished, as the hook is made in its last lines and is not checked for
// null.
void App::on_exit() { exit_hook_->run(user_settings); }


void App::send_command(session::SessionCommand command) {
  if (!session) {
    core::log::warn(ui_texts::kSessionBusy, {{"command", session::command_name(command)}});
    return;
  }
  // The name is taken first because the command is moved into the queue on the next line, and the
  // warning still needs it.
  auto name = session::command_name(command);
  if (auto r = session->try_send(std::move(command)); !r) core::log::warn(ui_texts::kSessionBusy, {{"command", name}});
}

void App::join_room() { send_command(join_command(user_settings)); }

void App::request_update_check() {
  // Stamped before sending, so a refused request also counts as the latest check.
  last_update_check = clock().now();
  if (!update_commands || !update_commands.try_send(update::UpdateCommand::Check))
    core::log::warn(ui_texts::kUpdateBusy);
}

// Runs once during start-up as well; without a session it ends in a warning from send_command.
void App::apply_clip_settings() {
  session::command::SetClipSettings clip;
  clip.seconds = user_settings.clip_seconds;
  clip.folder = clip_folder();
  send_command(std::move(clip));
}

std::filesystem::path App::clip_folder() const {
  const std::string dir = trimmed(user_settings.clip_dir);
  return dir.empty() ? default_clip_folder() : std::filesystem::path(dir);
}

std::filesystem::path App::default_clip_folder() const {
  // The function given at start-up wins over the free function default_clip_dir.
  return workers.default_clip_dir ? workers.default_clip_dir() : default_clip_dir();
}

void App::push_notice(std::string text, NoticeKind kind) {
  notices.push_back(Notice{std::move(text), clock().now(), kind});
  // Drops the oldest notices first. With a limit of 4, a fifth push erases exactly one from the
  // front.
  if (notices.size() > kMaxNotices) notices.erase(notices.begin(), notices.end() - kMaxNotices);
}

void clear_copied_secret(std::optional<CopiedSecret>& copy, ui::UiContext& ctx, core::Instant now) {
  if (!copy) return;
  // The copy is due at clear_at itself: with 30 s set, a call at 29 s asks for a frame in 1 s, and
  // one at 30 s goes on to clear.
  if (now < copy->clear_at) {
    // The signal keeps only the earliest deadline: asked again each frame until the copy is due.
    ctx.request_repaint_after(copy->clear_at - now, "copied secret");
    return;
  }
  // Comparing first keeps whatever the user has copied since. The record is dropped either way,
  // which also ends the repaint requests.
  if (ctx.clipboard_text() == copy->text) ctx.copy_text(std::string());
  copy.reset();
}

}  // namespace tavimo::app
