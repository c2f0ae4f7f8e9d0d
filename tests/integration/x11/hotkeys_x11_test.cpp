#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/input/hotkeys.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "platform/display.hpp"
#include "platform/x11_error_trap.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tavimo::input {
namespace {

using session::SessionCommand;

constexpr unsigned kCtrlAlt = ControlMask | Mod1Mask;
constexpr KeyCode kKeyF7 = 73, kKeyF10 = 76, kKeyF12 = 96, kKeyF5 = 71;
constexpr KeyCode kKeyCtrlL = 37, kKeyAltL = 64, kKeyNumLock = 77;

// Another client of the server: grabs keys and types through XTest.
class HotkeyPeer {
public:
  explicit HotkeyPeer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~HotkeyPeer() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  // True when the server granted the grab.
  bool grab(KeyCode key, unsigned modifiers) {
    platform::X11ErrorTrap trap(d_);
    XGrabKey(d_, key, modifiers, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    return !trap.error();
  }
  // The server's default keymap gives Ctrl+Alt+F1..F12 a VT switch action, which takes the key before
  // any grab sees it; a plain one-level mapping lets the combination through as on a desktop without it.
  void plain_function_key(KeyCode key, KeySym sym) {
    XChangeKeyboardMapping(d_, key, 1, &sym, 1);
    XSync(d_, False);
  }
  void key(KeyCode key, bool down) {
    XTestFakeKeyEvent(d_, key, down ? True : False, CurrentTime);
    XSync(d_, False);
  }

private:
  Display* d_;
};

class HotkeysX11 : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
    server_ = testing::Xvfb::start("640x480x24");
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    platform::install_x11_error_handler();
    peer_ = std::make_unique<HotkeyPeer>(server_->display());
    ASSERT_NE(peer_->get(), nullptr);
    auto [tx, rx] = core::make_channel<SessionCommand>(session::kCommandQueue);
    commands_ = std::move(rx);
    auto made = HotkeyManager::create(CommandSender(std::move(tx), {}), [this]() -> HotkeyFacilityResult {
      return platform::make_x11_hotkeys([this] { wake(); }, server_->display());
    });
    ASSERT_TRUE(made) << made.error();
    manager_.emplace(std::move(*made));
  }
  void TearDown() override {
    manager_.reset();
    peer_.reset();
    server_.reset();
  }

  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  // Dispatches on each wake-up, as the UI thread would, until `count` commands wait (or 5 s pass).
  void dispatch_until(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (commands_.size() < count && std::chrono::steady_clock::now() < until) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, until, [&] { return woken_; });
        woken_ = false;
      }
      manager_->dispatch();
    }
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<HotkeyPeer> peer_;
  core::Receiver<SessionCommand> commands_;
  std::optional<HotkeyManager> manager_;
  core::log::Capture log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// First in the file: the process keeps the first press handler installed, so a run of the whole program
// (not one test per process) still delivers this test's presses to its own manager.
TEST_F(HotkeysX11, AHeldPressWithNumLockOnIsOneCommand) {
  ASSERT_TRUE(manager_->set(HotkeySlot::Clip, "Ctrl+Alt+F10"));
  ASSERT_TRUE(manager_->set(HotkeySlot::Monitor, "Ctrl+Alt+F7"));
  peer_->plain_function_key(kKeyF10, XK_F10);
  peer_->plain_function_key(kKeyF7, XK_F7);
  peer_->key(kKeyNumLock, true);
  peer_->key(kKeyNumLock, false);
  XkbStateRec state{};
  XkbGetState(peer_->get(), XkbUseCoreKbd, &state);
  ASSERT_NE(state.locked_mods & Mod2Mask, 0) << "NumLock did not lock";

  peer_->key(kKeyCtrlL, true);
  peer_->key(kKeyAltL, true);
  peer_->key(kKeyF10, true);
  dispatch_until(1);
  ASSERT_EQ(commands_.size(), 1u);

  // A repeat and the release, then another hotkey as a marker that both were dispatched.
  peer_->key(kKeyF10, true);
  peer_->key(kKeyF10, false);
  peer_->key(kKeyF7, true);
  peer_->key(kKeyF7, false);
  dispatch_until(2);
  peer_->key(kKeyAltL, false);
  peer_->key(kKeyCtrlL, false);

  ASSERT_EQ(commands_.size(), 2u);
  EXPECT_EQ(commands_.try_recv().value(), SessionCommand(session::command::SaveClip{session::command::OwnTransmission{}}));
  EXPECT_EQ(commands_.try_recv().value(), SessionCommand(session::command::SwitchMonitor{1}));
}

TEST_F(HotkeysX11, BoundCombinationIsHeldAgainstOtherClients) {
  ASSERT_TRUE(manager_->set(HotkeySlot::Clip, "Ctrl+Alt+F10"));
  for (unsigned variant : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    EXPECT_FALSE(peer_->grab(kKeyF10, kCtrlAlt | variant)) << variant;
  EXPECT_TRUE(peer_->grab(kKeyF10, ControlMask));
  EXPECT_TRUE(log_.find("erro do X11").empty());
}

TEST_F(HotkeysX11, CombinationHeldElsewhereKeepsThePreviousBinding) {
  ASSERT_TRUE(manager_->set(HotkeySlot::Panic, "Ctrl+Alt+F5"));
  ASSERT_TRUE(peer_->grab(kKeyF12, kCtrlAlt | Mod2Mask));  // our first two variants succeed, the third fails
  auto r = manager_->set(HotkeySlot::Panic, "Ctrl+Alt+F12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Atalho \"Ctrl+Alt+F12\" não registrado: outro programa pode estar usando essa combinação");
  EXPECT_EQ(manager_->text(HotkeySlot::Panic), "Ctrl+Alt+F5");

  HotkeyPeer other(server_->display());
  EXPECT_FALSE(other.grab(kKeyF5, kCtrlAlt));         // still ours
  EXPECT_TRUE(other.grab(kKeyF12, kCtrlAlt));         // the variants we took were let go
  EXPECT_TRUE(other.grab(kKeyF12, kCtrlAlt | LockMask));
  EXPECT_TRUE(log_.find("erro do X11").empty());
  EXPECT_EQ(log_.find("atalho não registrado").size(), 1u);
}

}  // namespace
}  // namespace tavimo::input
