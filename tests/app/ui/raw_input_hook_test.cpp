// The raw input hook over the test App: the keyboard hook's arming and actions (a scripted fake), driver
// outcomes as notices, and a running capture's input reaching the fake session's remote-input queue.
#include <gtest/gtest.h>

#include <set>

#include "app/ui/texts.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using Msg = protocol::ControlMessage;
using test::TestApp;
namespace keys = ui::keys;

// Replaces the real keyboard hook: it records each arming, hands out the actions a test wrote into
// it and trips its watchdog on too many window keys.
class ScriptedKeyHook final : public KeyHookPort {
public:
  // An empty arming is a disarm and is recorded as an empty entry. shortcuts keeps the count of
  // the last real arming, as a disarm carries no table.
  void arm(std::optional<KeyHookArming> arming) override {
    armed_ = arming.has_value();
    arms.push_back(arming ? std::optional<std::uint64_t>(arming->stream) : std::nullopt);
    if (arming) shortcuts = arming->shortcuts.size();
  }
  bool armed() const override { return armed_; }
  // Leaves the list empty, so scripted actions run in one frame and do not repeat in the next.
  std::vector<std::uint8_t> drain_actions() override { return std::exchange(actions, {}); }
  bool watchdog(std::uint64_t window_keys) override {
    seen_keys.push_back(window_keys);
    // 200 keys still pass and 201 trip it; the flood test sends exactly 201.
    return window_keys > 200;
  }
  std::vector<std::optional<std::uint64_t>> arms;  // the stream armed for, none for a disarm
  std::vector<std::uint8_t> actions;
  std::vector<std::uint64_t> seen_keys;
  std::size_t shortcuts = 0;

private:
  bool armed_ = false;
};

struct HookFixture {
  TestApp t;
  // Not owned: the App receives the hook as a unique_ptr, and this stays null until the App first
  // asks for one.
  ScriptedKeyHook* hook = nullptr;
  int hooks_made = 0;

  HookFixture() {
    t.session().take();
    // The lambda holds this fixture's address, so the fixture must stay where it was built. It is
    // set before any frame runs, because the App keeps the first hook it makes.
    t->workers.make_key_hook = [this]() -> std::expected<std::unique_ptr<KeyHookPort>, std::string> {
      ++hooks_made;
      auto made = std::make_unique<ScriptedKeyHook>();
      hook = made.get();
      return made;
    };
  }
  // One frame's raw input through the hook; the events the UI still sees come back.
  std::vector<ui::RawEvent> hook_frame(std::vector<ui::RawEvent> events = {}, bool focused = true,
                                       std::vector<ui::ViewportCommand>* commands = nullptr) {
    ui::RawInput raw;
    raw.events = std::move(events);
    raw.focused = focused;
    const auto& result = t.frame([&](App& app, ui::UiContext& ctx) { app.raw_input_hook(ctx, raw); });
    if (commands) *commands = result.commands;
    // Each call counts as 16 ms, which lets a test measure time in frames.
    t.clock().advance(std::chrono::milliseconds(16));
    return raw.events;
  }
  // Starts the capture inside a frame because it needs that frame's context; the hook itself sees
  // it in the next hook_frame().
  void capture(std::uint64_t stream = 9, bool relative = false) {
    t.frame([&](App& app, ui::UiContext& ctx) {
      app.begin_input_capture(ctx, stream, {0, 0, 100, 100}, {0, 0, 1, 1}, relative);
    });
  }
  // Every input event the session accepted, in order.
  std::vector<Msg::Body> sent() {
    std::vector<Msg::Body> out;
    for (const auto& batch : t.session().input)
      for (const auto& e : batch.events) out.push_back(e.body);
    return out;
  }
};

ui::KeyEvent key_event(int key, bool pressed, ui::Modifiers mods = {}) { return {key, key, pressed, false, mods}; }

std::vector<ui::CursorGrab> grabs(const std::vector<ui::ViewportCommand>& commands) {
  std::vector<ui::CursorGrab> out;
  for (const auto& c : commands)
    if (const auto* g = std::get_if<ui::viewport::SetCursorGrab>(&c)) out.push_back(g->grab);
  return out;
}

template <class Command>
std::size_t count_commands(TestApp& t) {
  std::size_t n = 0;
  for (const auto& c : t.session().all_commands) n += std::holds_alternative<Command>(c);
  return n;
}

TEST(RawInputHook, ArmedOnlyWhileCapturingFocusedAndNotPaused) {
  HookFixture f;
  f.hook_frame();
  EXPECT_EQ(f.hooks_made, 0) << "no capture: no hook yet";
  f.capture(9);
  f.hook_frame();
  ASSERT_NE(f.hook, nullptr);
  EXPECT_EQ(f.hook->arms.back(), 9u);
  EXPECT_GT(f.hook->shortcuts, 0u) << "the shortcut table from the hotkey texts";
  EXPECT_TRUE(f.t->input_capture->hook_armed);
  // A focus event ends the capture. Further down, frames that only carry focused = false disarm
  // the hook but keep the capture, which is why it can be armed again.
  f.hook_frame({ui::FocusEvent{false}}, false);
  EXPECT_EQ(f.hook->arms.back(), std::nullopt) << "focus lost: disarmed";
  EXPECT_FALSE(f.t->input_capture) << "and the capture released";

  f.capture(9);
  f.hook_frame({}, true);
  EXPECT_EQ(f.hook->arms.back(), 9u);
  f.hook_frame({}, false);
  EXPECT_EQ(f.hook->arms.back(), std::nullopt);
  f.hook_frame({}, true);
  EXPECT_EQ(f.hook->arms.back(), 9u) << "focus back: re-armed";
  f.hook_frame({key_event(keys::F9, true, ui::kCtrlAlt)});
  EXPECT_TRUE(f.t->input_capture->paused);
  // The key pauses the capture in its own frame; the disarm is checked after one more.
  f.hook_frame();
  EXPECT_EQ(f.hook->arms.back(), std::nullopt) << "paused: disarmed";
  // The hook is disarmed while paused, so resuming has to work from the window's own key events.
  f.hook_frame({key_event(keys::F9, true, ui::kCtrlAlt)});
  EXPECT_FALSE(f.t->input_capture->paused) << "Ctrl+Alt+F9 through the translation resumes";
  f.hook_frame();
  EXPECT_EQ(f.hook->arms.back(), 9u);
  EXPECT_EQ(f.hooks_made, 1) << "made once, kept";
}

TEST(RawInputHook, TooManyWindowKeysStopTheFallbackOnceAndTheCaptureGoesOn) {
  HookFixture f;
  f.capture(4);
  f.hook_frame();
  std::vector<ui::RawEvent> keys201;
  for (int i = 0; i < 201; ++i) keys201.emplace_back(key_event(keys::A, i % 2 == 0));
  f.hook_frame(keys201);
  EXPECT_EQ(f.hook->seen_keys.back(), 201u);
  EXPECT_TRUE(f.t->input_capture->fallback_stopped);
  // A second flood of the same size; the warning below must still be found only once.
  f.hook_frame(keys201);
  auto warns = f.t.log().find("teclas demais chegando à janela");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("stream"), "4");
  ASSERT_TRUE(f.t->input_capture) << "the capture goes on";
  EXPECT_EQ(f.t->input_capture->toolkit_key_count, 0u) << "taken every frame";
  const auto before = f.sent().size();
  // Three events go in and one comes out: the key is held back, and the two pointer events yield a
  // single message in a capture that is not relative.
  f.hook_frame({key_event('B', true), ui::MouseMotionEvent{{5, 5}}, ui::PointerMovedEvent{{50, 50}}});
  EXPECT_EQ(f.sent().size(), before + 1) << "keys stay home, the pointer still goes";
}

TEST(RawInputHook, HookActionsRunInOrder) {
  HookFixture f;
  f.hook_frame();
  f.capture(3);
  f.hook_frame();
  // Code 1 pauses and, further down, 0 ends the capture; the other four must yield the revoke, the
  // clip, the monitor switch and the overlay change. Pausing comes last, so its ReleaseAll is the
  // last event sent.
  f.hook->actions = {2, 3, 4, 5, 1};
  f.hook_frame();
  EXPECT_EQ(count_commands<session::command::PanicRevoke>(f.t), 1u);
  ASSERT_EQ(count_commands<session::command::SaveClip>(f.t), 1u);
  EXPECT_EQ(f.t.session().sent<session::command::SaveClip>()[0].target,
            session::command::ClipTarget{session::command::OwnTransmission{}});
  EXPECT_EQ(f.t.session().sent<session::command::SwitchMonitor>(), std::vector{session::command::SwitchMonitor{1}});
  EXPECT_EQ(f.t->user_settings.stats_overlay, settings::Overlay::Compact);
  EXPECT_TRUE(f.t->input_capture->paused);
  EXPECT_EQ(f.sent().back(), Msg::Body{Msg::ReleaseAll{}}) << "pausing releases the host's keys";

  f.hook->actions = {0};
  f.hook_frame();
  EXPECT_FALSE(f.t->input_capture);
  const auto sent = f.sent().size();
  f.hook->actions = {0, 1};
  f.hook_frame();
  EXPECT_EQ(f.sent().size(), sent) << "release and pause without a capture do nothing";
}

TEST(RawInputHook, FinishedDriverInstallationsBecomeOneNoticeEach) {
  HookFixture f;
  // A cached check is planted so the test can see who clears it: a failure must keep it, a success
  // must drop it.
  f.t->pad_driver_probe = std::pair{false, f.t.clock().now()};
  f.t->pad_driver_setup->store(DriverFailed{"o instalador não abriu"});
  f.hook_frame();
  ASSERT_EQ(f.t->notices.size(), 1u);
  EXPECT_EQ(f.t->notices[0].kind, NoticeKind::Error);
  EXPECT_EQ(f.t->notices[0].text, "o instalador não abriu");
  EXPECT_EQ(count_commands<session::command::ResetVirtualPads>(f.t), 0u);
  EXPECT_TRUE(f.t->pad_driver_probe) << "a failure keeps the cached check";
  EXPECT_EQ(f.t->pad_driver_setup->get(), DriverSetupStatus{DriverIdle{}});

  f.t->pad_driver_setup->store(DriverRunning{});
  f.hook_frame();
  EXPECT_EQ(f.t->notices.size(), 1u) << "running: nothing yet";
  f.t->pad_driver_setup->store(DriverDone{true, 0});
  f.hook_frame();
  // A second frame after the same outcome; another notice here would mean that the outcome was not
  // consumed.
  f.hook_frame();
  ASSERT_EQ(f.t->notices.size(), 2u);
  EXPECT_EQ(f.t->notices[1].kind, NoticeKind::Success);
  EXPECT_EQ(count_commands<session::command::ResetVirtualPads>(f.t), 1u);
  EXPECT_FALSE(f.t->pad_driver_probe);

  // The surround device's outcome waits until the App is given its message.
  f.t->surround_driver_setup->store(DriverDone{false, 1603});
  // Without a message function no notice appears, and the outcome stays stored for the frame after
  // the function is set.
  f.hook_frame();
  EXPECT_EQ(f.t->notices.size(), 2u);
  f.t->workers.surround_install_message = [](const DriverSetupStatus&) {
    return std::optional<DriverNotice>(DriverNotice{false, "surround falhou"});
  };
  f.hook_frame();
  ASSERT_EQ(f.t->notices.size(), 3u);
  EXPECT_EQ(f.t->notices[2].text, "surround falhou");
  // Still the one reset from the pad driver: the count covers the whole test, and this failed
  // outcome adds none.
  EXPECT_EQ(count_commands<session::command::ResetVirtualPads>(f.t), 1u);
}

TEST(InputCaptureApp, PauseReleasesAndUngrabsResumeGrabsAgain) {
  HookFixture f;
  std::vector<ui::ViewportCommand> commands;
  f.t.frame([&](App& app, ui::UiContext& ctx) { app.begin_input_capture(ctx, 6, {0, 0, 100, 100}, {0, 0, 1, 1}, true); });
  ASSERT_TRUE(f.t->input_capture);
  EXPECT_TRUE(f.t->input_capture->relative());
  EXPECT_EQ(f.t.log().find(ui_texts::kCaptureOn).size(), 1u);
  // W goes down and is never released by a key event, so the pause has something to let go.
  f.hook_frame({key_event('W', true)});
  f.hook_frame({key_event(keys::F9, true, ui::kCtrlAlt)}, true, &commands);
  // The host gets ReleaseAll in place of a KeyUp for W, and nothing for F9.
  EXPECT_EQ(f.sent(), (std::vector<Msg::Body>{Msg::KeyDown{0, 0x11, false}, Msg::ReleaseAll{}}))
      << "the shortcut never reaches the host";
  EXPECT_EQ(grabs(commands), std::vector{ui::CursorGrab::None});
  // Cleared with the pause, so after resuming W does not count as still held.
  EXPECT_TRUE(f.t->input_capture->held_keys.empty());
  f.hook_frame({key_event(keys::F9, true, ui::kCtrlAlt)}, true, &commands);
  EXPECT_FALSE(f.t->input_capture->paused);
  EXPECT_EQ(grabs(commands), std::vector{ui::CursorGrab::Locked});
  EXPECT_EQ(f.t.log().find(ui_texts::kCaptureResumed).size(), 1u);
}

TEST(InputCaptureApp, FullQueueCarriesFramesInOrderAndAClosedOneEndsTheCapture) {
  HookFixture f;
  f.capture(5);
  // The queue takes nothing, so the events of the next two frames wait in the App's carry list.
  f.t.session().input_capacity = 0;
  f.hook_frame({key_event(keys::A, true)});
  f.hook_frame({key_event(keys::A, false)});
  f.t.session().input_capacity = 64;
  f.hook_frame({key_event('B', true)});
  // All three frames went to the same stream and arrive as one batch, the carried events first.
  ASSERT_EQ(f.t.session().input.size(), 1u);
  EXPECT_EQ(f.t.session().input[0].stream, 5u);
  EXPECT_EQ(f.sent(), (std::vector<Msg::Body>{Msg::KeyDown{0, 0x1E, false}, Msg::KeyUp{0, 0x1E, false},
                                              Msg::KeyDown{0, 0x30, false}}));

  f.t.session().closed = true;
  f.hook_frame({key_event('B', false)});
  EXPECT_FALSE(f.t->input_capture) << "session gone: the capture ends";
  EXPECT_TRUE(f.t->input_carry.empty());
}

TEST(InputCaptureApp, ReleasesOfAnEndedCaptureStillReachTheirHost) {
  HookFixture f;
  f.capture(5);
  f.hook_frame({key_event('A', true)});
  // Full as of now: the batch with the press of A is in, and nothing more fits until the limit is
  // raised.
  f.t.session().input_capacity = f.t.session().input.size();
  // Ctrl+Alt+F11 ends the capture, but its release for stream 5 cannot be queued yet and has to
  // wait.
  f.hook_frame({key_event(keys::F11, true, ui::kCtrlAlt)});
  EXPECT_FALSE(f.t->input_capture);
  f.capture(6);  // another host, while the queue is still full
  f.t.session().input_capacity = 64;
  f.hook_frame({key_event('B', true)});
  // The press of A and its release for stream 5, then B for stream 6: waiting input is not merged
  // across streams.
  ASSERT_EQ(f.t.session().input.size(), 3u);
  EXPECT_EQ(f.t.session().input[1].stream, 5u) << "the release goes to the host that held the key";
  EXPECT_EQ(f.t.session().input[1].events.back().body, Msg::Body{Msg::ReleaseAll{}});
  EXPECT_EQ(f.t.session().input[2].stream, 6u);
  EXPECT_TRUE(f.t->input_carry.empty());
}

TEST(InputCaptureApp, StalledQueueFor600MsLeavesNoKeyHeldOnTheHost) {
  HookFixture f;
  f.capture(5);
  f.hook_frame({key_event('D', true)});
  // D is already down on the host when the queue stalls, so the host depends on a release that
  // comes later.
  f.t.session().input_capacity = f.t.session().input.size();
  for (int i = 0; i < 38; ++i) {  // 608 ms of frames
    std::vector<ui::RawEvent> events{ui::PointerMovedEvent{{float(i), 10}}};
    // The release of D falls into the stall. S goes down and up within it, so the host must get
    // both events or neither.
    if (i == 3) events.push_back(key_event('D', false));
    if (i == 4) events.push_back(key_event(keys::S, true));
    if (i == 5) events.push_back(key_event(keys::S, false));
    f.hook_frame(std::move(events));
  }
  f.t.session().input_capacity = 64;
  f.hook_frame();
  // Replays what was sent, keyed by scan code and extended flag. ReleaseAll is not counted, so D
  // must be cleared by a KeyUp of its own.
  std::set<std::pair<std::uint16_t, bool>> held;
  for (const auto& body : f.sent()) {
    if (auto* d = std::get_if<Msg::KeyDown>(&body)) held.emplace(d->scan, d->extended);
    if (auto* u = std::get_if<Msg::KeyUp>(&body)) held.erase({u->scan, u->extended});
  }
  EXPECT_TRUE(held.empty());
  const auto after = f.sent();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Msg::Body& b) { return std::holds_alternative<Msg::MouseAbs>(b); }), 0)
      << "stale positions are dropped";
  EXPECT_EQ(f.t.log().find(ui_texts::kStaleInputDropped).size(), 1u);
}

}  // namespace
}  // namespace tavimo::app
