#pragma once
// The window shell: owns the window, the UI context and the application, and runs frames:
// raw input → the application's hook → ImGui → update → the painter; the periodic save each frame, and
// at the end the final save and the exit hook. Between frames it waits for events or the earliest
// repaint deadline.
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "app/settings/exit_hook.hpp"
#include "app/settings/storage.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/painter.hpp"
#include "app/ui/toolkit/window.hpp"

namespace tavimo::ui {

// The application interface the shell drives.
class Application {
public:
  virtual ~Application() = default;
  // The frame's raw input before the toolkit sees it; the hook may remove or replace events.
  virtual void raw_input_hook(UiContext&, RawInput&) {}
  virtual void update(UiContext& ctx) = 0;
  // What the periodic and the final save store under "settings".
  virtual const settings::Settings& settings() const = 0;
  // Runs once when the window closes, after the final save.
  virtual settings::ExitHook& exit_hook() = 0;
  virtual std::array<float, 4> clear_color() const { return {0, 0, 0, 1}; }
  // Whether persisted UI memory is saved under "ui_memory".
  virtual bool persist_ui_memory() const { return true; }
};

// What the creator gets, once.
struct CreationContext {
  UiContext& ui;
  settings::FrameworkStorage* storage = nullptr;  // none: nothing is stored
  const GpuState* gpu = nullptr;                  // none: no GL context
};

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;
// Makes the painter once the window's context is current; empty or returning null: the clear painter.
using PainterFactory = std::function<std::unique_ptr<FramePainter>(const GpuState*)>;

class WindowShell {
public:
  WindowShell(std::unique_ptr<NativeWindow> window, const core::Clock& clock, settings::FrameworkStorage* storage,
              const AppCreator& creator, const PainterFactory& painter = {});
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // One frame with the events that are waiting; false once the window has closed.
  bool run_frame();
  // Frames until the window closes.
  void run();
  // The final save and the exit hook (once), e.g. when the process ends another way.
  void close();
  bool closed() const { return closed_; }

  UiContext& ui() { return *ui_; }
  NativeWindow& window() { return *window_; }
  Application& application() { return *app_; }
  // The last frame's viewport commands, as sent to the window.
  const std::vector<ViewportCommand>& last_commands() const { return last_commands_; }

private:
  void store_ui_memory();

  const core::Clock* clock_;
  std::unique_ptr<NativeWindow> window_;
  settings::FrameworkStorage* storage_;
  std::unique_ptr<UiContext> ui_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<FramePainter> painter_;
  settings::AutoSave auto_save_;
  std::vector<ViewportCommand> last_commands_;
  bool closed_ = false;
};

// Opens the GLFW window and the storage in the program's settings folder, and runs until the window
// closes. 0, or 1 when the window could not be opened (logged).
int run_window(const WindowOptions& options, const AppCreator& creator, const PainterFactory& painter = {});

}  // namespace tavimo::ui
