/*
 * Connects the UI's ports and worker callbacks to the real session, input, capture, audio and
 * platform code. The adapter classes each own a handle or worker object and forward the UI's calls
 * to it. production_workers fills a table of callbacks, some of which share state through
 * shared_ptr holders that live as long as a callback still holds them. Starting the session fills
 * the holders with its two senders and the UI wake-up, so it has to run before the keyboard hook
 * or the hotkeys are made; until then both of those return an error.
 */
#include "app/ui/app_workers.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/audio_mixer/availability.hpp"
#include "app/audio_mixer/discovery.hpp"
#include "app/capture/capture_target.hpp"
#include "app/clip_dir.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/gpu_frames.hpp"
#include "app/input/keyhook.hpp"
#include "app/input/selfguard.hpp"
#include "app/input/texts.hpp"
#include "app/notifications.hpp"
#include "app/renderer/painter.hpp"
#include "app/session/session.hpp"
#include "app/session_wiring.hpp"
#include "app/surround_driver.hpp"
#include "app/settings/file_system.hpp"
#include "app/startup.hpp"
#include "app/theme/fonts.hpp"
#include "platform/url_scheme.hpp"

namespace tavimo::app {

namespace {

// The running session thread behind the UI's port.
class LiveSession final : public SessionPort {
public:
  explicit LiveSession(session::SessionHandle handle) : handle_(std::move(handle)) {}
  // Commands and remote input travel on two separate queues of the same handle. A refused send
  // comes back to the caller as the Rejected value.
  std::expected<void, core::Rejected<session::SessionCommand>> try_send(session::SessionCommand command) override {
    return handle_.commands.try_send(std::move(command));
  }
  std::expected<void, core::Rejected<session::RemoteInputBatch>> try_send_input(
      session::RemoteInputBatch batch) override {
    return handle_.input.try_send(std::move(batch));
  }
  session::SessionStatus status() const override { return handle_.status.get(); }
  std::uint64_t status_version() const override { return handle_.status.version(); }

private:
  // Owned by value, so the senders and the status reader stay usable for as long as the UI keeps
  // this port.
  session::SessionHandle handle_;
};

// The "capture-exclusion" worker, started and stopped by the frame's flag.
class WindowCaptureExclusion final : public CaptureExclusion {
public:
  std::expected<void, std::string> set(bool on) override {
    exclusion_.start_capture_exclusion(on);
    return {};
  }

private:
  input::CaptureExclusion exclusion_;
};

// The viewer's keyboard hook, armed with the session's remote-input sender and host echo on.
class WindowKeyHook final : public KeyHookPort {
public:
  WindowKeyHook(std::unique_ptr<input::KeyHook> hook, session::LoopSender<session::RemoteInputBatch> input)
      : hook_(std::move(hook)), input_(std::move(input)) {}
  // An empty arming disarms the hook. Otherwise the shortcuts and the repaint callback are moved
  // into the request, while the sender is copied, because the same hook may be armed again later
  // and needs input_ intact.
  void arm(std::optional<KeyHookArming> arming) override {
    if (!arming) {
      hook_->arm(std::nullopt);
      return;
    }
    hook_->arm(input::HookArmRequest{std::move(arming->shortcuts), input_, arming->stream, std::move(arming->repaint),
                                     true});
  }
  bool armed() const override { return hook_->armed(); }
  std::vector<std::uint8_t> drain_actions() override { return hook_->take_shortcut_ids(); }
  bool watchdog(std::uint64_t window_keys) override { return input::keyhook_watchdog(*hook_, window_keys); }

private:
  // Must not be null, since every method dereferences it unchecked; make_key_hook tests the hook
  // before building this object.
  std::unique_ptr<input::KeyHook> hook_;
  session::LoopSender<session::RemoteInputBatch> input_;
};

// The global hotkeys of the running program.
class WindowHotkeys final : public HotkeyPort {
public:
  explicit WindowHotkeys(input::HotkeyManager manager) : manager_(std::move(manager)) {}
  std::expected<void, std::string> set(std::uint8_t slot, std::string_view text) override {
    // The range check has to come before the cast, so that a number from kHotkeySlots upwards
    // never becomes a HotkeySlot and reaches the manager.
    if (slot >= input::kHotkeySlots) return std::unexpected(std::string("atalho desconhecido"));
    return manager_.set(static_cast<input::HotkeySlot>(slot), text);
  }
  void dispatch() override { manager_.dispatch(); }

private:
  input::HotkeyManager manager_;
};

}  // namespace

// Creates the manager with the given sender and moves it into the port, which owns it from then
// on. If creation fails, the manager's own error text is handed to the caller and no port exists.
std::expected<std::unique_ptr<HotkeyPort>, std::string> hotkey_port(session::LoopSender<session::SessionCommand> commands,
                                                                    const input::HotkeyFacilityMaker& make_facility) {
  auto manager = input::HotkeyManager::create(std::move(commands), make_facility);
  if (!manager) return std::unexpected(std::move(manager.error()));
  return std::make_unique<WindowHotkeys>(std::move(*manager));
}

void end_process_now(int code) {
  // A null argument flushes every open output stream. This has to come first, because _Exit runs
  // no atexit handlers and no static destructors, and buffered text could be lost with it.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Builds the whole table; most entries do their work only when called, but the settings folder is
// read here. The gpu pointer is stored without ownership, so the context must outlive every use of
// the table. The surround worker and the panels are moved in.
AppWorkers production_workers(const renderer::GpuContext* gpu, std::unique_ptr<settings::SurroundWorker> surround,
                              PanelTable panels) {
  AppWorkers w;
  // Passes on only the share part of the context, or null when there is no renderer, so the decode
  // side never needs the context itself.
  w.select_gpu_frames = [](const renderer::GpuContext* g) { decode::select_gpu_frames_mode(g ? &g->share : nullptr); };
  w.set_latency_trace = [](bool on) { decode::set_latency_trace(on); };
  w.encoder_probe = [](settings::VideoCodec codec) { return capture::encoder_candidates(codec); };
  w.accepts_p010 = [](std::string_view factory) { return capture::encoder_accepts_p010(factory); };
  w.audio_publish_available = [] { return capture::audio_publish_elements_available(); };
  w.install_fonts = [](ui::UiContext& ctx) { theme::install_fonts(ctx); };
  // The keyboard hook sends on the session's remote-input queue.
  auto session_input = std::make_shared<session::LoopSender<session::RemoteInputBatch>>();
  // The hotkey manager sends on the session's command queue and wakes the UI to deliver presses.
  auto session_commands = std::make_shared<session::LoopSender<session::SessionCommand>>();
  auto wake_ui = std::make_shared<std::function<void()>>();
  // The holders are captured by shared_ptr, not by value, so that the callbacks built further down
  // see what this one stores at run time. A by-value copy would stay empty for them.
  w.start_session = [session_input, session_commands, wake_ui](
                        std::function<void()> now, std::function<void()> soon) -> std::unique_ptr<SessionPort> {
    session::SessionStart start = app_session_start();
    *wake_ui = now;
    // The wake-up was copied just above because this move leaves `now` unspecified; swapping the
    // two steps could leave the hotkeys with nothing to call.
    start.repaint_now = std::move(now);
    start.repaint_soon = std::move(soon);
    // Both senders are copied out of the handle before it is moved into LiveSession below;
    // afterwards the handle may no longer hold them.
    session::SessionHandle handle = session::start_session(std::move(start));
    *session_input = handle.input;
    *session_commands = handle.commands;
    return std::make_unique<LiveSession>(std::move(handle));
  };
  w.make_key_hook = [session_input]() -> std::expected<std::unique_ptr<KeyHookPort>, std::string> {
    // The sender tests false until start_session has stored one. Unlike the command sender, it is
    // only copied here, so a hook can be made again later.
    if (!*session_input) return std::unexpected(std::string("sessão indisponível"));
    auto hook = input::start_keyhook(input::program_key_source());
    if (!hook) return std::unexpected(std::string(input::texts::kHookThreadFailed));
    return std::make_unique<WindowKeyHook>(std::move(hook), *session_input);
  };
  w.start_update = [](std::function<void()> repaint) { return update::spawn_update_worker(std::move(repaint)); };
  // Ignores the creation context and returns the pointer given at start-up, which may be null.
  w.gpu_context = [gpu](const ui::CreationContext&) { return gpu; };
  w.max_refresh_hz = [] { return capture::max_refresh_hz(); };
  w.monitors = [] { return capture::enumerate_monitors(); };
  w.start_presence = [] { return start_presence(); };
  w.create_tray = [](const platform::TraySpec& spec) { return platform::create_tray_icon(spec); };
  w.init_notifications = [] { init_notifications(); };
  w.make_hotkeys = [session_commands, wake_ui](SessionPort&) -> std::expected<std::unique_ptr<HotkeyPort>, std::string> {
    // Also fails on a second call: the exchange below empties the holder, so only the first call
    // after a session start gets the sender.
    if (!*session_commands) return std::unexpected(std::string("sessão indisponível"));
    // The manager keeps the only other sender, so the queue closes with the session and the manager.
    return hotkey_port(std::exchange(*session_commands, {}), input::x11_hotkey_facility([wake_ui] {
                         if (*wake_ui) (*wake_ui)();
                       }));
  };
  // Worked out once: it reads the user's folder settings, and the preferences ask for it on every frame.
  w.default_clip_dir = [] {
    // A function-local static is initialised on the first call and kept until the process ends, so
    // a later change to the user's folders is not picked up while the program runs.
    static const std::filesystem::path dir = default_clip_dir();
    return dir;
  };
  w.open_folder = [](const std::filesystem::path& folder) { return open_in_explorer(folder); };
  w.monitor_rows = [] { return capture::monitor_rows(); };
  w.executable = [] { return executable_path(); };
  // The check and the registration below pass the same default folders, so a registration is
  // looked for where it was written.
  w.scheme_registered = [](const std::filesystem::path& exe) {
    return platform::url_scheme_registered(exe, platform::default_scheme_folders());
  };
  w.register_scheme = [](const std::filesystem::path& exe) {
    return platform::register_url_scheme(exe, platform::default_scheme_folders());
  };
  // std::function needs a copyable callable and a unique_ptr is not copyable, so the worker sits
  // behind a shared_ptr that the callback can capture.
  auto held = std::make_shared<std::unique_ptr<settings::SurroundWorker>>(std::move(surround));
  // Hands ownership over once. Moving from the unique_ptr leaves it null, so a second call returns
  // null, as does the first when no worker was given.
  w.start_surround = [held]() { return std::move(*held); };
  w.make_capture_exclusion = []() -> std::unique_ptr<CaptureExclusion> {
    return std::make_unique<WindowCaptureExclusion>();
  };
  w.mixer_availability = [] {
    // The optional carries the reason why the mixer cannot be used, so an empty one means it is
    // available.
    const std::optional<std::string> reason = audio_mixer::mixer_availability();
    return reason ? MixerAvailability{false, *reason} : MixerAvailability{true, {}};
  };
  // The discovery thread starts when the mixer window first asks, and ends with the workers.
  auto discovery = std::make_shared<std::optional<audio_mixer::AudioDiscovery>>();
  w.audio_app_list = [discovery] {
    // The same holder serves the next callback too. Whichever is called first starts the
    // discovery, and the other then reads from that one instance.
    if (!*discovery) *discovery = audio_mixer::AudioDiscovery::start();
    return (*discovery)->snapshot();
  };
  w.discover_audio_apps = [discovery] {
    if (!*discovery) *discovery = audio_mixer::AudioDiscovery::start();
    std::vector<DiscoveredApp> out;
    // Reduces each entry to its path, its level and a flag that is true when it has at least one
    // session process. With two pids the flag is true, with none it is false.
    for (const audio_mixer::AudioApp& a : (*discovery)->snapshot().apps)
      out.push_back({a.path, a.level_db, !a.session_pids.empty()});
    return out;
  };
  w.settings_folder = settings::storage_folder();
  w.end_process = [](int code) { end_process_now(code); };
  w.panels = std::move(panels);
  // Translates the driver's notice into the UI's type; an outcome that has no message stays empty.
  w.surround_install_message = [](const DriverSetupStatus& outcome) -> std::optional<DriverNotice> {
    auto notice = surround_install_message(outcome);
    if (!notice) return std::nullopt;
    return DriverNotice{notice->success, std::move(notice->text)};
  };
  return w;
}

}  // namespace tavimo::app
