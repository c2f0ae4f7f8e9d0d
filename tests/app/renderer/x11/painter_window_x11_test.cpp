// The painter on a real GLFW window of a private Xvfb: what it draws, captures and what X shows agree.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>

#include "app/renderer/painter.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/shell.hpp"
#include "media/png_writer.hpp"
#include "platform/display.hpp"
#include "tests/app/ui/toolkit/toolkit_support.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::renderer {
namespace {

// Drawn opaque, so the same three values are expected in the capture and on the X screen.
constexpr std::array<std::uint8_t, 3> kRectColour{0x20, 0xA0, 0x60};
constexpr std::array<std::uint8_t, 3> kWarningColour{0xFF, 0xB3, 0xAD};  // the warning icon's stored colour

// A pixel of the bitmap whose 3 × 3 neighbourhood is opaque.
std::array<std::uint32_t, 2> opaque_pixel(const theme::IconBitmap& icon) {
  // Signed, because the neighbour offsets below go down to -1 and n - 1 must not wrap for an empty
  // bitmap.
  const auto n = static_cast<int>(icon.size);
  // Leaving out the outermost rows and columns keeps all nine reads inside the bitmap.
  for (int y = 1; y < n - 1; ++y)
    for (int x = 1; x < n - 1; ++x) {
      bool all = true;
      // Byte 3 of each pixel is its alpha. With opaque neighbours on every side, filtering cannot
      // mix a transparent edge into the sampled colour.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) all &= icon.bytes()[((y + dy) * n + x + dx) * 4 + 3] == 255;
      if (all) return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    }
  // Reached when no pixel qualifies, which includes bitmaps smaller than 3 × 3.
  return {0, 0};
}

void save_png(const std::string& path, const ui::ScreenshotEvent& shot) {
  (void)media::write_png(path, shot.width, shot.height, shot.rgba);
}

// One X server for the suite: GLFW keeps its display connection for the process's life.
class PainterWindow : public ::testing::Test {
protected:
  // Held as a bare pointer, so TearDownTestSuite() has to delete it. It is null if the server did
  // not start, which SetUp() checks for each test.
  static void SetUpTestSuite() { server_ = testing::Xvfb::start("800x600x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(server_ != nullptr, "Xvfb");
    // Must be set before a window is opened, since GLFW finds its X server through this variable.
    // The final 1 replaces a value that is already there.
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static testing::Xvfb* server_;
};
testing::Xvfb* PainterWindow::server_ = nullptr;

// Runs a small app in a real window shell, captures one frame and compares it with the pixels X
// shows at the window's position.
TEST_F(PainterWindow, ScreenshotEqualsWhatXShowsWithRectangleAndIcon) {

  ui::WindowOptions options;
  options.inner_size = {320, 200};
  options.swap_interval = 0;
  auto window = ui::open_glfw_window(options);
  TAVIMO_REQUIRE_COMPONENT(window.has_value(), "GLFW window on Xvfb: " + (window ? std::string() : window.error()));
  // Taken before the window moves into the shell. The pointer stays valid because only the
  // unique_ptr moves, and the surface factory below needs it.
  ui::NativeWindow* native = window->get();

  test::TempDir dir;
  std::vector<std::string> log;
  test::LoggingFileSystem files{log};
  auto storage = settings::FrameworkStorage::open(dir.path(), files);
  core::ManualClock clock;
  Painter* painter = nullptr;
  test::ScriptedApp* app = nullptr;

  // The two factories capture locals by reference, and the app they make keeps using some of them.
  // Those locals are declared before the shell, so they outlive it.
  ui::WindowShell shell(
      std::move(*window), clock, &storage,
      [&](ui::CreationContext&) {
        auto made = std::make_unique<test::ScriptedApp>(dir.path(), log, files);
        made->clear = {0.1f, 0.1f, 0.1f, 1.0f};
        made->on_update = [&](ui::UiContext& ctx) {
          // The foreground list draws in screen coordinates and belongs to no panel, so the
          // rectangle lands exactly where the checks below look.
          ImDrawList* list = ImGui::GetForegroundDrawList();
          list->AddRectFilled({20, 20}, {140, 100}, IM_COL32(kRectColour[0], kRectColour[1], kRectColour[2], 255));
          ui::PanelScope panel(ctx, "icons", ctx.screen_rect());
          // White as the tint keeps the icon's stored colour, which is then compared with
          // kWarningColour.
          theme::stats_icon(ctx, "warning", ui::Rect{{200, 40}, {248, 88}}, {255, 255, 255, 255});
        };
        app = made.get();
        return made;
      },
      [&](const ui::GpuState*) -> std::unique_ptr<ui::FramePainter> {
        auto p = std::make_unique<Painter>(RendererConfig{}, clock);
        auto ok = p->set_surface([&]() -> std::expected<std::unique_ptr<Surface>, std::string> {
          return make_window_surface(*native);
        });
        EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
        painter = p.get();
        return p;
      });
  // Stops the test here if the shell's constructor did not run the painter factory.
  ASSERT_NE(painter, nullptr);
  ASSERT_TRUE(painter->gpu_context().has_value());
  // Screenshots are refused for other than the two plain 8-bit formats, so the capture below
  // depends on this.
  EXPECT_EQ(painter->gpu_context()->target_format, TextureFormat::Rgba8Unorm);
  EXPECT_EQ(painter->gpu_context()->share.backend, decode::GpuBackend::OpenGl);
  EXPECT_NE(painter->gpu_context()->share.egl_context, nullptr);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.run_frame());
  painter->request_screenshot();
  // The captured frame is also the last one run, so the window still shows the same picture when X
  // is asked for it.
  ASSERT_TRUE(shell.run_frame());
  glFinish();
  std::vector<ui::RawEvent> events;
  painter->drain_screenshots(events);
  ASSERT_EQ(events.size(), 1u);
  const auto& shot = std::get<ui::ScreenshotEvent>(events[0]);
  ASSERT_EQ(shot.width, 320u);
  ASSERT_EQ(shot.height, 200u);
  if (const char* out = std::getenv("TAVIMO_SCREENSHOT_DIR")) save_png(std::string(out) + "/painter_window.png", shot);

  auto px = [&](const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y) {
    const auto* p = rgba.data() + (std::size_t{y} * 320 + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto expect_colour = [](std::array<int, 3> got, std::array<std::uint8_t, 3> want, const char* what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2) << what << " channel " << i;
  };
  // (80, 60) is the middle of the rectangle from (20, 20) to (140, 100).
  expect_colour(px(shot.rgba, 80, 60), kRectColour, "rectangle centre");
  auto [ix, iy] = opaque_pixel(*theme::find_icon(theme::IconSet::Stats, "warning"));
  // Adding the bitmap position to the icon's corner counts on one bitmap pixel per screen pixel.
  expect_colour(px(shot.rgba, 200 + ix, 40 + iy), kWarningColour, "warning icon");

  auto info = shell.window().info(1.0f);
  ASSERT_TRUE(info.inner_rect.has_value());
  // X is asked for an area of the whole screen, so the window's inner corner is needed as the
  // origin. Starting there also leaves out any frame around the window.
  auto x = static_cast<std::int32_t>(info.inner_rect->min.x), y = static_cast<std::int32_t>(info.inner_rect->min.y);
  auto display = platform::make_x11_display(server_->display());
  auto screen = display->screen_image(x, y, 320, 200);
  ASSERT_TRUE(screen.has_value()) << screen.error();
  ASSERT_EQ(screen->pixels.size(), shot.rgba.size());
  if (const char* out = std::getenv("TAVIMO_SCREENSHOT_DIR"))
    save_png(std::string(out) + "/painter_window_x.png", {screen->width, screen->height, screen->pixels});
  std::size_t differing = 0;
  // Steps by pixel and compares three bytes of four. Alpha is left out because the 24-bit screen
  // has none to show.
  for (std::size_t i = 0; i < shot.rgba.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) differing += screen->pixels[i + c] != shot.rgba[i + c] ? 1 : 0;
  // Exact equality is wanted here, unlike the colour checks with their tolerance of 2.
  EXPECT_EQ(differing, 0u);
  expect_colour(px(screen->pixels, 80, 60), kRectColour, "X: rectangle centre");
  (void)app;
}

// The target holds linear floats that may exceed 1, but an ordinary window shows 8-bit codes.
// Presenting therefore has to clamp and then encode.
TEST_F(PainterWindow, ScrgbWindowIsPresentedClampedAndSrgbEncoded) {
  ui::WindowOptions options;
  options.inner_size = {160, 100};
  options.swap_interval = 0;
  auto window = ui::open_glfw_window(options);
  TAVIMO_REQUIRE_COMPONENT(window.has_value(), "GLFW window on Xvfb: " + (window ? std::string() : window.error()));
  ui::NativeWindow& native = **window;

  core::ManualClock clock;
  RendererConfig config;
  config.preferred_format = TextureFormat::Rgba16Float;
  Painter painter(config, clock);
  // No shell is used here, so the test itself makes the context current before the surface is
  // created, and swaps buffers after each frame.
  native.make_current();
  auto ok = painter.set_surface([&]() -> std::expected<std::unique_ptr<Surface>, std::string> {
    return make_window_surface(native);
  });
  ASSERT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
  ASSERT_EQ(painter.gpu_context()->target_format, TextureFormat::Rgba16Float);
  ui::TexturesDelta delta;
  delta.additions.push_back({ui::TextureId::managed(1), "white", {1, 1, {255, 255, 255, 255}}, {}});
  // Two quads side by side, white on the left and (200, 100, 50) on the right. All texture
  // coordinates are 0 because the white texture has a single texel.
  std::vector<Vertex> vertices{{{0, 0}, {0, 0}, 0xFF'FFFFFFu},
                               {{80, 0}, {0, 0}, 0xFF'FFFFFFu},
                               {{80, 100}, {0, 0}, 0xFF'FFFFFFu},
                               {{0, 100}, {0, 0}, 0xFF'FFFFFFu},
                               {{80, 0}, {0, 0}, 0xFF'3264C8u},
                               {{160, 0}, {0, 0}, 0xFF'3264C8u},
                               {{160, 100}, {0, 0}, 0xFF'3264C8u},
                               {{80, 100}, {0, 0}, 0xFF'3264C8u}};
  std::vector<std::uint16_t> indices{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  PaintJobs jobs;
  jobs.lists.emplace_back(vertices);
  // A single mesh job draws both quads. Its clip exceeds the window and cuts nothing.
  jobs.jobs.push_back({{0, 0, 1e5f, 1e5f}, MeshJob{ui::TextureId::managed(1), 0, indices, 0}});
  auto display = platform::make_x11_display(server_->display());

  // What X shows after two frames at `scale`.
  auto shown = [&](float scale, const char* file) {
    // Takes effect from the next frame, so one painter serves both scales.
    painter.gpu_context()->renderer->renderer->sdr_white_scale = scale;
    for (int i = 0; i < 2; ++i) {
      painter.paint_and_update_textures(1.0f, {0, 0, 0, 1}, jobs, delta);
      native.swap_buffers();
    }
    glFinish();
    auto info = native.info(1.0f);
    auto screen = display->screen_image(static_cast<std::int32_t>(info.inner_rect->min.x),
                                        static_cast<std::int32_t>(info.inner_rect->min.y), 160, 100);
    EXPECT_TRUE(screen.has_value()) << screen.error();
    if (const char* out = std::getenv("TAVIMO_SCREENSHOT_DIR"); out && screen)
      save_png(std::string(out) + "/" + file, {screen->width, screen->height, screen->pixels});
    // Returns an empty image on failure, so each caller checks the size before reading pixels.
    return screen ? screen->pixels : std::vector<std::uint8_t>{};
  };
  auto at = [](const std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
    const auto* p = px.data() + (std::size_t{y} * 160 + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // shown() reads inner_rect without checking it, so this has to come before the first call.
  ASSERT_TRUE(native.info(1.0f).inner_rect.has_value());
  // White scale 1: the linear round trip gives the UI's own codes back.
  auto one = shown(1.0f, "painter_window_hdr_x.png");
  ASSERT_EQ(one.size(), 160u * 100 * 4);
  std::array<int, 3> coded{200, 100, 50};
  // (40, 50) lies in the middle of the left quad and (120, 50) in the middle of the right one.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at(one, 40, 50)[c], 255, 2) << c;
    EXPECT_NEAR(at(one, 120, 50)[c], coded[c], 2) << c;
  }
  // White scale 2.5: above 1.0 is clamped, the rest brightened.
  auto bright = shown(2.5f, "painter_window_hdr_bright_x.png");
  ASSERT_EQ(bright.size(), 160u * 100 * 4);
  EXPECT_NEAR(at(bright, 40, 50)[0], 255, 1);
  // Red 200 is about 0.578 in linear light, and 2.5 times that is 1.44, so it clamps to 255.
  EXPECT_NEAR(at(bright, 120, 50)[0], 255, 1);
  // Green 100 is about 0.127 linear and becomes 0.318, which encodes to roughly 153. The loose
  // bound only asks that it is clearly brighter than before.
  EXPECT_GT(at(bright, 120, 50)[1], 130);
}

}  // namespace
}  // namespace tavimo::renderer
