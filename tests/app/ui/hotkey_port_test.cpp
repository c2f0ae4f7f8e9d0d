/*
 * Drives the hotkey port from binding text to session command without an X server. A fake facility
 * records registered ids, and a press queued in its shared state travels through dispatch and the
 * process-wide handler into the session channel, where the test reads it back. Other cases cover a
 * facility that fails to start and the frame loop calling dispatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/input/texts.hpp"
#include "app/session/session_command.hpp"
#include "app/ui/app_workers.hpp"
#include "core/queue.hpp"
#include "platform/x11_hotkeys.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using tavimo::platform::HotkeyBinding;
using tavimo::session::SessionCommand;

// A facility that grants every combination and hands queued presses on at dispatch.
struct PortFacilityState {
  std::vector<std::uint32_t> registered;
  std::vector<std::uint32_t> pressed;
};

class PortFacility final : public tavimo::platform::HotkeyFacility {
public:
  // The port owns the facility, so the test keeps its own share of the state to queue presses and
  // to read ids after the port is gone.
  explicit PortFacility(std::shared_ptr<PortFacilityState> s) : s_(std::move(s)) {}
  std::expected<void, std::string> register_hotkey(const HotkeyBinding& b) override {
    s_->registered.push_back(b.id);
    return {};
  }
  std::expected<void, std::string> unregister_hotkey(const HotkeyBinding&) override { return {}; }
  void dispatch() override {
    // The handler must not queue another press while this loop runs, since growing the vector
    // would invalidate the iteration.
    for (auto id : s_->pressed) tavimo::platform::deliver_hotkey_event(id, tavimo::platform::HotkeyState::Pressed);
    s_->pressed.clear();
  }

private:
  std::shared_ptr<PortFacilityState> s_;
};

TEST(HotkeyPort, ProgramManagerBindsSlotsAndDeliversPressesAsCommands) {
  auto state = std::make_shared<PortFacilityState>();
  auto [tx, rx] = tavimo::core::make_channel<SessionCommand>(tavimo::session::kCommandQueue);
  // The sender is moved in, leaving the test with the receiver, so destroying the port can close
  // the channel.
  auto port = tavimo::app::hotkey_port(tavimo::session::LoopSender<SessionCommand>(std::move(tx), {}),
                                       [state]() -> tavimo::input::HotkeyFacilityResult {
                                         return std::make_unique<PortFacility>(state);
                                       });
  ASSERT_TRUE(port) << port.error();
  ASSERT_TRUE((*port)->set(0, " Ctrl+Alt+F10 "));
  ASSERT_EQ(state->registered.size(), 1u);
  EXPECT_EQ(state->registered[0], tavimo::platform::parse_hotkey_text("Ctrl+Alt+F10")->id);
  // Slot 3 is refused despite a complete combination, and slot 1 because "Ctrl+" names no key.
  // Neither may reach the facility, so the count stays at 1.
  EXPECT_FALSE((*port)->set(3, "Ctrl+Alt+F11"));
  EXPECT_FALSE((*port)->set(1, "Ctrl+"));
  EXPECT_EQ(state->registered.size(), 1u);

  state->pressed.push_back(state->registered[0]);
  EXPECT_EQ(rx.size(), 0u);  // nothing before the UI thread delivers
  (*port)->dispatch();
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SessionCommand{tavimo::session::command::SaveClip{tavimo::session::command::OwnTransmission{}}});

  // The process-wide press handler stays installed, but the session's queue closes with the manager (the
  // session thread ends on that), and a late press goes nowhere.
  port->reset();
  EXPECT_EQ(rx.try_recv().error(), tavimo::core::RecvError::Closed);
  tavimo::platform::deliver_hotkey_event(state->registered[0], tavimo::platform::HotkeyState::Pressed);
}

TEST(HotkeyPort, FacilityThatCannotStartIsTheManagersError) {
  auto [tx, rx] = tavimo::core::make_channel<SessionCommand>(tavimo::session::kCommandQueue);
  auto port = tavimo::app::hotkey_port(tavimo::session::LoopSender<SessionCommand>(std::move(tx), {}),
                                       []() -> tavimo::input::HotkeyFacilityResult {
                                         return std::unexpected(std::string("sem servidor X"));
                                       });
  ASSERT_FALSE(port);
  // The caller gets the fixed interface text, not the facility's own "sem servidor X".
  EXPECT_EQ(port.error(), tavimo::input::texts::kHotkeysUnavailable);
}

TEST(HotkeyPort, EachFrameDeliversWaitingPresses) {
  tavimo::test::TestApp t;
  ASSERT_NE(t.hotkeys, nullptr);
  t.frame();
  t.frame();
  // No press is waiting here, yet two frames still give two dispatches.
  EXPECT_EQ(t.hotkeys->dispatches, 2);
}

}  // namespace
