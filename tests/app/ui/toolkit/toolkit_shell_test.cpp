/*
 * Drives the window shell with a fake window, a manual clock and a scripted application, covering
 * the clipboard, periodic saves, closing and the raw input hook. The storage's file operations and
 * the exit hook's leave go into one list of strings, so the tests can check their order as well as
 * their number. Each test calls run_frame by hand and moves the clock itself, so nothing depends
 * on real time.
 */
#include <gtest/gtest.h>

#include "app/ui/toolkit/shell.hpp"
#include "tests/app/ui/toolkit/toolkit_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::ui {
namespace {

class ToolkitShellTest : public ::testing::Test {
protected:
  // Builds the shell and keeps plain pointers to the window and the application it owns, so fake_
  // and app_ are valid only while the shell lives. The factory captures on_update by reference and
  // therefore has to run before this method returns; the application gets its own copy.
  std::unique_ptr<WindowShell> make_shell(std::function<void(UiContext&)> on_update = {}) {
    auto window = std::make_unique<FakeWindow>();
    fake_ = window.get();
    auto shell = std::make_unique<WindowShell>(
        std::move(window), clock_, &storage_,
        [&](CreationContext& c) {
          EXPECT_EQ(c.storage, &storage_);
          auto app = std::make_unique<test::ScriptedApp>(dir_.path(), log_, files_);
          app->on_update = on_update;
          app_ = app.get();
          return app;
        });
    return shell;
  }
  std::size_t count(const std::string& entry) const { return std::count(log_.begin(), log_.end(), entry); }

  test::TempDir dir_;
  std::vector<std::string> log_;
  test::LoggingFileSystem files_{log_};
  // The storage is built from dir_ and files_, and files_ from log_, so these members must be
  // declared in this order.
  settings::FrameworkStorage storage_ = settings::FrameworkStorage::open(dir_.path(), files_);
  core::ManualClock clock_;
  FakeWindow* fake_ = nullptr;
  test::ScriptedApp* app_ = nullptr;
};

TEST_F(ToolkitShellTest, TheContextReadsTheWindowsClipboardAndItsOwnCopyFirst) {
  std::vector<std::optional<std::string>> read;
  bool copy = false;
  auto shell = make_shell([&](UiContext& ctx) {
    if (copy) ctx.copy_text("nosso");
    read.push_back(ctx.clipboard_text());
  });
  fake_->set_clipboard("de outro programa");
  shell->run_frame();
  copy = true;
  // The read comes after the copy in the same frame and already sees the new text; the frame after
  // that, which copies nothing, still reads it.
  shell->run_frame();
  copy = false;
  shell->run_frame();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], "de outro programa");
  EXPECT_EQ(read[1], "nosso");
  EXPECT_EQ(read[2], "nosso");
  EXPECT_EQ(fake_->clipboard(), "nosso");
}

TEST_F(ToolkitShellTest, SavesEveryThirtySecondsAndRunsTheExitHookOnceAfterTheFinalSave) {
  Id remembered("stats-sheet-expanded");
  auto shell = make_shell([&](UiContext& ctx) {
    ctx.memory().set_persisted(remembered, true);
    ctx.memory().set(Id("temporary"), 1);
  });
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 0u);
  // At 29 seconds nothing is saved yet; the one second added below reaches the limit of 30
  // exactly, and that is enough.
  clock_.advance(std::chrono::seconds(29));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 0u);
  clock_.advance(std::chrono::seconds(1));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 1u);
  clock_.advance(std::chrono::seconds(30));
  shell->run_frame();
  EXPECT_EQ(count("replace app.ron"), 2u);
  EXPECT_TRUE(storage_.get(kUiMemoryKey).has_value());

  fake_->request_close();
  EXPECT_FALSE(shell->run_frame());
  EXPECT_TRUE(shell->closed());
  // Closing a shell that has already closed must not run the exit hook again.
  shell->close();
  ASSERT_EQ(count("leave"), 1u);
  // The framework's final save, then the exit hook's own write, then its leave.
  auto leave = std::find(log_.begin(), log_.end(), "leave");
  // Makes sure an entry stands before the leave, since the next check steps back from it.
  ASSERT_GE(leave - log_.begin(), 2);
  EXPECT_EQ(*(leave - 1), "replace app.ron");
  // Two periodic saves, the final one and the exit hook's own write.
  EXPECT_EQ(count("replace app.ron"), 4u);

  // A new window reads the persisted memory back; the temporary entry is gone.
  settings::FrameworkStorage reopened = settings::FrameworkStorage::open(dir_.path(), files_);
  auto window = std::make_unique<FakeWindow>();
  std::vector<std::string> log2;
  WindowShell second(std::move(window), clock_, &reopened, [&](CreationContext&) {
    return std::make_unique<test::ScriptedApp>(dir_.path(), log2, files_);
  });
  // The persisted value is there straight after construction, before any frame has run.
  EXPECT_EQ(second.ui().memory().get<bool>(remembered), true);
  EXPECT_FALSE(second.ui().memory().get<int>(Id("temporary")).has_value());
}

TEST_F(ToolkitShellTest, CancelCloseKeepsTheWindowAndCommandsReachIt) {
  bool cancel = true;
  auto shell = make_shell([&](UiContext& ctx) {
    if (ctx.viewport().close_requested && cancel) ctx.send_viewport_command(viewport::CancelClose{});
    if (ctx.frame_number() == 1) {
      ctx.send_viewport_command(viewport::Minimized{true});
      ctx.send_viewport_command(viewport::Maximized{true});
      ctx.send_viewport_command(viewport::InnerSize{{800, 600}});
    }
  });
  shell->run_frame();
  EXPECT_TRUE(fake_->minimized);
  EXPECT_TRUE(fake_->maximized);
  EXPECT_EQ(fake_->framebuffer_size(), (std::array<std::uint32_t, 2>{800, 600}));
  EXPECT_EQ(fake_->swaps, 1);

  fake_->request_close();
  // Cancelling keeps the shell running and also withdraws the request, so the following frame does
  // not meet it again.
  EXPECT_TRUE(shell->run_frame());
  EXPECT_FALSE(shell->closed());
  EXPECT_FALSE(fake_->info(1).close_requested);
  EXPECT_EQ(count("leave"), 0u);

  cancel = false;
  fake_->request_close();
  EXPECT_FALSE(shell->run_frame());
  EXPECT_EQ(count("leave"), 1u);
}

TEST_F(ToolkitShellTest, TheHookSeesRawInputBeforeTheToolkit) {
  // Starts as true, so the test passes only if the update ran and found no key press.
  bool ui_saw_key = true;
  auto shell = make_shell([&](UiContext& ctx) { ui_saw_key = ctx.key_pressed(keys::F9); });
  shell->run_frame();
  app_->on_hook = [](RawInput& input) { input.events.clear(); };  // the hook takes the key away
  fake_->push(KeyEvent{keys::F9, keys::F9, true, false, kCtrlAlt});
  shell->run_frame();
  EXPECT_FALSE(ui_saw_key);
  // The application records the events before calling on_hook, so the key is listed here although
  // the hook then cleared it.
  ASSERT_EQ(app_->seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<KeyEvent>(app_->seen[0]));
}

}  // namespace
}  // namespace tavimo::ui
