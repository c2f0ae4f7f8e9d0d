/*
 * Checks how the program recognises its own injected input and keeps its own windows out of screen
 * capture. For input, a tag is recorded when something is injected, and a later event that matches
 * it is dropped and counted; the test window counts presses by origin on top of that. For capture,
 * a worker loop polls the window list, excludes new windows and restores them when told to stop.
 * The loop runs here on scripted dependencies, so no real window or delay is involved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "app/input/selfguard.hpp"
#include "core/log.hpp"
#include "platform/input_tag.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using GuardKind = GuardEvent::Kind;
using platform::TaggedInput;

struct SelfGuardFixture : ::testing::Test {
  core::ManualClock clock;
  core::Instant now() { return clock.now(); }
};

// A tag is good for one event: the first motion uses it up, so the same motion a millisecond later
// is treated as someone else's. An event without the XTest flag passes even while a matching tag
// waits.
TEST_F(SelfGuardFixture, OwnTaggedInputIsDroppedAndCounted) {
  const GuardEvent motion{GuardKind::PointerMotion, 0, true};
  const auto before = own_injected_messages();
  platform::record_injected_input(TaggedInput::Motion, 0, now());
  EXPECT_TRUE(count_own_injected_message(&motion, now() + 1ms));
  EXPECT_EQ(own_injected_messages(), before + 1);
  // The same motion again (another XTest client's) and one from a real device pass.
  EXPECT_FALSE(count_own_injected_message(&motion, now() + 2ms));
  platform::record_injected_input(TaggedInput::Motion, 0, now());
  const GuardEvent real{GuardKind::PointerMotion, 0, false};
  EXPECT_FALSE(count_own_injected_message(&real, now() + 2ms));
  EXPECT_FALSE(count_own_injected_message(nullptr, now()));
  // Focus and expose events are never examined, even with a tag waiting for their detail.
  platform::record_injected_input(TaggedInput::Key, 0, now());
  platform::record_injected_input(TaggedInput::Button, 0, now());
  for (GuardKind kind : {GuardKind::FocusChange, GuardKind::Exposed, GuardKind::Other}) {
    const GuardEvent e{kind, 0, true};
    EXPECT_FALSE(count_own_injected_message(&e, now() + 1ms));
  }
  EXPECT_EQ(own_injected_messages(), before + 1);
  clock.advance(1s);  // leave no fresh tag for the next case
}

// Ours are three presses (button 1, wheel button 4, key 38) and two releases; from elsewhere come
// two presses and two releases. The test checks the six counters by how much they grew, since they
// are not reset between tests.
TEST_F(SelfGuardFixture, TestWindowCountsPressesByOrigin) {
  const auto counters0 = test_window_counters();
  const auto own0 = own_injected_messages();
  auto at = now();
  // Injected by us: a left click (press and release), a wheel turn, a key press and release.
  for (auto [kind, detail] : {std::pair{GuardKind::ButtonDown, 1u}, {GuardKind::ButtonUp, 1u}, {GuardKind::ButtonDown, 4u},
                              {GuardKind::KeyDown, 38u}, {GuardKind::KeyUp, 38u}}) {
    // The tag must agree with the later event in kind and detail. A wheel turn arrives as a button
    // press, so it is tagged as a button.
    platform::record_injected_input(kind == GuardKind::KeyDown || kind == GuardKind::KeyUp ? TaggedInput::Key : TaggedInput::Button,
                                    detail, at);
    test_window_event({kind, detail, true}, at + 1ms);
  }
  // From elsewhere: another XTest client's click and a real key press and release.
  for (auto [kind, detail, xtest] : {std::tuple{GuardKind::ButtonDown, 3u, true}, {GuardKind::ButtonUp, 3u, true},
                                     {GuardKind::KeyDown, 40u, false}, {GuardKind::KeyUp, 40u, false}})
    test_window_event({kind, detail, xtest}, at + 1ms);
  test_window_event({GuardKind::FocusChange, 0, true}, at + 1ms);
  const auto c = test_window_counters();
  const std::array<std::uint64_t, 6> delta = {c[0] - counters0[0], c[1] - counters0[1], c[2] - counters0[2],
                                              c[3] - counters0[3], c[4] - counters0[4], c[5] - counters0[5]};
  // The growth adds up to 5, one for each press: three of ours and two from elsewhere. The
  // releases and the focus change add nothing.
  EXPECT_EQ(delta, (std::array<std::uint64_t, 6>{1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(own_injected_messages() - own0, 5u) << "releases are filtered too, never counted as keys or clicks";
  clock.advance(1s);
}

TEST(SelfGuardWindow, SitsInTheMiddleOfTheMonitor) {
  // The monitor's origin is added after centring: 1920 + (1920 - 480) / 2 = 2640 and (1080 - 320)
  // / 2 = 380.
  EXPECT_EQ(test_window_placement(1920, 0, 1920, 1080), (platform::TestWindowPlacement{2640, 380, 480, 320}));
  // Odd remainders round down: 801 / 2 gives 400 and 401 / 2 gives 200.
  EXPECT_EQ(test_window_placement(0, 0, 1281, 721), (platform::TestWindowPlacement{400, 200, 480, 320}));
}

// The worker over a scripted window list; each sleep runs the next step of the script.
struct ExclusionScript {
  std::vector<std::uint64_t> windows;
  std::vector<std::pair<std::uint64_t, bool>> calls;
  std::vector<std::function<void()>> steps;
  std::size_t sleeps = 0;

  // The returned functions hold a pointer to this script, so it must outlive the loop that uses
  // them.
  ExclusionDeps deps() {
    ExclusionDeps d;
    d.own_windows = [this] { return windows; };
    d.set_affinity = [this](std::uint64_t w, bool exclude) { calls.emplace_back(w, exclude); };
    d.sleep = [this](core::Duration step) {
      EXPECT_EQ(step, 250ms);
      // Past the last step a sleep does nothing, so a script has to set the stop flag in one of
      // its steps or the loop would not end.
      if (sleeps < steps.size()) steps[sleeps]();
      ++sleeps;
    };
    return d;
  }
};

TEST(SelfGuardExclusion, ExcludesEachOwnWindowOnceAndRestoresAllOnStop) {
  core::log::Capture log;
  std::atomic<bool> stop{false};
  ExclusionScript script;
  script.windows = {11, 12};
  // Window 13 appears during the first sleep and is excluded on the second pass. The empty step
  // gives a pass with no new window, which must cause no calls, and the third step stops the loop.
  script.steps = {[&] { script.windows.push_back(13); }, [&] {}, [&] { stop = true; }};
  auto deps = script.deps();
  capture_exclusion_loop(stop, deps);
  using C = std::pair<std::uint64_t, bool>;
  EXPECT_EQ(script.calls, (std::vector<C>{{11, true}, {12, true}, {13, true}, {11, false}, {12, false}, {13, false}}));
  const auto on = log.find("janelas do app fora da captura");
  ASSERT_EQ(on.size(), 1u);
  // The line is logged once, with the 2 windows of the first pass; window 13 does not produce
  // another.
  EXPECT_EQ(*on[0].field("janelas"), "2");
  EXPECT_EQ(log.find("janelas do app de volta à captura").size(), 1u);
}

// With the flag set beforehand the loop excludes nothing and so has nothing to restore, but the
// closing line is still logged.
TEST(SelfGuardExclusion, StopAlreadySetTouchesNothing) {
  core::log::Capture log;
  std::atomic<bool> stop{true};
  ExclusionScript script;
  script.windows = {11};
  auto deps = script.deps();
  capture_exclusion_loop(stop, deps);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(log.find("fora da captura").empty());
  EXPECT_EQ(log.find("janelas do app de volta à captura").size(), 1u);
}

TEST(SelfGuardExclusion, X11AffinityFailsWithoutFallback) {
  core::log::Capture log;
  set_display_affinity(0x400001, true);
  const auto lines = log.find("afinidade de exibição");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("fallback"), "false");
  EXPECT_EQ(*lines[0].field("exclude"), "true");
}

TEST(SelfGuardExclusion, HandleStartsAndStopsTheWorker) {
  std::atomic<int> made{0};
  ExclusionScript script;
  script.windows = {5};
  CaptureExclusion exclusion([&] {
    ++made;
    ExclusionDeps d;
    d.own_windows = [] { return std::vector<std::uint64_t>{5}; };
    d.set_affinity = [](std::uint64_t, bool) {};
    // Yielding in place of a real 250 ms wait lets the worker notice the stop quickly.
    d.sleep = [](core::Duration) { std::this_thread::yield(); };
    return d;
  });
  exclusion.start_capture_exclusion(false);
  EXPECT_FALSE(exclusion.running());
  exclusion.start_capture_exclusion(true);
  exclusion.start_capture_exclusion(true);
  EXPECT_TRUE(exclusion.running());
  exclusion.start_capture_exclusion(false);
  EXPECT_FALSE(exclusion.running());
  // The second start found a worker running and the stops need no dependencies, so the factory ran
  // once.
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace tavimo::input
