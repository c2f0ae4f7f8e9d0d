/*
 * Exercises InputInjector directly: a message enters apply with a viewer and a permission mask,
 * passes the permission, host-shortcut and own-window checks, and ends as a batch on the recording
 * back end or a report to the recording pads. Other tests cover the ways of letting go, namely
 * ReleaseAll, set_players, release_keyboard_mouse and release_and_reset, which rely on the
 * injector remembering what it pressed. A test must call make() before sending anything. Time
 * comes from a manual clock, and the host shortcut list is process-wide, so the fixture empties it
 * on both sides of a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "app/input/control_requests.hpp"
#include "app/input/host_shortcuts.hpp"
#include "app/input/input_injector.hpp"
#include "core/log.hpp"
#include "injector_fakes.hpp"
#include "tests/app/capture/fake_display.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using capture::InjectOutcome;
using capture::kAllowGamepad;
using capture::kAllowKeyboard;
using capture::kAllowMouse;
using platform::InjectionRecord;
using platform::PointerTarget;
using CM = protocol::ControlMessage;
using Kind = InjectOutcome::Kind;
using R = InjectionRecord;

constexpr std::uint32_t kAll = kAllowKeyboard | kAllowMouse | kAllowGamepad;
constexpr protocol::SessionId kViewer{8};
constexpr protocol::SessionId kOther{9};

// Placed at x 1920, in the right half of the fake virtual screen, so that a forgotten monitor
// offset shows up in the results.
session::CaptureTarget right_monitor() { return session::MonitorTarget{"right", 1, 1920, 1080, 1920, 0}; }

struct InputInjectorFixture : ::testing::Test {
  InputInjectorFixture() { publish_host_shortcuts({}); }
  ~InputInjectorFixture() override { publish_host_shortcuts({}); }

  // Kept out of the constructor so that a test can choose the source and prepare the script first.
  InputInjector& make(session::CaptureTarget target = right_monitor()) {
    injector = std::make_unique<InputInjector>(target, std::make_unique<testing::RecordingBackend>(script),
                                               testing::recording_pads(pads), clock, display);
    return *injector;
  }
  // The mask is passed per message and is what apply checks, independently of set_players.
  InjectOutcome send(CM::Body body, std::uint32_t mask = kAll, protocol::SessionId from = kViewer) {
    return injector->apply(from, mask, CM{std::move(body)});
  }
  // Empty if nothing has been sent yet.
  std::vector<R> last_batch() const { return script->batches.empty() ? std::vector<R>{} : script->batches.back(); }

  std::shared_ptr<testing::BackendScript> script = std::make_shared<testing::BackendScript>();
  std::shared_ptr<testing::PadLog> pads = std::make_shared<testing::PadLog>();
  core::ManualClock clock;
  tavimo::testing::FakeDisplay display;
  std::unique_ptr<InputInjector> injector;
  core::log::Capture log;
};

// ---- apply ----

TEST_F(InputInjectorFixture, PermissionGateAndHeldKeys) {
  make();
  EXPECT_EQ(send(CM::KeyDown{1, 0x1E, false}).kind, Kind::Injected);
  // A denied release must not touch the bookkeeping: the key is still down on the host, so it
  // stays counted as held and can be let go later.
  auto denied = send(CM::KeyUp{2, 0x1E, false}, kAllowMouse);
  EXPECT_EQ(denied.kind, Kind::NotAllowed);
  EXPECT_EQ(denied.input_class, "keyboard");
  EXPECT_EQ(send(CM::MouseMove{3, 1, 1}, kAllowKeyboard).input_class, "mouse");
  EXPECT_EQ(send(CM::Gamepad{4, 0, {}}, kAllowKeyboard).input_class, "gamepad");
  EXPECT_EQ(injector->stats().denied, 3u);
  EXPECT_EQ(injector->stats().keys_held, 1u);
  EXPECT_EQ(script->batches.size(), 1u);
  // release_all passes the gate whatever the mask.
  EXPECT_EQ(send(CM::ReleaseAll{5}, 0).kind, Kind::Injected);
  EXPECT_EQ(injector->stats().keys_held, 1u);  // no keyboard or mouse bit: nothing let go
  injector->release_keyboard_mouse();
  EXPECT_EQ(last_batch(), (std::vector{R::key(false, false, 0x1E)}));
  EXPECT_EQ(injector->stats().keys_held, 0u);
}

TEST_F(InputInjectorFixture, HostShortcutsWithExactModifiers) {
  make();
  publish_host_shortcuts({{true, false, false, false, 0x44, false}});  // Ctrl+F10
  // Modifiers are never tested (the list is not even read for them).
  for (auto [scan, ext] : {std::pair{0x1D, false}, {0x1D, true}, {0x2A, false}, {0x36, false}, {0x38, true},
                           {0x5B, true}, {0x5C, true}}) {
    EXPECT_EQ(send(CM::KeyDown{1, std::uint16_t(scan), ext}).kind, Kind::Injected) << scan;
  }
  EXPECT_EQ(script->modifier_questions, 0);
  // Clears the modifiers pressed by the loop, which would otherwise count as held in the next
  // checks.
  injector->release_keyboard_mouse();

  send(CM::KeyDown{2, 0x1D, false});  // Ctrl held through injection
  // Injected Ctrl plus F10 completes the published shortcut, so a viewer cannot build it from
  // separate messages.
  auto r = send(CM::KeyDown{3, 0x44, false});
  EXPECT_EQ(r.kind, Kind::Refused);
  EXPECT_EQ(r.refusal, protocol::InputRefusal::HostShortcut);
  EXPECT_EQ(send(CM::KeyDown{4, 0x44, true}).kind, Kind::Injected);  // another key (E0 flag differs)
  send(CM::KeyDown{5, 0x2A, false});                                 // and Shift: no exact match
  // With Ctrl and Shift held, the entry that asks for Ctrl alone no longer matches.
  EXPECT_EQ(send(CM::KeyDown{6, 0x44, false}).kind, Kind::Injected);
  injector->release_keyboard_mouse();

  script->modifiers.ctrl = true;  // Ctrl held on the host's own keyboard
  // Nothing is held through injection now; the modifier reported by the host is enough to complete
  // the shortcut.
  EXPECT_EQ(send(CM::KeyDown{7, 0x44, false}).kind, Kind::Refused);
  // A non-extended 0x5B is not a modifier and is tested.
  publish_host_shortcuts({{true, false, false, false, 0x5B, false}});
  EXPECT_EQ(send(CM::KeyDown{8, 0x5B, false}).kind, Kind::Refused);
  EXPECT_EQ(injector->stats().refused, 3u);
  // Seven modifiers in the loop, then Ctrl, extended 0x44, Shift and 0x44 with both held make
  // eleven.
  EXPECT_EQ(injector->stats().injected, 11u);

  publish_host_shortcuts({});
  int asked = script->modifier_questions;
  EXPECT_EQ(send(CM::KeyDown{9, 0x44, false}).kind, Kind::Injected);
  EXPECT_EQ(script->modifier_questions, asked);  // an empty list asks nothing
}

TEST_F(InputInjectorFixture, OwnWindowRefusalsAndUncheckedReleases) {
  make();
  EXPECT_EQ(send(CM::KeyDown{1, 0x1E, false}).kind, Kind::Injected);
  EXPECT_EQ(send(CM::Button{2, 1, true}).kind, Kind::Injected);
  // Keys and text are checked against the foreground window, buttons and wheel against the window
  // under the pointer, so both answers are needed.
  script->foreground_own = true;
  script->cursor_own = true;
  // Releases of a key and a button that were never pressed here are refused too. The unknown
  // button 9 also reports the own window, so that check precedes the button number check.
  for (CM::Body b : {CM::Body{CM::KeyDown{3, 0x1F, false}}, CM::Body{CM::KeyUp{4, 0x1F, false}},
                     CM::Body{CM::Text{5, "x"}}, CM::Body{CM::Button{6, 2, true}}, CM::Body{CM::Button{7, 2, false}},
                     CM::Body{CM::Wheel{8, 0, 120}}, CM::Body{CM::Button{9, 9, true}}}) {
    auto r = send(b);
    EXPECT_EQ(r.kind, Kind::Refused);
    EXPECT_EQ(r.refusal, protocol::InputRefusal::OwnWindow);
  }
  EXPECT_EQ(injector->stats().refused, 7u);
  // What this injector pressed is let go without a check.
  EXPECT_EQ(send(CM::KeyUp{10, 0x1E, false}).kind, Kind::Injected);
  EXPECT_EQ(send(CM::Button{11, 1, false}).kind, Kind::Injected);
  // Message buttons count from 1 and records from 0, so button 1 becomes 0.
  EXPECT_EQ(last_batch(), (std::vector{R::mouse_button(0, false)}));
  EXPECT_EQ(injector->stats().keys_held + injector->stats().buttons_held, 0u);
}

TEST_F(InputInjectorFixture, PointerTestFollowsTheLastAbsolutePoint) {
  make();
  ASSERT_EQ(send(CM::MouseAbs{1, 32768, 32768}).kind, Kind::Injected);
  // The middle of the source: half of 1920 by 1080, plus the monitor's offset of 1920 in x.
  script->own_point = {2880, 540};
  EXPECT_EQ(send(CM::Button{2, 1, true}).kind, Kind::Refused);
  EXPECT_EQ(script->pointer_questions.back(), (PointerTarget{PointerTarget::Kind::Point, 2880, 540}));
  ASSERT_EQ(send(CM::MouseMove{3, 5, -5}).kind, Kind::Injected);
  EXPECT_EQ(last_batch(), (std::vector{R::relative_move(5, -5)}));
  // A relative move makes the remembered point stale, so the check falls back to the real cursor,
  // which is not over an own window here.
  EXPECT_EQ(send(CM::Button{4, 1, true}).kind, Kind::Injected);
  EXPECT_EQ(script->pointer_questions.back(), (PointerTarget{PointerTarget::Kind::Cursor}));
}

TEST_F(InputInjectorFixture, AbsoluteMovesOverTheVirtualDesktop) {
  make();
  struct Case {
    std::uint16_t x, y;
    DesktopPixel pixel, point;
  };
  // Pixel 1920 of a screen whose last pixel is 3839 maps to 32776 of 65535. The middle is scaled
  // before rounding: 2879.51 gives 49156, whereas the rounded pixel 2880 would give 49164. The
  // right edge lands exactly on 65535.
  for (const Case& c : {Case{0, 0, {1920, 0}, {32776, 0}}, Case{32768, 32768, {2880, 540}, {49156, 32768}},
                        Case{65535, 65535, {3839, 1079}, {65535, 65535}}}) {
    MonitorSource area{1920, 0, 1920, 1080};
    platform::VirtualScreen screen{0, 0, 3840, 1080};
    EXPECT_EQ(source_pixel(area, c.x, c.y), c.pixel) << c.x;
    EXPECT_EQ(virtual_desktop_point(area, screen, c.x, c.y), c.point) << c.x;
    ASSERT_EQ(send(CM::MouseAbs{1, c.x, c.y}).kind, Kind::Injected);
    EXPECT_EQ(last_batch(), (std::vector{R::absolute_move(c.point.x, c.point.y)}));
  }
  // Outside the virtual screen the coordinate clamps; a zero-sized area counts as one pixel.
  EXPECT_EQ(virtual_desktop_point({-100, 0, 0, 0}, {0, 0, 3840, 1080}, 65535, 0), (DesktopPixel{0, 0}));
  // Pixel 1919 by 1079 lies far beyond the last pixel of a 2 by 2 screen, so both coordinates stop
  // at the maximum.
  EXPECT_EQ(virtual_desktop_point({0, 0, 1920, 1080}, {0, 0, 2, 2}, 65535, 65535), (DesktopPixel{65535, 65535}));
}

TEST_F(InputInjectorFixture, AbsoluteMoveNeedsAnArea) {
  // A camera has no place on the desktop, so an absolute position cannot be mapped.
  make(session::CameraTarget{});
  auto r = send(CM::MouseAbs{1, 10, 10});
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "absolute mouse needs a monitor or window source");

  // A window source reads the window's bounds for every message.
  display.window_list = {tavimo::testing::window(0x42, "jogo", "jogo", 7)};
  injector->set_source(session::WindowTarget{"jogo", "jogo", 0x42, 7});
  ASSERT_EQ(send(CM::MouseAbs{2, 0, 0}).kind, Kind::Injected);
  EXPECT_EQ(last_batch(), (std::vector{R::absolute_move(virtual_desktop_point({10, 20, 800, 600}, script->screen, 0, 0).x,
                                                        virtual_desktop_point({10, 20, 800, 600}, script->screen, 0, 0).y)}));
  (*display.window_list)[0].minimised = true;
  // The source has not been set again; the minimised state is noticed because the window is looked
  // up for this message.
  EXPECT_EQ(send(CM::MouseAbs{3, 0, 0}).kind, Kind::Failed);
  EXPECT_EQ(injector->stats().injected, 1u);

  script->screen = {};  // no valid virtual screen, read again with the source
  injector->set_source(right_monitor());
  EXPECT_EQ(send(CM::MouseAbs{4, 0, 0}).kind, Kind::Failed);
}

TEST_F(InputInjectorFixture, ButtonsWheelsAndText) {
  make();
  // Numbers just outside the range, 6 above and 0 below, fail with a message that names them.
  auto r = send(CM::Button{1, 6, true});
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "unknown mouse button 6");
  EXPECT_EQ(send(CM::Button{2, 0, false}).error, "unknown mouse button 0");

  std::size_t batches = script->batches.size();
  // Messages with nothing to do succeed and count as injected without sending an empty batch to
  // the back end.
  EXPECT_EQ(send(CM::Wheel{3, 0, 0}).kind, Kind::Injected);
  EXPECT_EQ(send(CM::Text{4, ""}).kind, Kind::Injected);
  EXPECT_EQ(script->batches.size(), batches);
  EXPECT_EQ(injector->stats().injected, 2u);

  send(CM::Wheel{5, -120, 240});
  // The message gives horizontal before vertical, but the vertical record goes out first.
  EXPECT_EQ(last_batch(), (std::vector{R::vertical_wheel(240), R::horizontal_wheel(-120)}));
  send(CM::Text{6, "a\xF0\x9F\x98\x80"});
  // Each UTF-16 unit is pressed and released in turn. The four-byte character U+1F600 does not fit
  // one unit, so it becomes the surrogates 0xD83D and 0xDE00, giving six records in all.
  EXPECT_EQ(last_batch(), (std::vector{R::character(true, 'a'), R::character(false, 'a'), R::character(true, 0xD83D),
                                       R::character(false, 0xD83D), R::character(true, 0xDE00),
                                       R::character(false, 0xDE00)}));
}

TEST_F(InputInjectorFixture, PartialSendKeepsTheRecordedPress) {
  make();
  script->accept = 0;
  auto r = send(CM::KeyDown{1, 0x1E, false});
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "SendInput injected 0 of 1 events");
  EXPECT_EQ(injector->stats().injected, 0u);
  // A failed press still counts as held, so a later release covers it in case the key did go down.
  EXPECT_EQ(injector->stats().keys_held, 1u);
  // Elevation is not looked up after a failed send.
  EXPECT_EQ(script->elevation_queries, 0);

  // A failed release batch is logged once and not retried.
  injector->release_keyboard_mouse();
  auto lines = log.find("release injection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("what"), "all");
  EXPECT_EQ(*lines[0].field("count"), "1");
  EXPECT_EQ(*lines[0].field("err"), "SendInput injected 0 of 1 events");
  // The first attempt forgot the key although its release failed, so there is nothing left to send
  // or log.
  injector->release_keyboard_mouse();
  EXPECT_EQ(log.find("release injection").size(), 1u);

  script->accept.reset();
  send(CM::KeyDown{2, 0x1F, false});
  send(CM::Button{3, 2, true});
  injector->release_keyboard_mouse();
  // Key 0x1E from the failed release does not reappear. Keys are let go before buttons.
  EXPECT_EQ(last_batch(), (std::vector{R::key(false, false, 0x1F), R::mouse_button(1, false)}));
}

TEST_F(InputInjectorFixture, ElevatedWindowInFront) {
  make();
  script->foreground_elevated = true;
  send(CM::KeyDown{1, 0x1E, false});
  EXPECT_EQ(injector->take_elevated_state(), capture::ElevatedState::Blocked);
  // Taking the state consumes it, so a change is reported once and not with each message.
  EXPECT_EQ(injector->take_elevated_state(), std::nullopt);
  clock.advance(100ms);
  send(CM::KeyUp{2, 0x1E, false});
  EXPECT_EQ(script->elevation_queries, 1);  // cached
  EXPECT_EQ(injector->take_elevated_state(), std::nullopt);
  script->foreground_elevated = false;
  // 250 ms after the first query the cached answer has expired, and the next injection asks again.
  clock.advance(150ms);
  send(CM::MouseMove{3, 1, 1});
  EXPECT_EQ(script->elevation_queries, 2);
  EXPECT_EQ(injector->take_elevated_state(), capture::ElevatedState::AcceptingAgain);
  // The key press and the key release went out while the window counted as elevated; the move did
  // not.
  EXPECT_EQ(injector->stats().elevated, 2u);
  send(CM::ReleaseAll{4});
  // Long enough to expire the cached answer, so a gamepad message that asked would raise the query
  // count.
  clock.advance(1s);
  send(CM::Gamepad{5, 0, {}});
  EXPECT_EQ(script->elevation_queries, 2);  // neither asks
}

// An elevated process can inject into elevated windows, so there is no blocked state to detect or
// report.
TEST_F(InputInjectorFixture, ElevatedHostNeverAsks) {
  script->process_elevated = true;
  script->foreground_elevated = true;
  make();
  send(CM::KeyDown{1, 0x1E, false});
  EXPECT_EQ(script->elevation_queries, 0);
  EXPECT_EQ(injector->take_elevated_state(), std::nullopt);
}

TEST_F(InputInjectorFixture, PadFailureIsToldOncePerViewer) {
  make();
  auto r = send(CM::Gamepad{1, 4, {}});
  EXPECT_EQ(r.error, "pad index 4 out of range");
  // The index is checked before the controllers are requested, so a bad one does not start them.
  EXPECT_EQ(pads->provider_calls, 0);

  pads->fail = capture::PadError{capture::PadError::Kind::Failed, "sem barramento"};
  EXPECT_EQ(send(CM::Gamepad{2, 0, {}}).kind, Kind::PadsUnavailable);
  EXPECT_EQ(send(CM::Gamepad{3, 0, {}}).kind, Kind::PadsUnavailable);
  // The failure is remembered: the second message gets the same outcome without another attempt or
  // log line.
  EXPECT_EQ(pads->provider_calls, 1);
  EXPECT_EQ(log.find("controles virtuais indisponíveis nesta sessão de controle").size(), 1u);
  EXPECT_EQ(injector->pad_error_for_viewer(kViewer), pads->fail);
  EXPECT_EQ(injector->pad_error_for_viewer(kViewer), std::nullopt);
  // Being told is tracked per viewer, so the first viewer's question does not use up the error for
  // another.
  EXPECT_EQ(injector->pad_error_for_viewer(kOther), pads->fail);
  EXPECT_EQ(injector->stats().pad_failure, capture::PadError::Kind::Failed);

  // reset_pads tries again at the next message.
  pads->fail.reset();
  injector->reset_pads();
  EXPECT_EQ(injector->pad_error_for_viewer(kViewer), std::nullopt);
  EXPECT_EQ(send(CM::Gamepad{4, 1, {1, 0, 0, 0, 0, 0, 0}}).kind, Kind::Injected);
  EXPECT_EQ(pads->provider_calls, 2);
  EXPECT_EQ(injector->stats().pads_plugged, 1u);
}

// ---- letting go ----

TEST_F(InputInjectorFixture, ReleaseAllFromAGamepadOnlyViewer) {
  make();
  send(CM::KeyDown{1, 0x1E, false});
  send(CM::Gamepad{2, 1, {1, 0, 0, 0, 0, 0, 0}}, kAllowGamepad, kOther);
  // This pad is already neutral, which the count of submits below depends on.
  send(CM::Gamepad{3, 0, {}}, kAllowGamepad, kOther);  // already at rest
  std::size_t batches = script->batches.size();
  // Letting go follows the sender's mask: the key pressed by the other viewer stays down, and just
  // pad 1 gets a neutral report, the third submit.
  send(CM::ReleaseAll{4}, kAllowGamepad, kOther);
  EXPECT_EQ(script->batches.size(), batches);
  EXPECT_EQ(injector->stats().keys_held, 1u);
  ASSERT_EQ(pads->submits.size(), 3u);
  EXPECT_EQ(pads->submits.back(), std::make_tuple(kOther.value, std::uint8_t{1}, protocol::GamepadReport{}));
}

TEST_F(InputInjectorFixture, SetPlayersLetsGoOfWhatWasLost) {
  make();
  // The flags are keyboard, mouse and gamepad, in that order.
  protocol::Player all{kViewer, {true, true, true}};
  injector->set_players({all});
  send(CM::KeyDown{1, 0x1E, false});
  send(CM::KeyDown{2, 0x1F, false});
  send(CM::Button{3, 1, true});
  send(CM::Gamepad{4, 0, {1, 0, 0, 0, 0, 0, 0}});
  std::size_t batches = script->batches.size();

  // Only the lost class is let go: the button is released while both keys stay held.
  injector->set_players({{kViewer, {true, false, true}}});  // loses the mouse only
  ASSERT_EQ(script->batches.size(), batches + 1);
  EXPECT_EQ(last_batch(), (std::vector{R::mouse_button(0, false)}));
  EXPECT_EQ(injector->stats().keys_held, 2u);

  injector->set_players({{kViewer, {true, false, false}}});  // loses the pad: at rest
  EXPECT_EQ(pads->submits.back(), std::make_tuple(kViewer.value, std::uint8_t{0}, protocol::GamepadReport{}));
  // The viewer is still a player, so its pad is set to rest but its controllers are not released.
  EXPECT_TRUE(pads->released_viewers.empty());

  // Moves the pad away from rest again, so that the next change has something to undo.
  send(CM::Gamepad{5, 0, {1, 0, 0, 0, 0, 0, 0}}, kAllowGamepad);
  injector->set_players({{kOther, {true, true, false}}});  // a new controller
  // The keys go up in the reverse of the order in which they were pressed.
  EXPECT_EQ(last_batch(), (std::vector{R::key(false, false, 0x1F), R::key(false, false, 0x1E)}));
  EXPECT_EQ(pads->released_viewers, std::vector<std::uint64_t>{kViewer.value});
  EXPECT_EQ(pads->submits.back(), std::make_tuple(kViewer.value, std::uint8_t{0}, protocol::GamepadReport{}));
  EXPECT_TRUE(log.find("release injection").empty());

  // Nothing held: no back-end call.
  batches = script->batches.size();
  injector->set_players({{kViewer, {true, true, false}}});
  injector->release_keyboard_mouse();
  injector->release_and_reset();
  EXPECT_EQ(script->batches.size(), batches);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(InputInjectorFixture, ReleaseAndResetForgetsThePads) {
  make();
  pads->fail = capture::PadError{capture::PadError::Kind::DriverMissing, {}};
  send(CM::Gamepad{1, 0, {}});
  // Unlike releasing keyboard and mouse, this also drops the remembered pad failure, so the next
  // gamepad message calls the provider again.
  injector->release_and_reset();
  EXPECT_EQ(injector->stats().pad_failure, std::nullopt);
  pads->fail.reset();
  EXPECT_EQ(send(CM::Gamepad{2, 0, {}}).kind, Kind::Injected);
  EXPECT_EQ(pads->provider_calls, 2);
}

TEST(InputInjectorRequests, FilterUnseenIdsKeepsOrder) {
  using session::ControlRequestEntry;
  std::vector<ControlRequestEntry> requests = {{protocol::SessionId{3}, protocol::ControlKind::Control},
                                               {protocol::SessionId{1}, protocol::ControlKind::Play},
                                               {protocol::SessionId{2}, protocol::ControlKind::Control}};
  // Entries whose id is in the set are dropped. The remaining ids, 3 then 2, keep their arrival
  // order and are not sorted.
  EXPECT_EQ(filter_unseen_ids(requests, {protocol::SessionId{1}}),
            (std::vector<ControlRequestEntry>{requests[0], requests[2]}));
  EXPECT_EQ(filter_unseen_ids(requests, {}), requests);
}

}  // namespace
}  // namespace tavimo::input
