#pragma once
// The native window behind the shell: GLFW on X11 with an OpenGL 3.3 core context through EGL, or a fake
// for tests (without a window manager Xvfb ignores iconify and maximize, so those are tested on the fake).
#include <utility>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/toolkit/raw_input.hpp"
#include "app/ui/toolkit/textures.hpp"
#include "app/ui/toolkit/viewport.hpp"
#include "core/clock.hpp"

namespace tavimo::ui {

struct WindowOptions {
  std::string title = "tavimo-app";
  std::string x11_class = "tavimo-app";  // WM_CLASS, both instance and class
  Vec2 inner_size{1280, 720};            // pixels at creation
  std::optional<Vec2> min_inner_size;
  std::optional<ImageRgba> icon;  // straight RGBA
  int swap_interval = 1;          // 0: no vsync
  bool visible = true;
};

// The GL context the window made (current on the UI thread).
struct GpuState {
  std::string version;   // GL_VERSION
  std::string renderer;  // GL_RENDERER
  int major = 0;
  int minor = 0;
  bool core_profile = false;
};

class NativeWindow {
public:
  virtual ~NativeWindow() = default;

  // Blocks until an event arrives, `timeout` passes (none: no limit) or wake() is called.
  virtual void wait_events(std::optional<core::Duration> timeout) = 0;
  virtual void poll_events() = 0;
  // Whether events are waiting to be taken.
  virtual bool has_events() const = 0;
  // The events since the last call, pointer positions in points for `pixels_per_point`.
  virtual std::vector<RawEvent> take_events(float pixels_per_point) = 0;
  // Any thread.
  virtual void wake() = 0;

  virtual ViewportInfo info(float pixels_per_point) = 0;
  virtual float content_scale() = 0;
  virtual std::array<std::uint32_t, 2> framebuffer_size() = 0;
  // Close and CancelClose are the shell's; the window does every other command.
  virtual void apply(const ViewportCommand& command, float pixels_per_point) = 0;
  virtual void set_close_requested(bool requested) = 0;

  virtual std::string clipboard() = 0;
  virtual void set_clipboard(const std::string& text) = 0;

  virtual const GpuState* gpu() const = 0;
  virtual void make_current() = 0;
  virtual void swap_buffers() = 0;
};

// Opens a GLFW window on the process's X display (DISPLAY). The error names the failing step.
std::expected<std::unique_ptr<NativeWindow>, std::string> open_glfw_window(const WindowOptions& options);

// A window without a display: events are pushed by hand, commands change its recorded state.
class FakeWindow final : public NativeWindow {
public:
  explicit FakeWindow(Vec2 size = {1280, 720}) : size_(size) {}

  void push(RawEvent event) { events_.push_back(std::move(event)); }
  void request_close() { close_requested_ = true; }
  std::vector<ViewportCommand> applied;  // every command given to apply(), in order
  int swaps = 0;

  void wait_events(std::optional<core::Duration>) override {}
  void poll_events() override {}
  bool has_events() const override { return !events_.empty(); }
  std::vector<RawEvent> take_events(float) override { return std::exchange(events_, {}); }
  void wake() override {}
  ViewportInfo info(float pixels_per_point) override;
  float content_scale() override { return 1.0f; }
  std::array<std::uint32_t, 2> framebuffer_size() override {
    return {static_cast<std::uint32_t>(size_.x), static_cast<std::uint32_t>(size_.y)};
  }
  void apply(const ViewportCommand& command, float pixels_per_point) override;
  void set_close_requested(bool requested) override { close_requested_ = requested; }
  std::string clipboard() override { return clipboard_; }
  void set_clipboard(const std::string& text) override { clipboard_ = text; }
  const GpuState* gpu() const override { return nullptr; }
  void make_current() override {}
  void swap_buffers() override { ++swaps; }

  bool visible = true, minimized = false, maximized = false, fullscreen = false, focused = true;
  Vec2 position{0, 0};

private:
  Vec2 size_;
  bool close_requested_ = false;
  std::vector<RawEvent> events_;
  std::string clipboard_;
};

}  // namespace tavimo::ui
