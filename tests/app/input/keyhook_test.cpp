/*
 * Plays hand-made key events into keyhook_proc and checks the verdict, the control messages that
 * reach the session queue and the counters. The fixture starts a hook over a key source that
 * delivers nothing by itself, so the test thread calls the procedure directly. A typical test arms
 * the hook with a stream number and a shortcut table, plays keys, then drains the queue with
 * received(). The counters are shared by the tests, so a check either compares with an earlier
 * reading or relies on the zeroing that comes with arming another stream.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/input/keyhook.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using CM = protocol::ControlMessage;
using V = HookVerdict;

// dispatch() sleeps for its timeout and never calls the callback, so the hook can run its loop
// without adding events to those the test plays.
class FakeKeySource final : public KeySource {
public:
  explicit FakeKeySource(std::shared_ptr<std::atomic<int>> installs) : installs_(std::move(installs)) {}
  std::expected<void, std::string> install() override {
    ++*installs_;
    return {};
  }
  void remove() override {}
  void dispatch(core::Duration timeout, const std::function<HookVerdict(const KeyEvent&)>&) override {
    std::this_thread::sleep_for(timeout);
  }
  ModifierFlags modifiers() override { return seed; }
  ModifierFlags seed{};

private:
  // Shared with the fixture because the hook owns the source once started; atomic because the test
  // polls it while another thread may be in install().
  std::shared_ptr<std::atomic<int>> installs_;
};

KeyEvent down(std::uint32_t vk, std::uint32_t scan, bool extended = false) { return {vk, scan, false, false, extended, 0}; }
KeyEvent up(std::uint32_t vk, std::uint32_t scan, bool extended = false) { return {vk, scan, true, false, extended, 0}; }
// Sets both fields because the hook needs both: the flag says the key is synthetic, and extra
// tells whose it is.
KeyEvent injected(KeyEvent e, std::uint64_t extra) {
  e.injected = true;
  e.extra = extra;
  return e;
}

CM kd(std::uint16_t scan, bool ext = false) { return CM{CM::KeyDown{0, scan, ext}}; }
CM ku(std::uint16_t scan, bool ext = false) { return CM{CM::KeyUp{0, scan, ext}}; }

struct KeyHookFixture : ::testing::Test {
  core::ManualClock clock;
  std::optional<std::string> marker_env;
  std::shared_ptr<std::atomic<int>> installs = std::make_shared<std::atomic<int>>(0);
  std::pair<core::Sender<session::RemoteInputBatch>, core::Receiver<session::RemoteInputBatch>> channel =
      core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
  std::unique_ptr<KeyHook> hook;
  KeyHookCounters& c = keyhook_counters();

  void SetUp() override {
    KeyHookOptions options;
    options.clock = &clock;
    options.test_marker_env = [this] { return marker_env; };
    hook = start_keyhook(std::make_unique<FakeKeySource>(installs), options);
    ASSERT_NE(hook, nullptr);
  }
  // Ends the hook while clock and marker_env, which its options refer to, still exist.
  void TearDown() override { hook.reset(); }

  HookArmRequest request(std::uint64_t stream = 7, std::vector<HookHotkey> table = {}, bool echo = true) {
    return {std::move(table), session::LoopSender(channel.first, session::LoopWaker{}), stream, {}, echo};
  }
  // Every event the session got, in order, with the stream of each batch checked.
  std::vector<CM> received(std::uint64_t stream = 7) {
    std::vector<CM> out;
    // try_recv() does not wait, so the loop stops once the queue is empty. Batches without events,
    // used below to fill the queue, add nothing to the result.
    while (auto b = channel.second.try_recv()) {
      EXPECT_EQ(b->stream, stream);
      out.insert(out.end(), b->events.begin(), b->events.end());
    }
    return out;
  }
  V key(const KeyEvent& e) { return keyhook_proc(kHookAction, &e); }
};

// The second call has a code other than kHookAction and a null event, so it must pass without
// reading the event. It adds to calls but not to not_armed, hence +2 against +1.
TEST_F(KeyHookFixture, NotArmedPassesAndCountsOnlyCalls) {
  const auto calls = c.calls.load(), not_armed = c.not_armed.load(), downs = c.downs.load();
  EXPECT_EQ(key(down(0x41, 0x1E)), V::Pass);
  EXPECT_EQ(keyhook_proc(1, nullptr), V::Pass);
  EXPECT_EQ(c.calls.load(), calls + 2);
  EXPECT_EQ(c.not_armed.load(), not_armed + 1);
  EXPECT_EQ(c.downs.load(), downs);
}

// Swallowed does not mean sent. With Ctrl+Alt+F11 the host gets the press and release of both
// modifiers, while F11 is swallowed in both directions and leaves id 0.
TEST_F(KeyHookFixture, KeyRules) {
  const std::vector<HookHotkey> table = {{0x7A, 0, true, true, false, false}};  // Ctrl+Alt+F11
  struct Step {
    KeyEvent event;
    V verdict;
  };
  // Some rows change the key on its way out: Pause arrives as 0x45 and leaves as 0xE11D,
  // Ctrl+Break gains the extended flag and Num Lock loses it. A zero scan code for key 0x41
  // becomes 0x1E, but key 0xFF has no entry and passes.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<CM> sent;
    std::vector<std::uint8_t> ids;
  } cases[] = {
      {"Ctrl+Alt+F11 stays local",
       {{down(0xA2, 0x1D), V::Swallow}, {down(0xA4, 0x38), V::Swallow}, {down(0x7A, 0x57), V::Swallow},
        {up(0x7A, 0x57), V::Swallow}, {up(0xA4, 0x38), V::Swallow}, {up(0xA2, 0x1D), V::Swallow}},
       {kd(0x1D), kd(0x38), ku(0x38), ku(0x1D)},
       {0}},
      {"an extra Shift goes to the host",
       {{down(0xA2, 0x1D), V::Swallow}, {down(0xA0, 0x2A), V::Swallow}, {down(0xA4, 0x38), V::Swallow},
        {down(0x7A, 0x57), V::Swallow}},
       {kd(0x1D), kd(0x2A), kd(0x38), kd(0x57)},
       {}},
      {"a held key is sent once, an unseen key-up still",
       {{down(0x41, 0x1E), V::Swallow}, {down(0x41, 0x1E), V::Swallow}, {down(0x41, 0x1E), V::Swallow},
        {up(0x41, 0x1E), V::Swallow}, {up(0x42, 0x30), V::Swallow}},
       {kd(0x1E), ku(0x1E), ku(0x30)},
       {}},
      {"AltGr's fake left Ctrl is dropped, right Alt extended",
       {{down(0xA2, 0x21D), V::Swallow}, {down(0xA5, 0x38, true), V::Swallow}},
       {kd(0x38, true)},
       {}},
      {"Pause, Ctrl+Break, Num Lock",
       {{down(0x13, 0x45), V::Swallow}, {down(0x03, 0x46), V::Swallow}, {down(0x90, 0x45, true), V::Swallow}},
       {kd(0xE11D), kd(0x46, true), kd(0x45)},
       {}},
      {"a zero scan code is looked up in the key table",
       {{down(0x41, 0), V::Swallow}, {down(0xFF, 0), V::Pass}},
       {kd(0x1E)},
       {}},
      {"injected by another program passes, ours is swallowed",
       {{injected(down(0x41, 0x1E), 5), V::Pass}, {injected(down(0x41, 0x1E), kProgramInputTag), V::Swallow}},
       {},
       {}},
  };
  for (auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    hook->arm(request(7, table));
    for (const auto& s : c0.steps) EXPECT_EQ(key(s.event), s.verdict);
    EXPECT_EQ(received(), c0.sent);
    EXPECT_EQ(hook->take_shortcut_ids(), c0.ids);
    // The extra Shift case, for one, ends with keys still down. Disarming queues their releases,
    // which are drained next so that they do not show up in the following case.
    hook->arm(std::nullopt);
    (void)received();
  }
}

// The six events fall into three groups: Ctrl and Alt are sent (2), the first F11 press fires the
// shortcut (1 local), and its two repeats and its release are swallowed (3). By direction they are
// 5 downs and 1 up.
TEST_F(KeyHookFixture, CountersOfAShortcutAndOfInjectedInput) {
  hook->arm(request(7, {{0x7A, 0, true, true, false, false}}));
  for (const auto& e : {down(0xA2, 0x1D), down(0xA4, 0x38), down(0x7A, 0x57), down(0x7A, 0x57), down(0x7A, 0x57),
                        up(0x7A, 0x57)})
    key(e);
  EXPECT_EQ(hook->take_shortcut_ids(), std::vector<std::uint8_t>{0}) << "a held shortcut fires once";
  EXPECT_EQ(c.local.load(), 1u);
  EXPECT_EQ(c.swallowed.load(), 3u);
  EXPECT_EQ(c.sent.load(), 2u);
  EXPECT_EQ(c.downs.load(), 5u);
  EXPECT_EQ(c.ups.load(), 1u);
  key(injected(down(0x41, 0x1E), 5));
  key(injected(down(0x41, 0x1E), kProgramInputTag));
  EXPECT_EQ(c.injected_passed.load(), 1u);
  EXPECT_EQ(c.host_echo.load(), 1u);
  // Host echo off: our own injected key passes.
  hook->arm(std::nullopt);
  hook->arm(request(8, {}, false));
  EXPECT_EQ(key(injected(down(0x41, 0x1E), kProgramInputTag)), V::Pass);
  // Still 1 because arming stream 8 zeroed the count from the first half; otherwise this would be
  // 2.
  EXPECT_EQ(c.injected_passed.load(), 1u);
}

// The marked event is injected, so with the test mode off it passes like another program's input.
// With the mode on it is handled as a real key and sent to the host.
TEST_F(KeyHookFixture, TestMarkerOnlyWithExactlyOne) {
  EXPECT_TRUE(keyhook_test_mode("1"));
  for (const char* v : {"true", " 1", "1 ", "0", ""}) EXPECT_FALSE(keyhook_test_mode(std::string(v))) << v;
  EXPECT_FALSE(keyhook_test_mode(std::nullopt));
  const KeyEvent marked = injected(down(0x41, 0x1E), kKeyhookTestMarker);
  marker_env = "true";
  hook->arm(request(7));
  EXPECT_EQ(key(marked), V::Pass);
  hook->arm(std::nullopt);
  marker_env = "1";
  hook->arm(request(8));
  EXPECT_EQ(key(marked), V::Swallow);
  EXPECT_EQ(received(8), std::vector<CM>{kd(0x1E)});
}

TEST_F(KeyHookFixture, FullQueueKeepsEventsInOrderAndClosedDropsThem) {
  hook->arm(request(7));
  for (std::size_t i = 0; i < session::kRemoteInputQueue; ++i)
    ASSERT_TRUE(channel.first.try_send(session::RemoteInputBatch{{}, 7}));
  // The scan codes differ although the virtual key is the same, so none of these is taken for a
  // repeat. Each press finds the queue full, which gives 3.
  for (std::uint32_t scan : {0x10u, 0x11u, 0x12u}) EXPECT_EQ(key(down(0x41, scan)), V::Swallow);
  EXPECT_EQ(c.queue_full.load(), 3u);
  (void)received();
  // A new key is what triggers the next attempt. There is room now, and the three kept events go
  // out ahead of it.
  key(down(0x41, 0x13));
  EXPECT_EQ(received(), (std::vector<CM>{kd(0x10), kd(0x11), kd(0x12), kd(0x13)}));
  channel.second.close();
  // A closed queue still swallows the key but does not count as a full one.
  EXPECT_EQ(key(down(0x41, 0x14)), V::Swallow);
  EXPECT_EQ(c.queue_full.load(), 3u);
}

// Arming the stream that is already armed keeps the table, the counters and the held keys, and
// only offers the unsent events again.
TEST_F(KeyHookFixture, ArmingTheSameStreamKeepsTheStateAndReoffersPending) {
  core::log::Capture log;
  hook->arm(request(7, {{0x7A, 0, false, false, false, false}}));
  for (std::size_t i = 0; i < session::kRemoteInputQueue; ++i)
    ASSERT_TRUE(channel.first.try_send(session::RemoteInputBatch{{}, 7}));
  key(down(0x41, 0x1E));
  // A changed table on the same stream is not taken.
  hook->arm(request(7, {{0x7B, 1, false, false, false, false}}));
  EXPECT_EQ(c.queue_full.load(), 2u) << "re-offered, still full";
  (void)received();
  hook->arm(request(7, {{0x7B, 1, false, false, false, false}}));
  EXPECT_EQ(received(), std::vector<CM>{kd(0x1E)});
  // 0x7A still fires id 0 from the first table and 0x7B goes to the host as an ordinary key, which
  // shows that the second table was ignored.
  EXPECT_EQ(key(down(0x7A, 0x57)), V::Swallow);
  EXPECT_EQ(key(down(0x7B, 0x58)), V::Swallow);
  EXPECT_EQ(hook->take_shortcut_ids(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(log.find("hook de teclado armado").size(), 1u);
  EXPECT_EQ(c.downs.load(), 3u);
  // Another stream: rebuilt, counters zeroed, the keys held for the first host let go.
  const auto armings = c.armings.load();
  hook->arm(request(9));
  EXPECT_EQ(c.armings.load(), armings + 1);
  EXPECT_EQ(c.downs.load(), 0u);
  // The releases carry the old stream number, 7, which received() expects by default. 0x57 gets
  // none because the host was never sent its press.
  EXPECT_EQ(received(), (std::vector<CM>{kd(0x58), ku(0x1E), ku(0x58)}));
  EXPECT_EQ(log.find("hook de teclado armado").size(), 2u);
}

// The repeat adds no message, so a single release balances the single press. Without it the key
// would stay down on the host.
TEST_F(KeyHookFixture, DisarmingLetsGoOfHeldKeys) {
  core::log::Capture log;
  hook->arm(request(7));
  key(down(0x41, 0x1E));
  key(down(0x41, 0x1E));
  hook->arm(std::nullopt);
  EXPECT_EQ(received(), (std::vector<CM>{kd(0x1E), ku(0x1E)}));
  EXPECT_FALSE(hook->armed());
  ASSERT_EQ(log.find("hook de teclado desarmado").size(), 1u);
  EXPECT_EQ(*log.find("hook de teclado desarmado")[0].field("stream"), "7");
  EXPECT_EQ(key(down(0x41, 0x1E)), V::Pass);
}

// A modifier pressed before arming gives the hook no event to see. The source reports left Ctrl as
// down, so 0x41 alone already matches the Ctrl shortcut with id 3.
TEST_F(KeyHookFixture, ModifiersAreSeededFromTheSource) {
  auto seeded = std::make_unique<FakeKeySource>(installs);
  seeded->seed = {true, false, false, false, false, false, false, false};  // left Ctrl held at arming
  KeyHookOptions options;
  options.clock = &clock;
  hook.reset();
  hook = start_keyhook(std::move(seeded), options);
  hook->arm(request(7, {{0x41, 3, true, false, false, false}}));
  EXPECT_EQ(key(down(0x41, 0x1E)), V::Swallow);
  EXPECT_EQ(hook->take_shortcut_ids(), std::vector<std::uint8_t>{3});
}

// The number passed in is how many keys reached the window. Two calls in a row with such keys, and
// none seen by the hook, cause a reinstall, but not within a second of the last one.
TEST_F(KeyHookFixture, WatchdogReinstallsAndCountsTheWindow) {
  core::log::Capture log;
  EXPECT_FALSE(keyhook_watchdog(*hook, 5)) << "not armed";
  hook->arm(request(7));
  EXPECT_FALSE(keyhook_watchdog(*hook, 0));
  const auto reinstalls = c.reinstalls.load();
  keyhook_watchdog(*hook, 1);  // run 1
  keyhook_watchdog(*hook, 1);  // run 2: reinstall
  EXPECT_EQ(c.reinstalls.load(), reinstalls + 1);
  clock.advance(300ms);
  keyhook_watchdog(*hook, 1);
  keyhook_watchdog(*hook, 1);
  EXPECT_EQ(c.reinstalls.load(), reinstalls + 1) << "within a second of the last";
  // 300 + 700 ms is exactly one second, which is enough. The run kept growing while the limit held
  // it back, so one more call reinstalls at once.
  clock.advance(700ms);
  keyhook_watchdog(*hook, 1);
  EXPECT_EQ(c.reinstalls.load(), reinstalls + 2);
  EXPECT_EQ(log.find("teclas chegaram à janela sem passar por ele").size(), 2u);
  // A key the hook saw resets the run without counting the call's own keys.
  key(down(0x41, 0x1E));
  clock.advance(2s);
  keyhook_watchdog(*hook, 1);  // run 0
  keyhook_watchdog(*hook, 1);  // run 1
  EXPECT_EQ(c.reinstalls.load(), reinstalls + 2) << "the run starts again after a seen key";
  keyhook_watchdog(*hook, 1);
  EXPECT_EQ(c.reinstalls.load(), reinstalls + 3);

  clock.advance(2s);
  // The result depends on how many keys add up within a second: 150 is still under the limit, 60
  // more at the same clock time make 210 and return true, and a second later the 5 count afresh.
  EXPECT_FALSE(keyhook_watchdog(*hook, 150));
  EXPECT_TRUE(keyhook_watchdog(*hook, 60));
  clock.advance(1s);
  EXPECT_FALSE(keyhook_watchdog(*hook, 5));
}

TEST_F(KeyHookFixture, CountersJson) {
  hook->arm(request(7));
  const std::string json = keyhook_counters_json();
  EXPECT_EQ(json.rfind("{\"armings\":", 0), 0u) << json;
  const char* keys[] = {"armings", "bypass", "calls", "downs", "host_echo", "injected_passed", "local",
                        "not_armed", "pumps", "queue_full", "reinstalls", "sent", "swallowed", "ups"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // Each search starts at the previous hit, so a name that is present but out of order is not
    // found either.
    const auto found = json.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " in order in " << json;
    at = found;
  }
  EXPECT_NE(json.find("\"downs\":0"), std::string::npos);
}

TEST_F(KeyHookFixture, ThreadInstallsOnArming) {
  hook->arm(request(7));
  // The install happens on another thread after arm() returns, so the test polls in real time. A
  // timeout after 5 s shows up as 0 in the check below.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (installs->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(installs->load(), 1);
}

}  // namespace
}  // namespace tavimo::input
