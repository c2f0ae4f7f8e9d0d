#pragma once
// The application object for tests: a manual clock, a headless frame runner, a fake session, a fake
// update cell and tray, seam fakes, captured log lines, and App::create run over them. Options say what
// the fakes report before the App is made.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/app.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "core/log.hpp"
#include "tests/app/ui/support/fake_session.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::test {

// Hotkeys that accept every text but the ones listed as refused (their error is "recusado: <text>").
class FakeHotkeys final : public app::HotkeyPort {
public:
  explicit FakeHotkeys(std::vector<std::string> refused = {}) : refused_(std::move(refused)) {}
  std::expected<void, std::string> set(std::uint8_t slot, std::string_view text) override;
  void dispatch() override { ++dispatches; }
  std::vector<std::pair<std::uint8_t, std::string>> bound;
  int dispatches = 0;

private:
  std::vector<std::string> refused_;
};

class FakeTray final : public platform::TrayIcon {};

class FakeSurround final : public settings::SurroundWorker {
public:
  explicit FakeSurround(int& stops) : stops_(&stops) {}
  void stop(std::chrono::milliseconds) override { ++*stops_; }

private:
  int* stops_;
};

class FakeCaptureExclusion final : public app::CaptureExclusion {
public:
  std::expected<void, std::string> set(bool on) override {
    calls.push_back(on);
    return {};
  }
  std::vector<bool> calls;
};

class NoWaitSleeper final : public settings::Sleeper {
public:
  void sleep(core::Duration d) override { slept.push_back(d); }
  std::vector<core::Duration> slept;
};

struct TestAppOptions {
  // Stored under "settings" before the App is made (none: nothing stored).
  std::optional<settings::Settings> stored;
  std::optional<std::string> stored_text;  // a raw "settings" value instead
  std::optional<std::uint32_t> refresh_hz = 60;
  std::vector<capture::MonitorInfo> monitors;
  // The codecs with an installed encoder (factory "fake-<codec>"), and the factories taking P010.
  std::vector<settings::VideoCodec> encoders{settings::VideoCodec::H264};
  std::vector<std::string> p010;
  bool audio_elements = true;
  // Tray: none refuses with this text.
  bool tray = true;
  // Hotkeys: none refuses the manager with `hotkey_manager_error`.
  bool hotkey_manager = true;
  std::string hotkey_manager_error = "sem atalhos";
  std::vector<std::string> refused_hotkeys;
  // URL scheme.
  std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/tavimo/tavimo-app");
  bool scheme_registered = false;
  std::optional<std::string> scheme_error;
  ui::HeadlessRunner::Options runner;
  bool relaunched = false;
  // Fullscreen's monitor rows.
  std::vector<capture::MonitorRow> monitor_rows;
  // The OBS hand-off's answer (none: success).
  std::optional<capture::ObsHandoffError> obs_error;
  // Whether the constructor makes the App on its headless runner (the gallery makes its own).
  bool create = true;
  // The built-in fonts installed (slow to bake; the gallery's pages need them).
  bool fonts = false;
  // Replaces the placeholders before App::create.
  std::function<void(app::PanelTable&)> panels;
  // The painter's GPU context App::create takes (none: no renderer).
  const renderer::GpuContext* gpu = nullptr;
};

class TestApp {
public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  app::App& app() { return *app_; }
  app::App* operator->() { return app_.get(); }
  FakeSession& session() { return *session_; }
  core::ManualClock& clock() { return clock_; }
  ui::HeadlessRunner& runner() { return runner_; }
  ui::UiContext& ui() { return runner_.ui(); }
  const core::log::Capture& log() const { return *log_; }
  const TestAppOptions& options() const { return options_; }

  // An App over this fixture's fakes on `creation` (the constructor's, or a real window's).
  std::unique_ptr<app::App> make_app(ui::CreationContext& creation);
  // One frame of App::update, or of `draw` over the App.
  const ui::FrameResult& frame();
  const ui::FrameResult& frame(const std::function<void(app::App&, ui::UiContext&)>& draw);
  // Sets the status the next frames read.
  void set_status(session::SessionStatus status) { session_->set_status(std::move(status)); }
  // The update worker's side.
  void publish_update(update::UpdateStatus status);
  core::Receiver<update::UpdateCommand>& update_commands() { return update_receiver_; }

  // Seam fakes and what they saw.
  FakeHotkeys* hotkeys = nullptr;
  FakeCaptureExclusion* capture_exclusion = nullptr;
  int surround_stops = 0;
  int ended_with = -1;  // the end_process code, -1 while running
  int end_calls = 0;
  std::vector<std::filesystem::path> registered_schemes;
  std::vector<bool> latency_trace_set;
  std::vector<std::string> tray_tooltips;
  // What the presence thread received, the OBS hand-offs made and the folders opened.
  core::Receiver<app::PresenceCommand> presence;
  std::vector<capture::ObsExportProfile> obs_handoffs;
  std::vector<std::filesystem::path> opened_folders;
  NoWaitSleeper sleeper;
  TempDir dir;

private:
  TestAppOptions options_;
  core::ManualClock clock_;
  std::unique_ptr<core::log::Capture> log_;
  ui::HeadlessRunner runner_;
  std::optional<settings::FrameworkStorage> storage_;
  FakeSession* session_ = nullptr;
  core::Receiver<update::UpdateCommand> update_receiver_;
  std::unique_ptr<app::App> app_;
};

// The workers of a TestApp without an App (for tests that call App::create themselves).
app::AppWorkers fake_workers(TestApp& owner);

}  // namespace tavimo::test
