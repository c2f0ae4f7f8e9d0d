/*
 * Opens the window, sets up painter, storage and workers, runs the shell until it ends and returns
 * the process status. With the screenshot switch on, ScreenshotApp wraps the real application and
 * forwards every call to it. Control then goes round over several frames: update asks on_frame for
 * the next step and requests the capture, the painter's result comes back as an input event,
 * raw_input_hook writes the PNG, and update sends the close. A failure on that path sets the
 * shared exit code to 1.
 */
#include "app/ui/window_run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/renderer/painter.hpp"
#include "app/settings/file_system.hpp"
#include "app/settings/storage.hpp"
#include "app/ui/app.hpp"
#include "app/ui/app_workers.hpp"
#include "app/ui/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "media/png_writer.hpp"

namespace tavimo::app {

namespace {

// The message hook of the window thread (own injected input) belongs to the remote-control subsystem; on
// X11 the injected events carry no tag to count, so there is nothing to install yet.
void install_event_loop_hook() {}

// The application with the screenshot switch around it.
class ScreenshotApp final : public ui::Application {
public:
  // The painter is borrowed and may be null. The exit code belongs to run_app_window, where it is
  // declared before the shell and so outlives this object.
  ScreenshotApp(std::unique_ptr<App> app, ScreenshotSwitch shot, renderer::Painter* painter, int& exit_code)
      : app_(std::move(app)), shot_(std::move(shot)), painter_(painter), exit_code_(&exit_code) {}

  void raw_input_hook(ui::UiContext& ctx, ui::RawInput& input) override {
    // Finished captures are appended to this frame's events first, so the loop below finds them in
    // the same pass.
    if (painter_) painter_->drain_screenshots(input.events);
    for (auto& e : input.events) {
      // The first screenshot is the one written; later ones pass through to the application
      // untouched.
      if (auto* s = std::get_if<ui::ScreenshotEvent>(&e); s && !written_) {
        written_ = true;
        auto r = media::write_png(shot_.path(), s->width, s->height, s->rgba);
        if (r) {
          core::log::info(ui_texts::kScreenshotWritten, {{"path", shot_.path().string()}});
        } else {
          core::log::error(ui_texts::kScreenshotFailed, {{"err", r.error()}});
          *exit_code_ = 1;
        }
        // The run ends whether or not the file was written; only the exit code differs.
        close_ = true;
      }
    }
    app_->raw_input_hook(ctx, input);
  }
  void update(ui::UiContext& ctx) override {
    app_->update(ctx);
    // The switch counts frames, and an idle window would draw none, so each frame schedules the
    // next.
    ctx.request_repaint_after(ScreenshotSwitch::kRepaint, "test screenshot");
    // Before a session exists this counts as not being in the room.
    bool in_room = app_->session && app_->session->status().phase == session::SessionPhase::InRoom;
    switch (shot_.on_frame(ctx.frame_time(), in_room)) {
      case ScreenshotSwitch::Step::Wait:
        break;
      case ScreenshotSwitch::Step::Capture:
        // With no painter no screenshot event would ever arrive, so the run has to end here
        // instead of waiting for one.
        if (painter_) {
          painter_->request_screenshot();
        } else {
          core::log::error(ui_texts::kScreenshotFailed, {{"err", "sem renderizador"}});
          *exit_code_ = 1;
          close_ = true;
        }
        break;
      case ScreenshotSwitch::Step::GiveUp:
        core::log::error(ui_texts::kScreenshotTimeout);
        *exit_code_ = 1;
        close_ = true;
        break;
    }
    // The flag stays set, so the close is sent again on each further frame until the window goes.
    if (close_) ctx.send_viewport_command(ui::viewport::Close{});
  }
  const settings::Settings& settings() const override { return app_->settings(); }
  settings::ExitHook& exit_hook() override { return app_->exit_hook(); }
  std::array<float, 4> clear_color() const override { return app_->clear_color(); }
  bool persist_ui_memory() const override { return app_->persist_ui_memory(); }

private:
  std::unique_ptr<App> app_;
  ScreenshotSwitch shot_;
  renderer::Painter* painter_;
  int* exit_code_;
  bool written_ = false;
  bool close_ = false;
};

int run_app_window(WindowRequest request, const PanelTable& panels) {
  install_event_loop_hook();
  ui::WindowOptions options;
  options.title = "tavimo-app";
  options.x11_class = "tavimo-app";
  options.inner_size = {1280, 720};
  options.min_inner_size = ui::Vec2{640, 480};
  if (request.icon) options.icon = ui::ImageRgba{request.icon->width, request.icon->height, request.icon->rgba};
  options.swap_interval = request.vsync ? 1 : 0;
  auto window = ui::open_glfw_window(options);
  if (!window) {
    core::log::error(ui_texts::kWindowFailed, {{"err", window.error()}});
    std::fprintf(stderr, "Error: %s: %s\n", ui_texts::kWindowFailed, window.error().c_str());
    return 1;
  }
  ui::NativeWindow* native = window->get();

  renderer::RendererConfig config;
  config.present_mode = request.vsync ? renderer::PresentMode::AutoVsync : renderer::PresentMode::AutoNoVsync;
  config.frame_latency = 1;
  if (request.hdr_surface) config.preferred_format = renderer::TextureFormat::Rgba16Float;
  auto painter = std::make_unique<renderer::Painter>(config, core::system_clock());
  // A failed surface is not fatal: the painter is dropped, the GPU context stays empty, and the
  // window runs on with null for both.
  if (auto ok = painter->set_surface([native]() -> std::expected<std::unique_ptr<renderer::Surface>, std::string> {
        return renderer::make_window_surface(*native);
      });
      !ok) {
    core::log::error(ui_texts::kPainterFailed, {{"err", ok.error()}});
    painter.reset();
  }
  std::optional<renderer::GpuContext> gpu;
  if (painter) gpu = painter->gpu_context();
  // Taken before the painter is moved into the shell, as the screenshot wrapper and the repaint
  // request below still need to reach it.
  renderer::Painter* painter_ptr = painter.get();

  std::optional<settings::FrameworkStorage> storage;
  // Without a folder or a readable store the shell gets null. The optional is declared before the
  // shell, so the pointer handed over stays valid for the shell's whole life.
  if (auto folder = settings::storage_folder()) storage = settings::FrameworkStorage::open(*folder);
  auto shot = ScreenshotSwitch::from_env();
  int exit_code = 0;

  // Both factories capture locals by reference and move out of them (surround, shot, painter), so
  // each can deliver its object only once.
  ui::WindowShell shell(
      std::move(*window), core::system_clock(), storage ? &*storage : nullptr,
      [&](ui::CreationContext& creation) -> std::unique_ptr<ui::Application> {
        AppStart start{request.inbox, request.relaunched, request.vsync};
        auto workers = production_workers(gpu ? &*gpu : nullptr, std::move(request.surround), panels);
        auto app = App::create(creation, std::move(start), std::move(workers));
        if (!shot) return app;
        return std::make_unique<ScreenshotApp>(std::move(app), std::move(*shot), painter_ptr, exit_code);
      },
      [&](const ui::GpuState*) -> std::unique_ptr<ui::FramePainter> { return std::move(painter); });
  if (painter_ptr) {
    // A weak pointer keeps the painter's callback from holding the signal alive; once the signal
    // is gone a request does nothing.
    std::weak_ptr<ui::RepaintSignal> signal = shell.ui().repaint_signal();
    painter_ptr->set_repaint_request([signal] {
      if (auto s = signal.lock()) s->request_repaint("surface");
    });
  }
  shell.run();
  return exit_code;
}

}  // namespace

std::optional<ScreenshotSwitch> ScreenshotSwitch::from_env() {
  // A variable that is set but empty counts as off.
  const char* path = std::getenv("TAVIMO_TEST_SCREENSHOT");
  if (!path || !*path) return std::nullopt;
  return ScreenshotSwitch(path, core::env_equals("TAVIMO_TEST_SCREENSHOT_IN_ROOM", "1"));
}

ScreenshotSwitch::Step ScreenshotSwitch::on_frame(core::Instant now, bool session_in_room) {
  // After Capture or GiveUp each further call answers Wait, so neither is reported twice.
  if (done_) return Step::Wait;
  // The room limit runs from the first frame, not from construction, so slow startup does not use
  // it up.
  if (!started_) started_ = now;
  if (in_room_ && !reached_) {
    if (!session_in_room) {
      // Exactly 30 s still waits; only a longer time gives up.
      if (now - *started_ > kRoomLimit) {
        done_ = true;
        return Step::GiveUp;
      }
      return Step::Wait;
    }
    // Latched: leaving the room afterwards neither stops nor restarts the frame count.
    reached_ = true;
  }
  // Calls 1 to 9 wait and the tenth captures. When the room is awaited, the frame that first sees
  // it is already call 1.
  if (++frames_ < kFrames) return Step::Wait;
  done_ = true;
  return Step::Capture;
}

WindowRunner window_runner(PanelTable panels) {
  // The closure owns the table, and run_app_window works on a reference to it, so the runner must
  // live as long as the run.
  return [panels = std::move(panels)](WindowRequest request) { return run_app_window(std::move(request), panels); };
}

}  // namespace tavimo::app
