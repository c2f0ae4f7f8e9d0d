/*
 * Runs the window shell in a real GLFW window on a virtual X server, covering the OpenGL context,
 * window commands, input and saving. One server serves the whole suite, while each test opens its
 * own window, storage and application. Window changes and input arrive asynchronously, so the
 * tests run frames until a condition holds or the attempts run out. Save times follow a manual
 * clock, which those waits do not move.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ui/toolkit/shell.hpp"
#include "platform/display.hpp"
#include "tests/app/ui/toolkit/toolkit_support.hpp"
#include "tests/support/x_input.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::ui {
namespace {

class ToolkitWindow : public ::testing::Test {
protected:
  // The suite owns the server through a plain static pointer, which TearDownTestSuite deletes. It
  // may be null, so SetUp checks it before each test.
  static void SetUpTestSuite() { server_ = testing::Xvfb::start("1280x720x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(server_ != nullptr, "Xvfb");
    // Set before a test opens its window, since the display is chosen from the environment at that
    // time.
    setenv("DISPLAY", server_->display().c_str(), 1);
  }

  // Records a test failure and returns null when the window cannot be opened, so callers check the
  // pointer before going on.
  std::unique_ptr<WindowShell> open_shell() {
    WindowOptions options;
    options.swap_interval = 0;
    auto window = open_glfw_window(options);
    EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
    if (!window) return nullptr;
    return std::make_unique<WindowShell>(std::move(*window), clock_, &storage_, [&](CreationContext& c) {
      gpu_ = c.gpu;
      auto app = std::make_unique<test::ScriptedApp>(dir_.path(), log_, files_);
      // Looks up the fixture's on_update in each frame, so a test can replace it after the shell
      // was built.
      app->on_update = [this](UiContext& ctx) {
        if (on_update) on_update(ctx);
      };
      app_ = app.get();
      return app;
    });
  }
  // Frames until `done` holds or about two seconds of real waiting passed.
  bool frames_until(WindowShell& shell, const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      shell.window().wait_events(std::chrono::milliseconds(10));
      // When the shell stops running, the condition gets one last check, because the final frame
      // may have fulfilled it.
      if (!shell.run_frame()) return done();
      if (done()) return true;
    }
    return false;
  }
  std::size_t count(const std::string& entry) const { return std::count(log_.begin(), log_.end(), entry); }

  static testing::Xvfb* server_;
  test::TempDir dir_;
  std::vector<std::string> log_;
  test::LoggingFileSystem files_{log_};
  settings::FrameworkStorage storage_ = settings::FrameworkStorage::open(dir_.path(), files_);
  core::ManualClock clock_;
  const GpuState* gpu_ = nullptr;
  test::ScriptedApp* app_ = nullptr;
  std::function<void(UiContext&)> on_update;
};

testing::Xvfb* ToolkitWindow::server_ = nullptr;

TEST_F(ToolkitWindow, OpensWithAGl33CoreContextAndClearsToTheAppsColour) {
  auto shell = open_shell();
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(gpu_, nullptr);
  // Mesa hands out its newest core version compatible with the 3.3 asked for.
  EXPECT_GE(gpu_->major * 10 + gpu_->minor, 33) << gpu_->version;
  EXPECT_TRUE(gpu_->core_profile);
  EXPECT_FALSE(gpu_->renderer.empty());
  EXPECT_EQ(shell->window().framebuffer_size(), (std::array<std::uint32_t, 2>{1280, 720}));

  // Several updates run before the pixel is read, so that a cleared frame has had time to reach
  // the screen.
  ASSERT_TRUE(frames_until(*shell, [&] { return app_->frames >= 3; }));
  auto info = shell->window().info(1.0f);
  ASSERT_TRUE(info.inner_rect.has_value());
  Vec2 centre = info.inner_rect->center();
  auto display = platform::make_x11_display(server_->display());
  // Reads the pixel from the X server's screen and not from the framebuffer, so the colour has to
  // have been presented.
  auto image = display->screen_image(static_cast<std::int32_t>(centre.x), static_cast<std::int32_t>(centre.y), 1, 1);
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->pixels.size(), 4u);
  EXPECT_EQ(image->pixels[0], 0x10);
  EXPECT_EQ(image->pixels[1], 0x12);
  EXPECT_EQ(image->pixels[2], 0x14);
}

TEST_F(ToolkitWindow, InnerSizeVisibleFullscreenAndCancelCloseAct) {
  auto shell = open_shell();
  ASSERT_NE(shell, nullptr);
  auto send = [&](ViewportCommand command) {
    // The closure carries its own flag, so the command goes out once, in the first frame after the
    // assignment. Each call to send replaces the closure and starts with a fresh flag.
    on_update = [sent = false, command](UiContext& ctx) mutable {
      if (!sent) ctx.send_viewport_command(command);
      sent = true;
    };
  };
  send(viewport::InnerSize{{800, 600}});
  EXPECT_TRUE(frames_until(*shell, [&] {
    return shell->window().framebuffer_size() == std::array<std::uint32_t, 2>{800, 600};
  }));
  // The window may take its new size after a frame has begun, so one more frame brings the
  // context's screen rectangle up to date.
  shell->run_frame();
  EXPECT_EQ(shell->ui().screen_rect().size(), (Vec2{800, 600}));

  send(viewport::Visible{false});
  EXPECT_TRUE(frames_until(*shell, [&] { return shell->window().info(1).visible == false; }));
  send(viewport::Visible{true});
  EXPECT_TRUE(frames_until(*shell, [&] { return shell->window().info(1).visible == true; }));

  send(viewport::Fullscreen{true});
  EXPECT_TRUE(frames_until(*shell, [&] {
    // Waits for the flag and the size together: fullscreen has to cover the server's 1280 by 720
    // screen again after the change to 800 by 600.
    return shell->window().info(1).fullscreen == true &&
           shell->window().framebuffer_size() == std::array<std::uint32_t, 2>{1280, 720};
  }));
  send(viewport::Fullscreen{false});
  EXPECT_TRUE(frames_until(*shell, [&] { return shell->window().info(1).fullscreen == false; }));

  on_update = [](UiContext& ctx) {
    if (ctx.viewport().close_requested) ctx.send_viewport_command(viewport::CancelClose{});
  };
  shell->window().set_close_requested(true);
  EXPECT_TRUE(shell->run_frame());
  EXPECT_FALSE(shell->window().info(1).close_requested);
  EXPECT_EQ(count("leave"), 0u);
}

TEST_F(ToolkitWindow, XTestKeyAndClickReachTheRawEvents) {
  auto shell = open_shell();
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(frames_until(*shell, [&] { return app_->frames >= 2; }));
  // The click position is given in display coordinates. The check below expects the same numbers
  // within one unit, which holds when the window's content starts at the screen's origin.
  ASSERT_TRUE(test::send_click_and_key_a(server_->display(), 200, 150));
  auto seen = [&](auto pred) {
    for (const auto& e : app_->seen) {
      if (pred(e)) return true;
    }
    return false;
  };
  auto click_down = [](const RawEvent& e) {
    auto b = std::get_if<PointerButtonEvent>(&e);
    return b && b->button == 0 && b->pressed && std::abs(b->pos.x - 200) < 1 && std::abs(b->pos.y - 150) < 1;
  };
  auto click_up = [](const RawEvent& e) {
    auto b = std::get_if<PointerButtonEvent>(&e);
    return b && b->button == 0 && !b->pressed;
  };
  auto key_a = [](const RawEvent& e) {
    auto k = std::get_if<KeyEvent>(&e);
    return k && k->logical == keys::A && k->pressed;
  };
  auto text_a = [](const RawEvent& e) {
    auto t = std::get_if<TextEvent>(&e);
    return t && t->text == "a";
  };
  // The recorded events pile up over the frames, so the four may arrive in different frames. The
  // key and the text it types are separate events, and both are required.
  EXPECT_TRUE(frames_until(*shell, [&] { return seen(click_down) && seen(click_up) && seen(key_a) && seen(text_a); }));
}

TEST_F(ToolkitWindow, SavesAtThirtyAndSixtySecondsAndRunsTheExitHookOnceAfterTheFinalSave) {
  auto shell = open_shell();
  ASSERT_NE(shell, nullptr);
  shell->run_frame();
  clock_.advance(std::chrono::seconds(30));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 1u);
  // This brings the clock to 59 seconds, 29 after the first save, so the count stays at one until
  // the next second passes.
  clock_.advance(std::chrono::seconds(29));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 1u);
  clock_.advance(std::chrono::seconds(1));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 2u);

  shell->window().set_close_requested(true);
  EXPECT_FALSE(shell->run_frame());
  // The shell has already closed in the frame above; this second close must add no further save or
  // leave.
  shell->close();
  EXPECT_EQ(count("leave"), 1u);
  // Guards the access to the last two entries below.
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_.back(), "leave");
  EXPECT_EQ(log_[log_.size() - 2], "replace app.ron");
  EXPECT_EQ(count("replace app.ron"), 4u);  // two periodic, the final one, the exit hook's
}

}  // namespace
}  // namespace tavimo::ui
