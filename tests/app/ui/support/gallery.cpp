/*
 * Runs one gallery page through a real window, shell and painter, and returns the pixels of a
 * frame. render_gallery_page opens the window, lets the shell build the application and the
 * painter, draws warm-up frames on the test clock, then asks for a screenshot and polls for it.
 * The application, the painter factory and the caller share the GPU context through one optional,
 * which is filled only after the application exists.
 */
#include "tests/app/ui/support/gallery.hpp"

// Has to come before the GL header, which declares callable prototypes such as glFinish only when
// this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include <cstdlib>

#include "app/renderer/painter.hpp"
#include "media/png_writer.hpp"

namespace tavimo::test {

namespace {

// Draws the page over the App it owns; saving and the exit go to the App.
class GalleryApplication final : public ui::Application {
public:
  GalleryApplication(std::unique_ptr<app::App> app, const GalleryPage& page,
                     const std::optional<renderer::GpuContext>& gpu)
      : app_(std::move(app)), page_(&page), gpu_(&gpu) {}
  void update(ui::UiContext& ctx) override {
    // The shell makes the painter after the application: its GPU context reaches the App here.
    if (!app_->gpu && *gpu_) app_->gpu = &**gpu_;
    page_->draw(*app_, ctx);
  }
  const settings::Settings& settings() const override { return app_->settings(); }
  settings::ExitHook& exit_hook() override { return app_->exit_hook(); }
  std::array<float, 4> clear_color() const override { return app_->clear_color(); }

private:
  std::unique_ptr<app::App> app_;
  const GalleryPage* page_;
  // Points at the caller's optional instead of copying it, since it is still empty when the
  // application is built.
  const std::optional<renderer::GpuContext>* gpu_;
};

}  // namespace

std::array<int, 3> GalleryShot::at(std::uint32_t x, std::uint32_t y) const {
  if (x >= width || y >= height) return {-1, -1, -1};
  // Four bytes per pixel, rows without padding: at width 800, pixel (10, 2) starts at byte (2 *
  // 800 + 10) * 4 = 6440.
  const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
  return {p[0], p[1], p[2]};
}

::testing::AssertionResult colour_near(std::array<int, 3> got, std::uint32_t want, int tolerance) {
  // Splits 0xRRGGBB into channels: 0x1E90FF becomes 30, 144, 255.
  std::array<int, 3> w{static_cast<int>((want >> 16) & 0xFF), static_cast<int>((want >> 8) & 0xFF),
                       static_cast<int>(want & 0xFF)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - w[i]) > tolerance)
      return ::testing::AssertionFailure()
             << fmt::format("got #{:02X}{:02X}{:02X}, want #{:06X}", got[0], got[1], got[2], want);
  }
  return ::testing::AssertionSuccess();
}

std::expected<GalleryShot, std::string> render_gallery_page(const GalleryPage& page, GalleryOptions options) {
  ui::WindowOptions window_options;
  window_options.inner_size = options.size;
  // Buffer swaps do not wait for the display's refresh.
  window_options.swap_interval = 0;
  auto window = ui::open_glfw_window(window_options);
  if (!window) return std::unexpected("window: " + window.error());
  // Taken before the window is moved into the shell; the painter factory still needs it, and
  // moving the unique_ptr leaves the object where it is.
  ui::NativeWindow* native = window->get();

  TestAppOptions app_options;
  app_options.create = false;
  app_options.fonts = true;
  settings::Settings stored;
  stored.theme = options.theme;
  app_options.stored = stored;
  TestApp fixture(std::move(app_options));

  renderer::Painter* painter = nullptr;
  // Declared before the shell so that it is destroyed after it; the application holds its address.
  std::optional<renderer::GpuContext> gpu;
  std::string painter_error;
  ui::WindowShell shell(
      std::move(*window), fixture.clock(), nullptr,
      [&](ui::CreationContext& creation) -> std::unique_ptr<ui::Application> {
        return std::make_unique<GalleryApplication>(fixture.make_app(creation), page, gpu);
      },
      [&](const ui::GpuState*) -> std::unique_ptr<ui::FramePainter> {
        auto p = std::make_unique<renderer::Painter>(renderer::RendererConfig{}, fixture.clock());
        auto ok = p->set_surface([&]() -> std::expected<std::unique_ptr<renderer::Surface>, std::string> {
          return renderer::make_window_surface(*native);
        });
        // The factory can only signal failure with null, so the reason is kept outside and
        // returned once the shell's constructor is done.
        if (!ok) {
          painter_error = ok.error();
          return nullptr;
        }
        painter = p.get();
        gpu = p->gpu_context();
        return p;
      });
  if (!painter) return std::unexpected("painter: " + painter_error);

  for (int i = 0; i < options.frames; ++i) {
    // Time moves by a fixed 16 ms per frame, whatever the real drawing time.
    fixture.clock().advance(std::chrono::milliseconds(16));
    if (!shell.run_frame()) return std::unexpected(std::string("window closed"));
  }
  painter->request_screenshot();
  std::vector<ui::RawEvent> events;
  // The capture may take more than one frame to arrive, so up to five are drawn, stopping at the
  // first event.
  for (int i = 0; i < 5 && events.empty(); ++i) {
    fixture.clock().advance(std::chrono::milliseconds(16));
    if (!shell.run_frame()) return std::unexpected(std::string("window closed"));
    // Blocks until the GL commands issued so far are complete, before the drain looks for the
    // capture.
    glFinish();
    painter->drain_screenshots(events);
  }
  shell.close();
  for (auto& e : events) {
    if (auto* shot = std::get_if<ui::ScreenshotEvent>(&e)) {
      GalleryShot out{shot->width, shot->height, std::move(shot->rgba)};
      // The result of the write is dropped: a file that cannot be written does not fail the
      // render, and the shot is still returned.
      if (const char* dir = std::getenv("TAVIMO_SCREENSHOT_DIR"))
        (void)media::write_png(std::string(dir) + "/" + page.name + ".png", out.width, out.height, out.rgba);
      return out;
    }
  }
  return std::unexpected(std::string("capture: no screenshot event"));
}

}  // namespace tavimo::test
