#pragma once
// The application object of the window run: the user's settings, the workers' handles and channels, the
// UI's view of the room and the window state that lives from one frame to the next. The window shell owns
// it and drives it once per frame; panels read and write its fields and send through App::send_command.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/capture/capture_target.hpp"
#include "app/capture/obs_handoff.hpp"
#include "app/capture/monitor_info.hpp"
#include "app/driver_installer.hpp"
#include "app/input/hook_shortcuts.hpp"
#include "app/link_inbox.hpp"
#include "app/presence.hpp"
#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/settings/exit_hook.hpp"
#include "app/settings/settings.hpp"
#include "app/tray.hpp"
#include "app/ui/invite_link.hpp"
#include "app/ui/mixer_order.hpp"
#include "app/ui/cursor_texture.hpp"
#include "app/ui/driver_notice.hpp"
#include "app/ui/input_capture.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/repaint_diagnostics.hpp"
#include "app/ui/room_view_state.hpp"
#include "app/ui/toolkit/shell.hpp"
#include "app/ui/transmit_working_copy.hpp"
#include "app/ui/video_presenter.hpp"
#include "app/ui/viewer_action.hpp"
#include "app/update/worker.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"
#include "core/worker.hpp"
#include "platform/tray.hpp"

namespace tavimo::ui::room {
class StatsExport;
}
namespace tavimo::renderer {
struct GpuContext;
}
namespace tavimo::audio_mixer {
struct AudioAppList;
}

namespace tavimo::app {

// The session as the UI sees it: two channels tried without waiting and the shared status.
class SessionPort {
public:
  virtual ~SessionPort() = default;
  virtual std::expected<void, core::Rejected<session::SessionCommand>> try_send(session::SessionCommand command) = 0;
  virtual std::expected<void, core::Rejected<session::RemoteInputBatch>> try_send_input(
      session::RemoteInputBatch batch) = 0;
  virtual session::SessionStatus status() const = 0;
  // Grows with every published status.
  virtual std::uint64_t status_version() const = 0;
};

// The global hotkeys as the UI uses them (slots 0 clip, 1 panic, 2 monitor).
class HotkeyPort {
public:
  virtual ~HotkeyPort() = default;
  virtual std::expected<void, std::string> set(std::uint8_t slot, std::string_view text) = 0;
  // Delivers waiting presses (between frames).
  virtual void dispatch() {}
};

// What the armed keyboard hook works with; its remote-input sender is the session's, given when it is made.
struct KeyHookArming {
  std::vector<input::HookHotkey> shortcuts;
  std::uint64_t stream = 0;
  std::function<void()> repaint;
};

// The keyboard hook of remote control, made when input capture first needs it.
class KeyHookPort {
public:
  virtual ~KeyHookPort() = default;
  // Arms the hook with `arming`, or disarms it with none.
  virtual void arm(std::optional<KeyHookArming> arming) = 0;
  virtual bool armed() const = 0;
  // The action codes the hook posted since the last call, without waiting.
  virtual std::vector<std::uint8_t> drain_actions() = 0;
  // The keys that reached the window this frame; true ("too many") past 200 within one second. May
  // reinstall the hook.
  virtual bool watchdog(std::uint64_t window_keys) = 0;
};

// Keeps the window out of screen captures while on.
class CaptureExclusion {
public:
  virtual ~CaptureExclusion() = default;
  virtual std::expected<void, std::string> set(bool on) = 0;
};

// Which applications the mixer can offer, and whether a mixer runs at all.
struct MixerAvailability {
  bool available = false;
  std::string reason;  // empty when available
};

enum class NoticeKind : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

struct Notice {
  std::string text;
  core::Instant created{};
  NoticeKind kind = NoticeKind::Info;
};

inline constexpr std::size_t kMaxNotices = 4;
inline constexpr core::Duration kNoticeLife = std::chrono::seconds(5);

// The values start-up gives the creator.
// The audio mixer window's host: moved out of the App for its step of the frame and back.
struct MixerHost {
  bool open = false;
  MixerAppOrder order;
  std::optional<MixerAvailability> availability;  // while the window is open
  std::optional<std::string> meters_error;         // the preview mixer could not start
  std::optional<settings::MixerConfig> pending;     // a change not yet applied by the session
  std::uint64_t pending_version = 0;
  std::uint64_t version_sent = 0;
  std::optional<core::Instant> last_send;
  // The session's counters as last remembered: the version it applied and its change counter.
  std::uint64_t applied_version = 0;
  std::uint64_t change_counter = 0;
  // The window's filter field and the applications' icon textures by key (kept for the App's life).
  std::string filter;
  std::map<std::string, ui::TextureId> icons;
};

// The window geometry before fullscreen.
struct SavedWindow {
  std::optional<ui::Rect> outer;  // points
  std::optional<bool> maximized;
};

// An OBS hand-off waiting for the WHIP token the session was asked for.
struct PendingObsExport {
  capture::ObsExportProfile profile;
  std::optional<std::string> token;  // the token the status held when it was asked for
};

// A secret put on the clipboard, emptied from it at `clear_at` while the clipboard still holds it.
struct CopiedSecret {
  std::string text;
  core::Instant clear_at{};
};
// Empties the clipboard once the copy is due (only when it still holds the secret) and forgets the copy.
void clear_copied_secret(std::optional<CopiedSecret>& copy, ui::UiContext& ctx, core::Instant now);

struct AppStart {
  std::shared_ptr<LinkInbox> inbox;
  bool relaunched = false;
  bool vsync = false;
};

// How App::create starts and probes everything it talks to; tests give fakes.
struct AppWorkers {
  const core::Clock* clock = &core::system_clock();
  // Step 1, with the painter's share (none without a renderer).
  std::function<void(const renderer::GpuContext*)> select_gpu_frames;
  // Step 5: the flag from the preference (the environment is read beside it).
  std::function<void(bool)> set_latency_trace;
  // Steps 6 and 7.
  std::function<std::optional<capture::EncoderChoice>(settings::VideoCodec)> encoder_probe;
  std::function<bool(std::string_view factory)> accepts_p010;
  std::function<bool()> audio_publish_available;
  // Step 8.
  std::function<void(ui::UiContext&)> install_fonts;
  // Step 9: the session with the two repaint callbacks, and the update worker with its repaint.
  std::function<std::unique_ptr<SessionPort>(std::function<void()> repaint_now, std::function<void()> repaint_soon)>
      start_session;
  std::function<update::UpdateWorkerHandle(std::function<void()> repaint)> start_update;
  // Step 10: the painter's GPU context (none without a renderer).
  std::function<const renderer::GpuContext*(const ui::CreationContext&)> gpu_context;
  // Step 11.
  std::function<std::optional<std::uint32_t>()> max_refresh_hz;
  std::function<std::vector<capture::MonitorInfo>()> monitors;
  // Step 12.
  std::function<core::Sender<PresenceCommand>()> start_presence;
  // Step 14.
  std::function<std::expected<std::unique_ptr<platform::TrayIcon>, std::string>(const platform::TraySpec&)>
      create_tray;
  // Step 16.
  std::function<void()> init_notifications;
  // Step 17: the manager over the session's command channel, or its error text.
  std::function<std::expected<std::unique_ptr<HotkeyPort>, std::string>(SessionPort&)> make_hotkeys;
  // Step 18.
  std::function<std::filesystem::path()> default_clip_dir;
  // Step 19: the executable (none when unknown), whether the scheme points at it, and registering it.
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<bool(const std::filesystem::path&)> scheme_registered;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> register_scheme;
  // The surround worker the exit hook stops (none: never started).
  std::function<std::unique_ptr<settings::SurroundWorker>()> start_surround;
  std::function<std::unique_ptr<CaptureExclusion>()> make_capture_exclusion;
  std::function<MixerAvailability()> mixer_availability;
  // The settings folder of the exit hook's atomic save (none: nothing written).
  std::optional<std::filesystem::path> settings_folder;
  settings::FileSystem* file_system = nullptr;  // null: the real one
  settings::Sleeper* sleeper = nullptr;         // null: the real one
  // Ends the process after a quit from the tray or a started installer: exit 0 with the log flushed.
  std::function<void(int code)> end_process;
  // OBS hand-off, opening a folder, and the monitor rows of fullscreen.
  std::function<std::expected<void, capture::ObsHandoffError>(const capture::WhipAccess&,
                                                              const capture::ObsExportProfile&)>
      hand_off_to_obs;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
  std::function<std::vector<capture::MonitorRow>()> monitor_rows;
  // The audio applications the mixer window can offer (empty: none discovered yet).
  std::function<std::vector<DiscoveredApp>()> discover_audio_apps;
  // The discovery's full snapshot for the mixer window (process ids, names, levels; empty: none).
  std::function<audio_mixer::AudioAppList()> audio_app_list;
  // Why surround cannot run yet, for the mixer window (none: nothing to say).
  std::function<std::optional<std::string>()> surround_notice;
  // The panels of the room and transmit screens.
  PanelTable panels;
  // The keyboard hook, made on the first frame a capture needs it (empty or an error: no hook).
  std::function<std::expected<std::unique_ptr<KeyHookPort>, std::string>()> make_key_hook;
  // The notice of a finished surround-device installation (empty: its outcomes wait in their cell).
  std::function<std::optional<DriverNotice>(const DriverSetupStatus&)> surround_install_message;
};

class App final : public ui::Application {
public:
  // App::new: the steps of start-up in their order; never fails.
  static std::unique_ptr<App> create(ui::CreationContext& creation, AppStart start, AppWorkers workers);
  ~App() override;

  // --- the framework's interface
  void raw_input_hook(ui::UiContext& ctx, ui::RawInput& input) override;
  void update(ui::UiContext& ctx) override;
  const settings::Settings& settings() const override { return user_settings; }
  settings::ExitHook& exit_hook() override;
  std::array<float, 4> clear_color() const override { return {8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f}; }
  bool persist_ui_memory() const override { return true; }
  static constexpr core::Duration auto_save_interval() { return std::chrono::seconds(30); }
  // Writes the settings file, stops the surround worker, leaves the room (once).
  void on_exit();

  // --- commands and workers
  // Never waits: a full or closed queue drops the command with a WARN.
  void send_command(session::SessionCommand command);
  // The join command from the settings and the transient invite token.
  void join_room();
  void request_update_check();
  // The clip folder (trimmed, or the default one when blank) and length to the session.
  void apply_clip_settings();
  // The settings' clip folder trimmed of white space, or the default one when that leaves nothing.
  std::filesystem::path clip_folder() const;
  // Where clips go when the settings name no folder.
  std::filesystem::path default_clip_folder() const;

  // --- input capture for a controlled host
  void begin_input_capture(ui::UiContext& ctx, std::uint64_t stream, std::array<float, 4> video_rect,
                           std::array<float, 4> source_uv, bool auto_relative);
  // Ends it without releasing anything on the host.
  void end_input_capture(ui::UiContext& ctx);
  // Releases everything on the host, sends it, then ends the capture.
  void release_input_capture(ui::UiContext& ctx);
  void pause_input_capture(ui::UiContext& ctx);
  void resume_input_capture(ui::UiContext& ctx);
  // The events behind any carried-over ones, without waiting; Closed: the session is gone.
  InputSendOutcome send_input_batch(std::uint64_t stream, std::vector<RemoteInputEvent> events);
  // Retries the input carried over for streams other than the captured one (releases left by an ended
  // capture, say).
  void flush_carried_input();
  // --- watch actions
  void run_viewer_action(ui::UiContext& ctx, const ViewerAction& action);
  void toggle_room_audio(const session::SessionStatus& status);
  void push_notice(std::string text, NoticeKind kind);

  // --- window operations
  void enter_fullscreen(ui::UiContext& ctx, std::uint64_t stream, bool automatic);
  // With a context the commands go at once, else into queued_viewport_commands.
  void leave_fullscreen(ui::UiContext* ctx);
  void hide_to_tray(ui::UiContext& ctx);
  // Leaves the tray, un-minimises and focuses (retried for 3 frames).
  void show_window(ui::UiContext& ctx);
  // A parsed link into the settings and the join (leaving the room first when in one).
  void apply_invite_link(InviteLink link);
  // Steps 18 to 32 of the frame (streams, drawing and input), after the tray and link steps.
  void update_streams_and_screens(ui::UiContext& ctx);
  // Whether hiding to the tray can happen: only while a tray exists to bring the window back.
  bool has_tray() const { return tray != nullptr; }
  // --- video and the host cursor
  // The stream's newest frame as a texture to paint; none without a renderer or a frame.
  std::optional<ui::TextureId> present_stream_frame(std::uint64_t key, const decode::FrameSlot& slot,
                                                    decode::ReceiverLatencyTrace* trace,
                                                    const decode::VideoColorInputs& inputs);
  void release_stream_texture(std::uint64_t key);
  // Frees the textures of streams no longer watched; the local previews' keep theirs.
  void free_unwatched_stream_textures();
  std::optional<ui::TextureId> load_cursor_texture(ui::UiContext& ctx, std::uint64_t stream,
                                                   const protocol::ControlMessage::CursorShape& shape);

  // --- 1. start-up hand-over
  std::shared_ptr<LinkInbox> link_inbox;
  bool relaunched = false;
  bool vsync = false;
  // --- 2. preferences
  settings::Settings user_settings;
  settings::ThemeMode applied_theme = settings::ThemeMode::Dark;
  // --- 3. workers and channels
  std::unique_ptr<SessionPort> session;
  core::Sender<update::UpdateCommand> update_commands;
  std::shared_ptr<core::LatestCell<update::UpdateStatus>> update_status;
  core::Sender<PresenceCommand> presence;
  std::unique_ptr<HotkeyPort> hotkeys;
  std::array<std::string, 3> applied_hotkeys;
  std::unique_ptr<KeyHookPort> key_hook;
  std::unique_ptr<platform::TrayIcon> tray;
  std::optional<core::Receiver<TrayCommand>> tray_events;
  // The handlers the tray's menu and icon events go through (set while a tray exists).
  std::optional<TrayMenuHandler> tray_menu_handler;
  std::optional<TrayIconHandler> tray_icon_handler;
  std::unique_ptr<CaptureExclusion> capture_exclusion;
  bool capture_excluded = false;
  std::unique_ptr<settings::SurroundWorker> surround;
  SharedDriverStatus pad_driver_setup;
  SharedDriverStatus surround_driver_setup;
  MixerAvailability mixer;
  MixerHost mixer_host;
  // --- 4. rendering
  const renderer::GpuContext* gpu = nullptr;  // the painter's; it outlives the application
  bool hdr_surface = false;
  bool last_window_hdr = false;
  std::optional<float> applied_sdr_white_scale;
  std::vector<capture::MonitorInfo> monitor_cache;
  std::optional<core::Instant> monitors_refreshed_at;
  std::optional<ui::TextureHandle> mark_texture;
  StreamTextures stream_textures;
  std::optional<decode::VideoColorPass> sdr_video_pass;
  CursorTextures cursor_textures;
  // --- 5. frame pacing
  core::Duration ui_cadence = std::chrono::microseconds(16'667);
  std::optional<std::uint32_t> refresh_hz;
  RepaintDiagnostics repaint_diagnostics;
  // --- 6. window state
  bool in_tray = false;
  bool quitting = false;
  bool first_frame_pending = true;
  std::optional<core::Instant> window_shown_at;
  bool last_minimized = false;
  std::uint32_t focus_retries = 0;
  std::uint64_t frame_counter = 0;
  std::vector<ui::ViewportCommand> queued_viewport_commands;
  bool update_quit_started = false;
  bool prefs_open = false;
  std::string prefs_search;
  std::uint8_t prefs_section = 0;
  std::optional<std::uint32_t> prefs_focused_item;
  std::uint8_t hotkey_edit_slot = 255;
  std::array<std::string, 3> hotkey_edit_texts;
  std::array<std::optional<std::string>, 3> hotkey_errors;
  bool stats_sheet_open = false;
  bool stats_sheet_was_open = false;
  bool stats_sheet_narrow = false;  // the statistics window's form this frame: a bottom sheet
  // The statistics sheet's save worker, joined when it goes.
  std::shared_ptr<ui::room::StatsExport> stats_export;
  bool host_panel_open = false;
  std::unordered_set<std::uint64_t> seen_control_requests;
  // --- 7. notices (drawn as the window's toasts)
  std::vector<Notice> notices;
  // --- 8. session view
  // The frame's status snapshot, taken once at step 8.
  session::SessionStatus status;
  RoomViewState room_view;
  // A link to another server, waiting for the user's "Entrar".
  std::optional<InviteLink> pending_link;
  std::uint64_t session_lines_seen = 0;
  std::uint64_t last_replacement_seq = 0;
  std::optional<core::Instant> transmit_started_at;
  std::optional<std::int64_t> in_room_since_unix;
  // The last activity sent (none inside: the off activity); none: nothing sent yet.
  std::optional<std::optional<PresenceState>> last_presence;
  std::optional<std::uint64_t> selected_stream;
  std::optional<InputCapture> input_capture;
  // Refused input by stream, sent ahead of that stream's next batch (or on a later frame).
  std::map<std::uint64_t, InputCarryOver> input_carry;
  std::map<std::uint64_t, std::uint8_t> mouse_modes;  // 0 automatic, 1 relative, 2 absolute; missing: 0
  double control_pill_last_interaction = -std::numeric_limits<double>::infinity();  // UI time
  // Whether the control menu was drawn in the last frame, and where.
  bool control_menu_open = false;
  ui::Rect control_menu_rect;
  double last_pointer_activity = -1e9;  // UI time of the last pointer movement or press over a watch view
  // The cached answer whether the controller driver is present, with when it was asked.
  std::optional<std::pair<bool, core::Instant>> pad_driver_probe;
  std::optional<std::uint64_t> remembered_selection;
  std::set<std::uint64_t> controlled_streams;
  std::optional<std::uint64_t> capture_request;
  std::optional<std::uint64_t> auto_capture_request;
  bool fullscreen = false;
  std::optional<SavedWindow> saved_window;
  bool room_muted = false;
  std::map<std::uint64_t, bool> saved_mutes;
  bool join_after_leave = false;
  std::optional<std::string> invite_identity;
  // --- 9. transmit choices
  std::vector<session::CaptureTarget> capture_targets;
  std::optional<session::CaptureTarget> chosen_target;
  std::uint8_t chosen_source_kind = 0;  // 0 monitor, 1 window, 2 camera
  std::optional<core::Receiver<std::vector<session::CameraDevice>>> camera_scan;
  // The local camera preview while the transmit dialog shows it; dropping it stops the pipeline.
  std::shared_ptr<CameraPreviewRecord> camera_preview;
  std::optional<PendingObsExport> pending_obs_export;
  bool whip_token_shown = false;                    // the WHIP token row shows the token in clear
  std::optional<CopiedSecret> copied_whip_token;  // the WHIP token copied to the clipboard
  std::vector<capture::EncoderChoice> encoders;
  std::set<std::string, std::less<>> p010_encoders;
  bool audio_capture_available = false;
  bool transmit_dialog_open = false;
  std::optional<TransmitDialog> transmit_dialog;  // the dialog's working copy while it is open
  std::optional<CameraKey> camera_preview_key;     // what camera_preview shows
  std::optional<FailedCameraPreview> failed_camera_preview;
  std::uint64_t transmit_request_counter = 0;
  std::optional<std::uint64_t> waiting_transmit_request;
  std::uint64_t last_obs_link_serial = 0;
  bool local_preview_hidden = false;
  // --- 10. self-update
  std::optional<core::Instant> last_update_check;
  std::optional<update::UpdateStatus> last_update_status;

  // What the application was made with.
  AppWorkers workers;
  PanelTable& panels() { return workers.panels; }
  const core::Clock& clock() const { return *workers.clock; }
  // The UI context's repaint signal (shared with the workers).
  std::shared_ptr<ui::RepaintSignal> repaint;
  // The last "camera-scan" thread; declared last, so the App's end waits for a listing still running.
  core::WorkerThread camera_scan_thread;

private:
  App() = default;
  void draw_link_confirmation(ui::UiContext& ctx);
  // Every stream's texture goes (re-made on the next presented frame).
  void release_all_stream_textures();
  std::unique_ptr<settings::ExitHook> exit_hook_;
  struct ExitAdapters;
  std::unique_ptr<ExitAdapters> exit_adapters_;
};

// The update worker's callback: replaces the cell's value and asks for an immediate repaint.
update::Publish publish_update_status(std::shared_ptr<core::LatestCell<update::UpdateStatus>> cell,
                                      std::shared_ptr<ui::RepaintSignal> repaint);

// The UI cadence for the highest monitor refresh rate: 1/rate for 24..1000 Hz, else 1/60 s.
core::Duration ui_cadence_for(std::optional<std::uint32_t> hz);

// The join command of App::join_room from these texts.
session::command::Join join_command(const settings::Settings& settings);

}  // namespace tavimo::app
