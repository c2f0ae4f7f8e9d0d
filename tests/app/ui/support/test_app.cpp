/*
 * Builds an App that runs on fakes. Callbacks made from the test's options answer the App's
 * requests, and many also write what they were asked into fields of the TestApp, where a test
 * reads it back. The constructor seeds the settings storage first, then make_app adds the session
 * and update workers to the fake ones and hands the set to App::create. After that a test drives
 * the App frame by frame through the headless runner. The callbacks hold references to the
 * TestApp, so it has to outlive the App.
 */
#include "tests/app/ui/support/test_app.hpp"

#include <algorithm>

#include "app/settings/storage.hpp"
#include "app/theme/fonts.hpp"

namespace tavimo::test {

// A refused text is not recorded. Accepted ones are appended, so setting a slot twice leaves two
// entries in `bound`, the later one last.
std::expected<void, std::string> FakeHotkeys::set(std::uint8_t slot, std::string_view text) {
  if (std::find(refused_.begin(), refused_.end(), text) != refused_.end())
    return std::unexpected("recusado: " + std::string(text));
  bound.emplace_back(slot, std::string(text));
  return {};
}

// Option values are copied into the callbacks, while `t` is held by reference for recording.
// start_session and start_update stay unset here; make_app fills them in.
app::AppWorkers fake_workers(TestApp& t) {
  const TestAppOptions& o = t.options();
  app::AppWorkers w;
  w.clock = &t.clock();
  w.set_latency_trace = [&t](bool on) { t.latency_trace_set.push_back(on); };
  w.encoder_probe = [codecs = o.encoders](settings::VideoCodec codec) -> std::optional<capture::EncoderChoice> {
    if (std::find(codecs.begin(), codecs.end(), codec) == codecs.end()) return std::nullopt;
    static constexpr std::string_view kNames[] = {"fake-h264", "fake-h265", "fake-vp9", "fake-av1", "fake-vp8"};
    // The name is picked by the enumerator's numeric value, so the table's order matters. The
    // modulo keeps the index inside the five names: a value of 6 would give "fake-h265".
    return capture::EncoderChoice{codec, kNames[static_cast<std::size_t>(codec) % 5], false};
  };
  w.accepts_p010 = [p010 = o.p010](std::string_view factory) {
    return std::find(p010.begin(), p010.end(), factory) != p010.end();
  };
  w.audio_publish_available = [on = o.audio_elements] { return on; };
  w.max_refresh_hz = [hz = o.refresh_hz] { return hz; };
  w.monitors = [monitors = o.monitors] { return monitors; };
  w.create_tray = [&t, on = o.tray](const platform::TraySpec& spec)
      -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
    // Recorded before the refusal, so a test sees the attempt even when the tray is turned off.
    t.tray_tooltips.push_back(spec.tooltip);
    if (!on) return std::unexpected(std::string(platform::kNoTray));
    return std::make_unique<FakeTray>();
  };
  w.make_hotkeys = [&t, on = o.hotkey_manager, error = o.hotkey_manager_error,
                    refused = o.refused_hotkeys](app::SessionPort&)
      -> std::expected<std::unique_ptr<app::HotkeyPort>, std::string> {
    if (!on) return std::unexpected(error);
    auto made = std::make_unique<FakeHotkeys>(refused);
    // The caller owns the hotkeys; `t.hotkeys` is a plain pointer that dangles once they are
    // destroyed. A refused manager leaves it unchanged.
    t.hotkeys = made.get();
    return made;
  };
  w.default_clip_dir = [] { return std::filesystem::path("/home/teste/Vídeos/tavimo"); };
  w.executable = [exe = o.executable] { return exe; };
  w.scheme_registered = [on = o.scheme_registered](const std::filesystem::path&) { return on; };
  w.register_scheme = [&t, error = o.scheme_error](const std::filesystem::path& exe) -> std::expected<void, std::string> {
    t.registered_schemes.push_back(exe);
    if (error) return std::unexpected(*error);
    return {};
  };
  w.start_surround = [&t]() -> std::unique_ptr<settings::SurroundWorker> {
    // The counter lives in the TestApp, so it can still be read after the worker is gone.
    return std::make_unique<FakeSurround>(t.surround_stops);
  };
  w.make_capture_exclusion = [&t]() -> std::unique_ptr<app::CaptureExclusion> {
    auto made = std::make_unique<FakeCaptureExclusion>();
    t.capture_exclusion = made.get();
    return made;
  };
  w.mixer_availability = [] { return app::MixerAvailability{false, "placeholder: mixer_availability"}; };
  w.settings_folder = t.dir.path();
  w.sleeper = &t.sleeper;
  // Returns to the caller instead of ending the process, so code after the call still runs in a
  // test.
  w.end_process = [&t](int code) {
    t.ended_with = code;
    ++t.end_calls;
  };
  w.start_presence = [&t] {
    auto [sender, receiver] = core::make_channel<app::PresenceCommand>(64);
    // Each start replaces the receiver, so the fixture listens to the latest presence channel.
    t.presence = std::move(receiver);
    return sender;
  };
  w.hand_off_to_obs = [&t, error = o.obs_error](const capture::WhipAccess&, const capture::ObsExportProfile& profile)
      -> std::expected<void, capture::ObsHandoffError> {
    t.obs_handoffs.push_back(profile);
    if (error) return std::unexpected(*error);
    return {};
  };
  w.open_folder = [&t](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    t.opened_folders.push_back(folder);
    return {};
  };
  w.monitor_rows = [rows = o.monitor_rows] { return rows; };
  if (o.fonts) w.install_fonts = [](ui::UiContext& ctx) { theme::install_fonts(ctx); };
  if (o.panels) o.panels(w.panels);
  if (o.gpu) w.gpu_context = [gpu = o.gpu](const ui::CreationContext&) { return gpu; };
  return w;
}

// runner_ is built from clock_ and options_.runner, so both must stay declared before it. Storage
// is filled before the App is made, so the App can find the settings at startup. `stored` wins
// when `stored_text` is set too.
TestApp::TestApp(TestAppOptions options)
    : options_(std::move(options)),
      log_(std::make_unique<core::log::Capture>()),
      runner_(clock_, options_.runner) {
  storage_ = settings::FrameworkStorage::open(dir.path());
  if (options_.stored) {
    auto text = settings::write_settings_text(*options_.stored);
    if (text) storage_->set(settings::kSettingsKey, *text);
  } else if (options_.stored_text) {
    storage_->set(settings::kSettingsKey, *options_.stored_text);
  }
  if (options_.create) {
    ui::CreationContext creation{runner_.ui(), &*storage_, nullptr};
    app_ = make_app(creation);
  }
}

// Ownership of the App goes to the caller and app_ is not touched. When a later App starts its own
// session and update worker, session() and update_commands() switch to those.
std::unique_ptr<app::App> TestApp::make_app(ui::CreationContext& creation) {
  app::AppWorkers w = fake_workers(*this);
  if (creation.storage == nullptr) creation.storage = &*storage_;
  w.start_session = [this](std::function<void()>, std::function<void()>) -> std::unique_ptr<app::SessionPort> {
    auto made = std::make_unique<FakeSession>();
    session_ = made.get();
    return made;
  };
  w.start_update = [this](std::function<void()>) {
    update::UpdateWorkerHandle handle;
    auto [sender, receiver] = core::make_channel<update::UpdateCommand>(4);
    handle.commands = std::move(sender);
    update_receiver_ = std::move(receiver);
    handle.status = std::make_shared<core::LatestCell<update::UpdateStatus>>(update::status::Idle{});
    return handle;
  };
  return app::App::create(creation, app::AppStart{std::make_shared<app::LinkInbox>(), options_.relaunched, false}, std::move(w));
}

// The App goes first, while the clock, storage, sleeper and recording fields its workers point to
// still exist.
TestApp::~TestApp() { app_.reset(); }

// Needs the App made by the constructor: with `create` off, app_ is null and neither frame()
// overload may be called.
const ui::FrameResult& TestApp::frame() {
  return runner_.frame([this](ui::UiContext& ctx) { app_->update(ctx); });
}

const ui::FrameResult& TestApp::frame(const std::function<void(app::App&, ui::UiContext&)>& draw) {
  return runner_.frame([this, &draw](ui::UiContext& ctx) { draw(*app_, ctx); });
}

void TestApp::publish_update(update::UpdateStatus status) {
  app::publish_update_status(app_->update_status, app_->repaint)(std::move(status));
}

}  // namespace tavimo::test
