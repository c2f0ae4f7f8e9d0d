// Input capture without a window: raw toolkit events into remote input, the batch's coalescing, and the
// carry-over of refused batches.
#include <gtest/gtest.h>

#include <set>

#include "app/ui/input_capture.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

using Msg = protocol::ControlMessage;
namespace keys = ui::keys;

// When no physical key is given the logical one stands in, so events built here carry a physical
// position. Pass both to imitate a keyboard layout that moves keys.
ui::KeyEvent key(int logical, bool pressed, ui::Modifiers mods = {}, std::optional<int> physical = std::nullopt,
                 bool repeat = false) {
  return ui::KeyEvent{logical, physical ? physical : std::optional<int>(logical), pressed, repeat, mods};
}

// Keeps just the message bodies, so comparisons check content and order and ignore whatever else
// an event carries.
std::vector<Msg::Body> bodies(const std::vector<RemoteInputEvent>& events) {
  std::vector<Msg::Body> out;
  for (const auto& e : events) out.push_back(e.body);
  return out;
}

// A capture over a 200 x 100 video at (100, 50) showing the whole frame, the control bar below it.
InputCapture desktop_capture() {
  InputCapture c;
  c.stream = 7;
  // The rectangle is left, top, right, bottom, which gives the 200 x 100 size. The bar set below
  // covers rows 120 to 150, so a point such as (200, 140) lies inside both rectangles and the bar
  // has to win.
  c.video_rect = {100, 50, 300, 150};
  c.source_uv = {0, 0, 1, 1};
  c.control_overlay_rect = ui::Rect{{100, 120}, {300, 150}};
  c.mouse_mode = 2;
  return c;
}

// After translate, `events` holds what is left for the UI, while `capture.events` holds what goes
// to the host. The capture lives for the whole test, so held buttons, fractions and flags pass
// from one call to the next.
struct InputCaptureFixture : ::testing::Test {
  InputCapture capture = desktop_capture();
  std::vector<ui::RawEvent> events;
  CaptureAction translate(std::vector<ui::RawEvent> in) {
    events = std::move(in);
    return capture.translate_events(events, 1.0f);
  }
};

using InputCaptureTranslate = InputCaptureFixture;

TEST_F(InputCaptureTranslate, CtrlAltShortcutsPauseResumeEndAndCycleWithoutReachingTheHost) {
  EXPECT_EQ(translate({key(keys::F9, true, ui::kCtrlAlt)}), CaptureAction::Pause);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(capture.events.empty());
  EXPECT_EQ(translate({key(keys::F8, true, ui::kCtrlAlt)}), CaptureAction::CycleOverlay);
  EXPECT_EQ(translate({key(keys::F11, true, ui::kCtrlAlt)}), CaptureAction::End);
  // This also shows that returning Pause or End changes nothing by itself: after both, the key
  // still reaches the host batch. F9 is 0x43, eight after F1 at 0x3B.
  EXPECT_EQ(translate({key(keys::F9, true, ui::kCtrl)}), CaptureAction::None) << "Ctrl alone is a key for the host";
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::KeyDown{0, 0x43, false}}));

  // Pausing is a flag on the capture, set by hand here. While it is set, the pointer move and the
  // A key stay with the UI, and the same Ctrl+Alt+F9 now means Resume.
  capture.paused = true;
  EXPECT_EQ(translate({ui::PointerMovedEvent{{10, 10}}, key(keys::A, true), key(keys::F9, true, ui::kCtrlAlt)}),
            CaptureAction::Resume);
  ASSERT_EQ(events.size(), 2u) << "paused: the UI keeps everything but the shortcut";
  EXPECT_TRUE(capture.events.empty());
  EXPECT_TRUE(capture.pointer_known);
  // Losing focus ends the capture even while paused, and the UI still receives the focus event.
  EXPECT_EQ(translate({ui::FocusEvent{false}}), CaptureAction::End);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(InputCaptureTranslate, AbsolutePositionsMapOverTheShownFrame) {
  // The point is halfway across and down the video: (200 - 100) / 200 = 0.5, and 0.5 * 65535 =
  // 32767.5, which rounds to 32768.
  translate({ui::PointerMovedEvent{{200, 100}}});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::MouseAbs{0, 32768, 32768}}));

  // Both moves fall in one batch. The first is inside the video and becomes pending, then the
  // second, one pixel left of the edge at 100, withdraws it, so the host never sees a stale
  // position.
  translate({ui::PointerMovedEvent{{150, 60}}, ui::PointerMovedEvent{{99, 60}}});
  EXPECT_FALSE(capture.abs_pending) << "left of the video: the pending position is cleared";
  EXPECT_TRUE(capture.take_batch().empty());

  // A zoomed view showing the right half of the frame.
  capture.source_uv = {0.5f, 0, 1, 1};
  // The left edge of the view is now the middle of the frame: u = 0.5 gives 32768, while the top
  // edge gives 0.
  translate({ui::PointerMovedEvent{{100, 50}}});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::MouseAbs{0, 32768, 0}}));
  // Left and right are both 100, so there is no width to divide the position by.
  capture.video_rect = {100, 50, 100, 150};
  translate({ui::PointerMovedEvent{{100, 60}}});
  EXPECT_TRUE(capture.take_batch().empty()) << "an empty video rectangle sends nothing";
}

TEST_F(InputCaptureTranslate, RelativeMotionAndWheelKeepTheirFractions) {
  capture.mouse_mode = 1;
  std::vector<std::vector<Msg::Body>> batches;
  // The remainder is kept between batches. The sum goes 0.4, which rounds to 0, then 0.8, which
  // rounds to 1 and leaves -0.2, then 0.2, which rounds to 0. Dropping fractions would lose slow
  // movement altogether.
  for (int i = 0; i < 3; ++i) {
    translate({ui::MouseMotionEvent{{0.4f, -0.4f}}});
    batches.push_back(bodies(capture.take_batch()));
  }
  EXPECT_EQ(batches, (std::vector<std::vector<Msg::Body>>{{}, {Msg::MouseMove{0, 1, -1}}, {}}));

  // The wheel sends whole notches of 120. One and a half lines give one notch and keep half, and
  // the next half line completes the second notch.
  translate({ui::WheelEvent{{0, 1.5f}, ui::WheelUnit::Line, {}}});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::Wheel{0, 0, 120}}));
  translate({ui::WheelEvent{{0, 0.5f}, ui::WheelUnit::Line, {}}});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::Wheel{0, 0, 120}}));
  // A page counts as three lines, hence -360. The two events use different axes and units yet
  // merge into one message, with 250 points giving two whole notches sideways.
  translate({ui::WheelEvent{{0, -1}, ui::WheelUnit::Page, {}}, ui::WheelEvent{{250, 0}, ui::WheelUnit::Point, {}}});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::Wheel{0, 240, -360}}));
  capture.motion = {-2.5f, 2.5f};
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::MouseMove{0, -3, 3}})) << "halves away from zero";
  // Motion beyond the 16-bit range is clamped to its ends instead of wrapping round to the
  // opposite direction.
  capture.motion = {1e6f, -1e6f};
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::MouseMove{0, 32767, -32768}}));
}

TEST_F(InputCaptureTranslate, ButtonsBelongToWhereTheyWerePressed) {
  // Left press over the control bar, release over the video: both for the UI.
  translate({ui::PointerButtonEvent{{200, 140}, 0, true, {}}, ui::PointerMovedEvent{{200, 90}},
             ui::PointerButtonEvent{{200, 90}, 0, false, {}}});
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(capture.take_batch().empty());
  EXPECT_EQ(capture.ui_buttons, 0);

  // Right press over the video, release over the bar: both for the host, each after its position.
  translate({ui::PointerButtonEvent{{200, 100}, 1, true, {}}, ui::PointerMovedEvent{{200, 125}},
             ui::PointerButtonEvent{{200, 125}, 1, false, {}}});
  ASSERT_EQ(events.size(), 1u) << "the UI only sees the pointer leave it";
  // The input had no such event: the capture puts it in so that the UI drops its hover state while
  // the host has the pointer.
  EXPECT_TRUE(std::holds_alternative<ui::PointerGoneEvent>(events[0]));
  EXPECT_EQ(bodies(capture.take_batch()),
            (std::vector<Msg::Body>{Msg::MouseAbs{0, 32768, 32768}, Msg::Button{0, 2, true},
                                    Msg::MouseAbs{0, 32768, 49151}, Msg::Button{0, 2, false}}));
  EXPECT_EQ(capture.host_buttons, 0);

  // Back into the bar the UI sees the pointer again; leaving it, the UI sees it go.
  translate({ui::PointerMovedEvent{{200, 140}}, ui::PointerMovedEvent{{200, 100}}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ui::PointerMovedEvent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<ui::PointerGoneEvent>(events[1]));
}

TEST_F(InputCaptureTranslate, KeysGoByPhysicalPositionAndClipboardShortcutsAsKeys) {
  // A layout that puts Z where the US layout has Y: the host gets Y's position.
  translate({key(keys::Z, true, {}, keys::Y), key(keys::Z, false, {}, keys::Y)});
  EXPECT_EQ(bodies(capture.take_batch()),
            (std::vector<Msg::Body>{Msg::KeyDown{0, 0x15, false}, Msg::KeyUp{0, 0x15, false}}));
  translate({key(keys::Right, true, {}, std::nullopt)});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::KeyDown{0, 0x4D, true}}));

  // The toolkit reports Ctrl+C as a copy event, so it is turned back into a press of C, scan code
  // 46. The text event is swallowed without a message, as sending it too would type the letter
  // twice.
  translate({ui::CopyEvent{}, ui::TextEvent{"c"}});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::KeyDown{0, 46, false}}));
  // A copy event has no release of its own, so the key is recorded as held.
  EXPECT_TRUE(capture.held_keys.contains(ScanKey{46, false}));
  // Paste becomes V (47) and cut becomes X (45). The pasted text "x" itself is not sent.
  translate({ui::PasteEvent{"x"}, ui::CutEvent{}});
  EXPECT_EQ(bodies(capture.take_batch()), (std::vector<Msg::Body>{Msg::KeyDown{0, 47, false}, Msg::KeyDown{0, 45, false}}));

  constexpr int kF25 = 314;
  translate({key(keys::A, true, {}, std::nullopt, true), key(kF25, true), key(kF25, false)});
  EXPECT_TRUE(capture.take_batch().empty()) << "repeats and keys without a scan code stay home";

  // Both focus events stay in the UI's list, and the loss decides the result.
  EXPECT_EQ(translate({ui::FocusEvent{true}, ui::FocusEvent{false}}), CaptureAction::End);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(InputCaptureTranslate, ArmedHookCountsWindowKeysAndAStoppedFallbackSendsNone) {
  capture.hook_armed = true;
  // The position (0, 0) lies outside the video and adds no message, so the batch of 2 is the A
  // press and the copied C.
  translate({key(keys::A, true), ui::CopyEvent{}, ui::PointerMovedEvent{{0, 0}}});
  EXPECT_EQ(capture.toolkit_key_count, 2u);
  EXPECT_EQ(capture.take_batch().size(), 2u) << "the fallback still forwards";
  capture.fallback_stopped = true;
  translate({key(keys::A, false), ui::PasteEvent{}});
  // Counting goes on after the fallback stops: the A release and the paste take the count from 2
  // to 4 although nothing is sent.
  EXPECT_EQ(capture.toolkit_key_count, 4u);
  EXPECT_TRUE(capture.take_batch().empty());
}

// The rows probe the places where a plain offset would fail. Digit 0 comes after 9 (0x0B after
// 0x0A), F11 jumps from 0x44 to 0x57, and 313 leaves the run that ends at 0x6E. The flag separates
// extended keys, such as right Control, from those sharing their code.
TEST(InputCaptureKeys, TableEntries) {
  struct Case {
    int key;
    std::optional<ScanKey> scan;
  } cases[] = {
      {keys::A, ScanKey{0x1E, false}},          {keys::Z, ScanKey{0x2C, false}},
      {keys::Digit0, ScanKey{0x0B, false}},     {keys::Digit0 + 1, ScanKey{0x02, false}},
      {keys::Digit0 + 9, ScanKey{0x0A, false}}, {keys::F1, ScanKey{0x3B, false}},
      {keys::F1 + 9, ScanKey{0x44, false}},     {keys::F11, ScanKey{0x57, false}},
      {302, ScanKey{0x64, false}},              {312, ScanKey{0x6E, false}},
      {313, ScanKey{0x76, false}},              {314, std::nullopt},
      {keys::RightControl, ScanKey{0x1D, true}}, {keys::LeftSuper, ScanKey{0x5B, true}},
      {keys::Delete, ScanKey{0x53, true}},      {334, ScanKey{0x4E, false}},
      {162, ScanKey{0x56, false}},              {39, ScanKey{0x28, false}},
      {keys::KeypadEnter, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_code_of(c.key), c.scan) << c.key;
}

// A session queue that is full while `full` is set, applying what it accepts to a host's held keys.
struct FakeInputHost {
  bool full = false;
  bool closed = false;
  std::set<ScanKey> held;
  std::set<int> buttons;
  std::vector<std::vector<Msg::Body>> batches;
  // The sender captures this host by pointer, so the host must outlive it. The flags are read at
  // each call, Closed is checked before Full, and a refusal hands the batch back unrecorded so the
  // caller can carry it.
  InputBatchSender sender() {
    return [this](session::RemoteInputBatch batch) -> std::expected<void, core::Rejected<session::RemoteInputBatch>> {
      if (closed) return std::unexpected(core::Rejected<session::RemoteInputBatch>{core::SendFailure::Closed, batch});
      if (full) return std::unexpected(core::Rejected<session::RemoteInputBatch>{core::SendFailure::Full, batch});
      batches.push_back(bodies(batch.events));
      for (const auto& e : batch.events) {
        if (auto* d = std::get_if<Msg::KeyDown>(&e.body)) held.emplace(d->scan, d->extended);
        // Erasing a key that is not held does nothing, so a release without its press is harmless
        // here.
        if (auto* u = std::get_if<Msg::KeyUp>(&e.body)) held.erase({u->scan, u->extended});
        if (auto* b = std::get_if<Msg::Button>(&e.body)) {
          if (b->pressed)
            buttons.insert(b->button);
          else
            buttons.erase(b->button);
        }
        if (std::holds_alternative<Msg::ReleaseAll>(e.body)) {
          held.clear();
          buttons.clear();
        }
      }
      return {};
    };
  }
};

std::vector<RemoteInputEvent> events_of(std::vector<Msg::Body> b) {
  std::vector<RemoteInputEvent> out;
  for (auto& x : b) out.push_back({std::move(x)});
  return out;
}

TEST(InputCaptureCarryOver, FullQueueCarriesEverythingInOrderAndClosedDrops) {
  FakeInputHost host;
  InputCarryOver carry;
  bool warned = false;
  const core::Instant t0{};
  host.full = true;
  // Sending fails, but the press is carried for the next call, which is why the order of the
  // single batch below matters: a release overtaking its press would leave the key down.
  EXPECT_EQ(send_input_events(carry, 7, events_of({Msg::KeyDown{0, 1, false}}), host.sender(), t0, warned),
            InputSendOutcome::Carried);
  EXPECT_EQ(send_input_events(carry, 7, events_of({Msg::KeyUp{0, 1, false}}), host.sender(), t0 + std::chrono::milliseconds(16), warned),
            InputSendOutcome::Carried);
  host.full = false;
  EXPECT_EQ(send_input_events(carry, 7, events_of({Msg::MouseMove{0, 3, 4}}), host.sender(), t0 + std::chrono::milliseconds(33), warned),
            InputSendOutcome::Sent);
  ASSERT_EQ(host.batches.size(), 1u);
  EXPECT_EQ(host.batches[0], (std::vector<Msg::Body>{Msg::KeyDown{0, 1, false}, Msg::KeyUp{0, 1, false},
                                                       Msg::MouseMove{0, 3, 4}}));
  EXPECT_TRUE(carry.events.empty());
  // With no carried events and no new ones the call reports Nothing.
  EXPECT_EQ(send_input_events(carry, 7, {}, host.sender(), t0, warned), InputSendOutcome::Nothing);

  // A closed queue cannot recover, so its events are dropped instead of carried, and without the
  // warning meant for late input.
  host.closed = true;
  EXPECT_EQ(send_input_events(carry, 7, events_of({Msg::KeyDown{0, 2, false}}), host.sender(), t0, warned),
            InputSendOutcome::Closed);
  EXPECT_TRUE(carry.events.empty());
  EXPECT_FALSE(warned);
}

TEST(InputCaptureCarryOver, StalledQueueKeepsOnlyReleasesSoNothingStaysHeld) {
  FakeInputHost host;
  InputCarryOver carry;
  // The caller owns this flag and passes it to each call, which limits the warning to one per
  // capture.
  bool warned = false;
  core::ManualClock clock;
  core::log::Capture logs;
  // "A" goes down while the session takes input, then the queue stalls for 600 ms of 16 ms frames.
  ASSERT_EQ(send_input_events(carry, 7, events_of({Msg::KeyDown{0, 0x1E, false}, Msg::Button{0, 1, true}}),
                              host.sender(), clock.now(), warned),
            InputSendOutcome::Sent);
  host.full = true;
  // 38 frames of 16 ms make 608 ms. The releases arrive in frames 5 to 7, and mouse moves fill the
  // rest to show that stale motion is discarded.
  for (int frame = 0; frame < 38; ++frame) {
    clock.advance(std::chrono::milliseconds(16));
    std::vector<Msg::Body> input{Msg::MouseMove{0, 1, 1}};
    if (frame == 5) input = {Msg::KeyUp{0, 0x1E, false}, Msg::KeyDown{0, 0x30, false}};
    if (frame == 6) input = {Msg::Button{0, 1, false}};
    if (frame == 7) input = {Msg::KeyUp{0, 0x30, false}};
    send_input_events(carry, 7, events_of(input), host.sender(), clock.now(), warned);
  }
  // The press of 0x30 is gone but its release stays. Releasing a key the host never saw pressed
  // costs nothing, while losing the release of 0x1E would leave that key down.
  EXPECT_EQ(bodies(carry.events), (std::vector<Msg::Body>{Msg::KeyUp{0, 0x1E, false}, Msg::Button{0, 1, false},
                                                           Msg::KeyUp{0, 0x30, false}}));
  auto warns = logs.find("entrada remota atrasada descartada");
  ASSERT_EQ(warns.size(), 1u) << "once per capture";
  EXPECT_EQ(*warns[0].field("stream"), "7");
  host.full = false;
  clock.advance(std::chrono::milliseconds(16));
  // An empty input still flushes the carried releases, so recovery does not wait for the user to
  // act again.
  EXPECT_EQ(send_input_events(carry, 7, {}, host.sender(), clock.now(), warned), InputSendOutcome::Sent);
  EXPECT_TRUE(host.held.empty()) << "no key is left down on the host";
  EXPECT_TRUE(host.buttons.empty());
}

TEST(InputCaptureCarryOver, TenThousandEventsInOneFrameNeverCarryMoreThan256) {
  InputCapture capture = desktop_capture();
  capture.mouse_mode = 1;
  std::vector<ui::RawEvent> raw;
  for (int i = 0; i < 10000; ++i) {
    // 26 is even, so a given key always has the same parity of i: A, C, E are pressed over and
    // over, and B, D, F just released. The mix includes repeated presses and releases without a
    // press.
    const int k = keys::A + i % 26;
    raw.emplace_back(ui::KeyEvent{k, k, i % 2 == 0, false, {}});
    if (i % 7 == 0) raw.emplace_back(ui::PointerButtonEvent{{200, 100}, i % 5, i % 3 == 0, {}});
  }
  capture.translate_events(raw, 1.0f);
  FakeInputHost host;
  host.full = true;
  InputCarryOver carry;
  bool warned = false;
  // This is the first refusal and no time has passed, so here the size of the batch, not its age,
  // makes the presses drop out.
  send_input_events(carry, 7, capture.take_batch(), host.sender(), core::Instant{}, warned);
  EXPECT_LE(carry.events.size(), kMaxCarriedInput);
  EXPECT_GT(carry.events.size(), 0u);
  for (const auto& e : carry.events)
    EXPECT_FALSE(std::holds_alternative<Msg::KeyDown>(e.body)) << "only releases are kept";
}

}  // namespace
}  // namespace tavimo::app
