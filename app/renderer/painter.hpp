#pragma once
// The window painter: makes the GPU context once (adapter, device description, surface format, the
// renderer behind a shared lock, what reception may share), keeps the surface configured, paints one frame
// per call, recovers from surface failures and captures the surface on request.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/decode/gpu_share.hpp"
#include "app/renderer/renderer.hpp"
#include "app/renderer/rules.hpp"
#include "app/ui/toolkit/painter.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {
class HeadlessGlContext;
}
namespace tavimo::ui {
class NativeWindow;
}

namespace tavimo::renderer {

enum class PresentMode : std::uint8_t { AutoVsync, AutoNoVsync };

// A render target the painter draws into. GL surfaces fail only when minimised (occluded).
class Surface {
public:
  virtual ~Surface() = default;
  // Formats it can render, in its order.
  virtual std::vector<TextureFormat> formats() const = 0;
  virtual void configure(TextureFormat format, std::uint32_t width, std::uint32_t height, PresentMode mode) = 0;
  // The framebuffer to draw this frame into.
  virtual std::expected<GlName, SurfaceFailure> acquire() = 0;
  // After the frame's drawing, before the swap.
  virtual void present() = 0;
  // The size the surface has now (the window's framebuffer).
  virtual std::array<std::uint32_t, 2> current_size() const = 0;
};

// The window's default framebuffer: Rgba8Unorm, or an Rgba16Float target presented by a blit that clamps to
// 0..1 and encodes sRGB (X11 has no HDR output). Present mode is the swap interval.
std::unique_ptr<Surface> make_window_surface(ui::NativeWindow& window);

// An offscreen framebuffer on the current context offering `formats`, for tests.
class FboSurface final : public Surface {
public:
  explicit FboSurface(std::vector<TextureFormat> formats, std::array<std::uint32_t, 2> size);
  ~FboSurface() override;
  std::vector<TextureFormat> formats() const override { return formats_; }
  void configure(TextureFormat format, std::uint32_t width, std::uint32_t height, PresentMode mode) override;
  std::expected<GlName, SurfaceFailure> acquire() override { return framebuffer_; }
  void present() override {}
  std::array<std::uint32_t, 2> current_size() const override { return size_; }
  void resize(std::array<std::uint32_t, 2> size) { size_ = size; }

  // The target's pixels, rows from the top: RGBA8 bytes, or RGBA floats for Rgba16Float.
  std::vector<std::uint8_t> read_rgba8() const;
  std::vector<float> read_rgba_float() const;
  GlName texture() const { return texture_; }

private:
  std::vector<TextureFormat> formats_;
  std::array<std::uint32_t, 2> size_;
  std::array<std::uint32_t, 2> configured_{};
  TextureFormat format_ = TextureFormat::Rgba8Unorm;
  GlName framebuffer_ = 0;
  GlName texture_ = 0;
};

struct RendererConfig {
  std::optional<TextureFormat> preferred_format;
  PresentMode present_mode = PresentMode::AutoVsync;
  std::optional<std::uint32_t> frame_latency = 2;  // no GL equivalent: kept, never applied
  std::function<FailureDecision(SurfaceFailure)> surface_error_handler = default_surface_failure;
  bool dithering = true;
};

struct SharedRenderer {
  std::shared_mutex lock;
  std::unique_ptr<Renderer> renderer;
};

struct GpuContext {
  AdapterInfo adapter;
  std::vector<AdapterInfo> adapters;
  DeviceDescription device;
  TextureFormat target_format = TextureFormat::Rgba8Unorm;
  std::shared_ptr<SharedRenderer> renderer;
  decode::GpuShare share;  // for reception's GPU frames
};

class Painter final : public ui::FramePainter {
public:
  using SurfaceFactory = std::function<std::expected<std::unique_ptr<Surface>, std::string>()>;

  Painter(RendererConfig config, const core::Clock& clock);
  ~Painter() override;

  // Makes the surface; on the first call the GPU context for it. Again with a surface: nothing changes.
  std::expected<void, std::string> set_surface(SurfaceFactory factory);
  void clear_surface();

  // ui::FramePainter: the frame's draw data as paint jobs.
  void paint(ui::FrameOutput& frame) override;
  // One frame; the seconds spent in submission (the shell's swap follows).
  float paint_and_update_textures(float pixels_per_point, std::array<float, 4> clear_color, const PaintJobs& jobs,
                                  ui::TexturesDelta& delta);

  // The next painted frame is captured.
  void request_screenshot() { ++screenshot_requests_; }
  // Screenshot events for every capture whose read-back has completed.
  void drain_screenshots(std::vector<ui::RawEvent>& events);

  std::optional<GpuContext> gpu_context() const { return gpu_; }
  std::optional<std::uint32_t> max_texture_dimension() const;
  RendererConfig& config() { return config_; }
  // Asked for after a reconfigured or lost surface, so the next frame follows without waiting for input.
  void set_repaint_request(std::function<void()> request) { request_repaint_ = std::move(request); }
  Surface* surface() { return surface_.get(); }
  // Size of the capture texture, none before the first capture.
  std::optional<std::array<std::uint32_t, 2>> capture_size() const;
  int capture_builds() const;
  float last_waited() const { return last_waited_; }

private:
  struct Capture;
  struct PendingReadBack;
  std::expected<void, std::string> create_context(Surface& surface);
  void reconfigure();
  void capture_frame(GlName surface_framebuffer, std::uint32_t w, std::uint32_t h);

  RendererConfig config_;
  const core::Clock* clock_;
  std::optional<GpuContext> gpu_;
  SurfaceFactory factory_;
  std::unique_ptr<Surface> surface_;
  std::array<std::uint32_t, 2> size_{};
  bool needs_reconfigure_ = false;
  bool needs_recreate_ = false;
  PresentMode applied_present_mode_ = PresentMode::AutoVsync;
  std::optional<std::uint32_t> applied_frame_latency_;
  int screenshot_requests_ = 0;
  std::unique_ptr<Capture> capture_;
  std::vector<PendingReadBack> pending_;
  float last_waited_ = 0;
  std::function<void()> request_repaint_;
};

}  // namespace tavimo::renderer
