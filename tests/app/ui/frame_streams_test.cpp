// The second half of App::update: control grants, flags, replacements, textures, shortcuts, Escape,
// the mixer host, the modal layer and toasts, capture upkeep and queued viewport commands.
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/session/connect.hpp"
#include "app/session/gamepad_forwarding.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/mixer_order.hpp"
#include "app/ui/modal_layer.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::StatusBuilder;
using test::TestApp;
using test::TestAppOptions;
using Phase = session::SessionPhase;

// The digit and the two letters equal their ASCII codes; Escape and F8 lie above that range.
// press_key gets these as plain numbers.
constexpr int kKey0 = 48, kKeyE = 69, kKeyS = 83, kKeyEscape = 256, kKeyF8 = 297;

// A room where stream `id` is watched with a control grant.
StatusBuilder controlled(std::uint64_t id, bool asked, protocol::ControlPermissions perms = {}) {
  // `asked` decides who starts fullscreen in the tests below: a grant with it set brings
  // fullscreen by itself, a grant without it leaves the window as it was. Leaving `perms` at its
  // default works as a full grant, which is why the second half of the gamepad test expects a
  // capture request.
  StatusBuilder b;
  b.in_room().member(id, "Ana").stream(id).watching(id, "Ana");
  // back() is the entry that watching() has just appended, so these edits have to come before
  // another watched stream is added. Callers may append more afterwards.
  auto& w = b.edit().watching.back();
  w.control = session::ControlMode::Control;
  w.control_permissions = perms;
  w.control_asked = asked;
  return b;
}

// --- control

TEST(FrameUpdateControl, GrantWithoutTheFlagStaysWindowedAndReceivedEndedAreSorted) {
  TestApp t;
  t.frame();
  StatusBuilder b = controlled(9, false);
  // Stream 4 is added after stream 9, yet its log line is expected first, so the order must come
  // from sorting by id and not from the order in the status. Its mode is Play, which counts as
  // control just as Control does.
  b.watching(4, "Bia");
  b.edit().watching.back().control = session::ControlMode::Play;
  t.set_status(b);
  t.frame();
  auto received = t.log().find(ui_texts::kControlReceived);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(*received[0].field("stream"), "4");
  EXPECT_EQ(*received[1].field("stream"), "9");
  EXPECT_FALSE(t->fullscreen);
  // Both streams remain watched and only their control mode is gone, so the "ended" lines are
  // triggered by the loss of control, not by the loss of the stream.
  t.set_status(StatusBuilder().in_room().watching(9).watching(4));
  t.frame();
  auto ended = t.log().find(ui_texts::kControlEnded);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(*ended[0].field("stream"), "4");
}

TEST(FrameUpdateControl, GamepadOnlyGrantGoesFullscreenWithoutCaptureRequest) {
  TestApp t;
  t.frame();
  // With keyboard and mouse refused there is nothing for a keyboard and mouse capture to take. The
  // frame still goes fullscreen and records 9 in auto_capture_request, but capture_request stays
  // empty.
  t.set_status(controlled(9, true, {.keyboard = false, .mouse = false, .gamepad = true}));
  t.frame();
  EXPECT_TRUE(t->fullscreen);
  EXPECT_EQ(t->auto_capture_request, 9u);
  EXPECT_FALSE(t->capture_request.has_value());
  // A full grant asks for the capture too.
  TestApp u;
  // A second app starts with no requests and no fullscreen, so nothing left over from `t` can
  // satisfy the check on capture_request.
  u.frame();
  u.set_status(controlled(9, true));
  u.frame();
  EXPECT_EQ(u->capture_request, 9u);
}

TEST(FrameUpdateControl, EndingControlLeavesAnAutomaticFullscreenAndKeepsAManualOne) {
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    TestApp t;
    t.frame();
    // enter_fullscreen needs a UiContext, so it is called from inside a frame. It runs before the
    // grant arrives, which makes the fullscreen the user's own; the grant that follows carries no
    // ask and must not claim it.
    if (!automatic) t.frame([](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 9, false); });
    t.set_status(controlled(9, automatic));
    t.frame();
    EXPECT_TRUE(t->fullscreen);
    t.set_status(StatusBuilder().in_room().watching(9));
    t.frame();
    // For automatic = true the expected value is false, because the grant brought fullscreen and
    // takes it away again. For automatic = false it is true.
    EXPECT_EQ(t->fullscreen, !automatic);
  }
}

// --- flags

TEST(FrameUpdateFlags, DirectFlagFollowsTheSettingAndForwardingFollowsFocusAndPause) {
  TestApp t;
  // The direct flag is read through the session namespace and not from the app. Setting it to
  // false and then to true, with a frame after each, shows that update writes it both ways,
  // whatever value it held before.
  t->user_settings.p2p_direct = false;
  t.frame();
  EXPECT_FALSE(session::direct_connections_allowed());
  t->user_settings.p2p_direct = true;
  t.frame();
  EXPECT_TRUE(session::direct_connections_allowed());

  // This is the starting point for the three cases below. Each of them breaks one condition and
  // puts the previous one back first, so a 0 is not explained by the condition before it.
  EXPECT_EQ(session::gamepad_forwarding_active.load(), 1);
  t.runner().options().viewport.focused = false;
  t.frame();
  EXPECT_EQ(session::gamepad_forwarding_active.load(), 0);
  t.runner().options().viewport.focused = true;
  t->user_settings.send_gamepad = false;
  t.frame();
  EXPECT_EQ(session::gamepad_forwarding_active.load(), 0);
  t->user_settings.send_gamepad = true;
  // The capture's stream is left at its default, and stream 0 is put under control to go with it.
  // A capture whose stream is not watched is ended by the frame, and then there would be no paused
  // capture to test.
  t->input_capture = InputCapture{};
  t->input_capture->paused = true;
  t.set_status(controlled(0, false));
  t.frame();
  EXPECT_EQ(session::gamepad_forwarding_active.load(), 0) << "a paused capture";
}

// --- replacements and textures

TEST(FrameUpdateStreams, ReplacementMovesSelectionTextureAndModeOnceAndDropsTheCursor) {
  TestApp t;
  t.frame();
  StatusBuilder b;
  b.in_room().stream(5).watching(5);
  t.set_status(b);
  t.frame();
  // The state is planted under id 5 after a frame in which 5 is already watched. Records of
  // unwatched streams are cleared during a frame, so the order matters.
  t->selected_stream = 5;
  t->mouse_modes[5] = 2;
  t->stream_textures.entries[5].width = 640;
  // Indexing alone inserts an empty record, which is enough to see later whether it was dropped.
  t->cursor_textures[5];
  StatusBuilder after;
  after.in_room().stream(9).watching(9);
  // The values are a running number, the old id and the new id: in record 1, stream 5 comes back
  // as stream 9.
  after.edit().watch_resumes.push_back({1, 5, 9});
  t.set_status(after);
  t.frame();
  EXPECT_EQ(t->selected_stream, 9u);
  EXPECT_EQ(t->mouse_modes.count(5), 0u);
  EXPECT_EQ(t->mouse_modes[9], 2);
  // contains() is asserted before the record is indexed, because indexing a missing key would
  // insert an empty one. The width of 640 then shows that the old record moved over and was not
  // created anew.
  ASSERT_TRUE(t->stream_textures.entries.contains(9));
  EXPECT_EQ(t->stream_textures.entries[9].width, 640u) << "the same texture record";
  EXPECT_FALSE(t->cursor_textures.contains(5));
  // Record 1 is still in the status when the selection is changed by hand, so the next frame meets
  // it a second time and must leave the selection at 3.
  t->selected_stream = 3;
  t.frame();
  EXPECT_EQ(t->selected_stream, 3u) << "a replacement applies once";
  // Here the old and new id are both 9. A move written as "store under the new id, erase the old
  // one" would delete the very record it had just stored.
  after.edit().watch_resumes.push_back({2, 9, 9});
  t.set_status(after);
  t.frame();
  EXPECT_TRUE(t->stream_textures.entries.contains(9)) << "a resume under the same id moves nothing";
}

TEST(FrameUpdateStreams, UnwatchedTexturesGoAndThePreviewKeyStays) {
  TestApp t;
  t.frame();
  t.set_status(StatusBuilder().in_room().watching(5));
  constexpr std::uint64_t kPreview = kLocalPreviewKey;
  // Four records are planted: stream 5 is watched, stream 6 is not, and the two preview keys are
  // not in the watched list either. Cleaning by that list alone would take the previews along with
  // 6.
  t->stream_textures.entries[kCameraPreviewKey];
  t->stream_textures.entries[5];
  t->stream_textures.entries[6];
  t->stream_textures.entries[kPreview].width = 320;
  // Several frames run so that a preview record lost or rebuilt in a later frame is noticed too; a
  // rebuilt one would no longer have the width of 320.
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_TRUE(t->stream_textures.entries.contains(5));
  EXPECT_FALSE(t->stream_textures.entries.contains(6));
  ASSERT_TRUE(t->stream_textures.entries.contains(kPreview)) << "the previews keep their texture across frames";
  EXPECT_EQ(t->stream_textures.entries[kPreview].width, 320u);
  EXPECT_TRUE(t->stream_textures.entries.contains(kCameraPreviewKey));
}

// --- shortcuts and Escape

TEST(FrameUpdateShortcuts, CtrlZeroAlwaysAltKeysOnlyInARoomWithoutFocus) {
  TestApp t;
  t.set_status(StatusBuilder().in_room());
  t.frame();
  // The scale is moved away from 100 first, otherwise a shortcut that did nothing would pass as
  // well.
  t->user_settings.ui_scale = 150;
  t.runner().press_key(kKey0, ui::kCtrl);
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_EQ(t->user_settings.ui_scale, 100u);

  t.runner().press_key(kKeyS, ui::kAlt);
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_TRUE(t->transmit_dialog_open);
  t->transmit_dialog_open = false;

  t.session().take();
  t.runner().press_key(kKeyE, ui::kAlt);
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_TRUE(t.session().sent<session::command::StopTransmission>().empty()) << "Alt+E in phase 2 does nothing";

  // Each press goes on from the value the last press left, so this list is the cycle itself:
  // Compact, Detailed, and then Off.
  for (auto want : {settings::Overlay::Compact, settings::Overlay::Detailed, settings::Overlay::Off}) {
    t.runner().press_key(kKeyF8, ui::kCtrlAlt);
    t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
    EXPECT_EQ(t->user_settings.stats_overlay, want);
  }
}

TEST(FrameUpdateShortcuts, TextFocusBlocksAltSButNotCtrlZero) {
  TestApp t;
  t.set_status(StatusBuilder().in_room());
  t.frame();
  char text[32] = "";
  // update runs before the field is drawn, so a shortcut is judged by the focus that earlier
  // frames left behind. ImGui also applies SetKeyboardFocusHere with a delay, hence the few frames
  // before focus is checked. The field is submitted in each of these frames because ImGui drops
  // the focus of an item that is no longer drawn.
  auto with_field = [&](App& a, ui::UiContext& ctx) {
    a.update(ctx);
    ImGui::SetNextWindowPos({10, 10});
    ImGui::Begin("field-window");
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##campo", text, sizeof text);
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) t.frame(with_field);
  // Without this the test would prove nothing about focus: Alt+S could have been ignored for some
  // other reason.
  ASSERT_TRUE(t.ui().focus_taken());
  t.runner().press_key(kKeyS, ui::kAlt);
  for (int i = 0; i < 3; ++i) t.frame(with_field);
  EXPECT_FALSE(t->transmit_dialog_open);
  t->user_settings.ui_scale = 150;
  t.runner().press_key(kKey0, ui::kCtrl);
  for (int i = 0; i < 3; ++i) t.frame(with_field);
  EXPECT_EQ(t->user_settings.ui_scale, 100u);
}

TEST(FrameUpdateShortcuts, EscapeClosesSheetAndPreferencesAndLeavesFullscreenUnlessCapturing) {
  TestApp t;
  // The grant does not ask for fullscreen, so the fullscreen in this test comes from the
  // enter_fullscreen call alone. Stream 9 must be watched, or the capture set further down would
  // be ended by the frame.
  t.set_status(controlled(9, false));
  t.frame();
  t->stats_sheet_open = true;
  t->prefs_open = true;
  t->prefs_section = 3;
  t->prefs_focused_item = 7;
  t.frame([](App& a, ui::UiContext& ctx) { a.enter_fullscreen(ctx, 9, false); });
  t->input_capture = InputCapture{};
  t->input_capture->stream = 9;
  t.runner().press_key(kKeyEscape);
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_FALSE(t->stats_sheet_open);
  EXPECT_FALSE(t->prefs_open);
  EXPECT_EQ(t->prefs_section, 3) << "the section stays for the next opening";
  EXPECT_FALSE(t->prefs_focused_item.has_value());
  EXPECT_TRUE(t->fullscreen) << "an active, unpaused capture keeps fullscreen";
  // By the second press the sheet and the preferences are closed and the capture is paused, so
  // Escape is free to leave fullscreen.
  t->input_capture->paused = true;
  t.runner().press_key(kKeyEscape);
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_FALSE(t->fullscreen);
}

TEST(FrameUpdateViewport, QueuedCommandsGoOutInOrderWithOneInfoLineEach) {
  TestApp t;
  t.frame();
  t->queued_viewport_commands = {ui::viewport::Maximized{true}, ui::viewport::Focus{}};
  // `r` refers to the frame's result, so it is read before another frame runs.
  const auto& r = t.frame();
  auto lines = t.log().find(ui_texts::kViewportCommand);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].field("cmd"), ui::describe(ui::ViewportCommand{ui::viewport::Maximized{true}}));
  EXPECT_TRUE(t->queued_viewport_commands.empty());
  // The frame may send other commands as well, so positions are collected instead of comparing the
  // whole list. A Focus is recorded only once a Maximized has been seen: Maximized at 3 and Focus
  // at 4 give {3, 4}, while the reverse order gives a single entry and fails the size check.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < r.commands.size(); ++i) {
    if (std::holds_alternative<ui::viewport::Maximized>(r.commands[i])) at.push_back(i);
    if (std::holds_alternative<ui::viewport::Focus>(r.commands[i]) && !at.empty()) at.push_back(i);
  }
  ASSERT_GE(at.size(), 2u);
  EXPECT_LT(at[0], at[1]);
}

// --- capture upkeep

TEST(FrameUpdateCapture, UpkeepGrabsHidesRestoresAndEndsWhenNoLongerWatched) {
  auto has = [](const std::vector<ui::ViewportCommand>& cs, auto pred) { return std::any_of(cs.begin(), cs.end(), pred); };
  TestApp t;
  t.set_status(controlled(9, false));
  t.frame();
  t->input_capture = InputCapture{};
  t->input_capture->stream = 9;
  // Mouse mode 1 in an unpaused capture is the case where the pointer is both locked and hidden.
  t->input_capture->mouse_mode = 1;
  // The command list is copied, so it stays valid after later frames and can be assigned again
  // below.
  auto r = t.frame().commands;
  EXPECT_TRUE(has(r, [](const auto& c) {
    auto* g = std::get_if<ui::viewport::SetCursorGrab>(&c);
    return g && g->grab == ui::CursorGrab::Locked;
  }));
  EXPECT_TRUE(has(r, [](const auto& c) {
    auto* i = std::get_if<ui::viewport::SetCursorIcon>(&c);
    return i && i->icon == ui::CursorIcon::None;
  }));
  t->input_capture->paused = true;
  // The pointer is given a known position of (20, 20), outside the video rectangle that starts at
  // (100, 100). Together with the pause this must bring the normal cursor back.
  t->input_capture->pointer_known = true;
  t->input_capture->video_rect = {100, 100, 200, 200};
  t->input_capture->pointer_pos = {20, 20};
  r = t.frame().commands;
  EXPECT_TRUE(has(r, [](const auto& c) {
    auto* i = std::get_if<ui::viewport::SetCursorIcon>(&c);
    return i && i->icon == ui::CursorIcon::Default;
  }));
  t.set_status(StatusBuilder().in_room());
  t.frame();
  EXPECT_FALSE(t->input_capture.has_value()) << "the captured stream is no longer watched";
}

// --- mixer host

TEST(FrameUpdateMixer, ChangesWithin50msGoAsOneCommandAndAFullQueueRetries) {
  TestApp t;
  StatusBuilder b;
  b.in_room().phase(Phase::Transmitting);
  b.edit().transmission_key = 77;
  t.set_status(b);
  t.frame();
  t.session().take();
  auto change = [&](std::uint8_t volume) {
    t->user_settings.preset.mixer.volume = volume;
    t->mixer_host.open = true;
  };
  // The window changes the configuration during its draw.
  std::uint8_t next = 0;
  // `next` at 0 means the window changes nothing in this frame. That lets the test run frames in
  // which only an earlier, waiting change can be sent.
  t->workers.panels.draw_mixer_window = [&](App& a, ui::UiContext&, float) {
    if (next) a.user_settings.preset.mixer.volume = next;
  };
  change(90);
  // The change is made while the window draws, so update has to notice it after the draw. Nothing
  // was sent before, so it goes out in the same frame; this moment is 0 ms in the steps below.
  next = 80;
  t.frame();
  auto sent = t.session().sent<session::command::SetMixer>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mixer, 77u);
  EXPECT_EQ(sent[0].revision, 1u);
  // Volume 70 is set at 20 ms and 60 at 40 ms, both inside the 50 ms pause, so 60 replaces 70
  // while they wait. At 50 ms one command goes out with 60, and 70 is not sent at all.
  next = 70;
  t.clock().advance(std::chrono::milliseconds(20));
  t.frame();
  next = 60;
  t.clock().advance(std::chrono::milliseconds(20));
  t.frame();
  EXPECT_EQ(t.session().sent<session::command::SetMixer>().size(), 1u) << "paced to 50 ms";
  next = 0;
  t.clock().advance(std::chrono::milliseconds(10));
  t.frame();
  sent = t.session().sent<session::command::SetMixer>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].config.volume, 60) << "the later configuration";
  EXPECT_EQ(sent[1].revision, 2u) << "one above the larger of sent (1) and applied (0)";

  // Dropped by a full queue: again 50 ms later.
  t.session().command_capacity = t.session().commands.size();
  // The capacity now equals the number of commands already queued, so the queue takes no more. The
  // 50 ms pause is over, the send of 55 is tried and refused, and the change has to stay pending.
  next = 55;
  t.clock().advance(std::chrono::milliseconds(50));
  t.frame();
  next = 0;
  t.session().command_capacity = 16;
  // take() empties the queue to make room, but sent() goes on counting the commands already taken.
  // That is why three are expected below and not one.
  t.session().take();
  t.clock().advance(std::chrono::milliseconds(50));
  t.frame();
  sent = t.session().sent<session::command::SetMixer>();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].config.volume, 55);
  // Applied by the session: the pending change goes.
  b.edit().mixer_applied_version = sent[2].revision;
  // A sent change stays pending until the session reports its revision as applied. The clock then
  // moves past the 50 ms pause, so pacing is not what keeps the frame quiet.
  t.set_status(b);
  t.clock().advance(std::chrono::milliseconds(60));
  t.frame();
  EXPECT_FALSE(t->mixer_host.pending.has_value());
}

TEST(FrameUpdateMixer, VersionIsAboveTheAppliedOneAndAChangeAsTheWindowClosesGoesAtOnce) {
  TestApp t;
  StatusBuilder b;
  b.in_room().phase(Phase::Transmitting);
  // Nothing has been sent by this app yet, so the applied version is the larger number: max(0, 10)
  // + 1 = 11. Starting from 1 again would put the new change below what the session already has.
  b.edit().mixer_applied_version = 10;
  t.set_status(b);
  t.frame();
  t->mixer_host.open = true;
  t->workers.panels.draw_mixer_window = [](App& a, ui::UiContext&, float) { a.user_settings.preset.mixer.muted = true; };
  t.frame();
  auto sent = t.session().sent<session::command::SetMixer>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].revision, 11u);
  // The last change and the closing happen in the same draw. Only 5 ms have passed since the
  // previous send, well inside the 50 ms pause, so the second command can come only from the
  // closing.
  t->workers.panels.draw_mixer_window = [](App& a, ui::UiContext&, float) {
    a.user_settings.preset.mixer.muted = false;
    a.mixer_host.open = false;
  };
  t.clock().advance(std::chrono::milliseconds(5));
  t.frame();
  EXPECT_EQ(t.session().sent<session::command::SetMixer>().size(), 2u) << "closing the window sends at once";
}

// --- modal layer and toasts

TEST(ModalLayer, SizeClampsAndTheScrimTakesClicks) {
  // The lower bound wins even over the available space: 300 by 200 still gives 320 by 240. Between
  // the bounds the window leaves a margin, 32 in width and 48 in height for 800 by 600.
  EXPECT_EQ(prefs_window_size({300, 200}), (ui::Vec2{320, 240}));
  EXPECT_EQ(prefs_window_size({2000, 1200}), (ui::Vec2{920, 680}));
  EXPECT_EQ(prefs_window_size({800, 600}), (ui::Vec2{768, 552}));

  TestApp t;
  t.frame();
  t->prefs_open = true;
  bool clicked = false;
  auto draw = [&](App& a, ui::UiContext& ctx) {
    {
      // The inner braces close the panel before the modal layer opens. The button sits on the
      // middle layer, and the scrim has to cover it there.
      ui::PanelScope below(ctx, "below", ui::Rect{{0, 0}, {200, 100}}, {}, ui::Layer::Middle);
      if (ui::button(ctx, "Abaixo").clicked) clicked = true;
    }
    if (a.prefs_open) draw_modal_layer(a, ctx);
  };
  t.frame(draw);
  t.frame(draw);
  // The node belongs to the last frame's record, so its rectangle is used before new frames
  // replace that record.
  const auto* node = t.runner().last().record.find("Abaixo", ui::AccessRole::Button);
  ASSERT_NE(node, nullptr);
  t.runner().click_at(node->rect.center());
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { draw(t.app(), ctx); });
  EXPECT_FALSE(clicked) << "the scrim swallows the click";
  EXPECT_NE(t.runner().last().record.find("Preferências", ui::AccessRole::Window), nullptr);
}

TEST(ModalLayer, ClosingKeepsSectionAndResetsFocusedItem) {
  TestApp t;
  t.frame();
  t->prefs_open = true;
  t->prefs_section = 4;
  t->prefs_focused_item = 2;
  // Closing the preferences must also end a hotkey edit that was under way; 255 is the value the
  // slot returns to.
  t->hotkey_edit_slot = 1;
  t.frame();
  ASSERT_TRUE(t.runner().click(ui_texts::kCloseMark, ui::AccessRole::Button));
  t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
  EXPECT_FALSE(t->prefs_open);
  EXPECT_EQ(t->prefs_section, 4);
  EXPECT_FALSE(t->prefs_focused_item.has_value());
  EXPECT_EQ(t->hotkey_edit_slot, 255);
}

TEST(Toasts, FourKindsFourAccentsInOrder) {
  const auto& p = theme::Palette::dark();
  EXPECT_EQ(notice_accent(p, NoticeKind::Info), p.blue);
  EXPECT_EQ(notice_accent(p, NoticeKind::Success), p.green_text);
  EXPECT_EQ(notice_accent(p, NoticeKind::Warning), p.amber);
  EXPECT_EQ(notice_accent(p, NoticeKind::Error), p.rose);
  TestApp t;
  t.frame();
  // Notices pushed during the first frame would shift the count of bars and the order of colours.
  t->notices.clear();
  for (auto kind : {NoticeKind::Info, NoticeKind::Success, NoticeKind::Warning, NoticeKind::Error})
    t->push_notice("aviso", kind);
  std::vector<ui::Rect> bars;
  auto draw = [&](App& a, ui::UiContext& ctx) {
    ui::AreaScope area(ctx, "toasts", ui::Anchor::BottomRight, {-16, -80});
    bars = draw_toasts(ctx, a.notices);
  };
  t.frame(draw);  // an area takes its size from the first frame
  t.frame(draw);
  ASSERT_EQ(bars.size(), 4u);
  // Each bar has to start below the end of the one before, which rules out overlap and also fixes
  // the order: the first notice pushed is the topmost.
  for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_GT(bars[i].min.y, bars[i - 1].max.y) << "each in its own frame";
  std::array<ui::Color32, 4> want{p.blue, p.green_text, p.amber, p.rose};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(t.runner().fill_color_at(bars[i].center()), want[i]) << i;
  EXPECT_TRUE(t.frame().repaint_deadline.has_value()) << "shown notices ask for a repaint";
}

// --- mixer application order

TEST(MixerAppOrder, HeardThresholdAndTheTwoSecondWindow) {
  MixerAppOrder o;
  std::map<std::string, std::string> known{{"a", "Alfa"}, {"b", "Beta"}};
  core::Instant t{};
  // The threshold is exclusive: -60.0 does not count as heard, -59.9 does. By label "Alfa" would
  // come first, so "b" in front shows that being heard outranks the label.
  o.update(known, {{"a", -60.0f, false}, {"b", -59.9f, false}}, {}, t, false);
  EXPECT_EQ(o.order, (std::vector<std::string>{"b", "a"}));
  o.update(known, {{"a", std::nullopt, false}, {"b", std::nullopt, false}}, {}, t + std::chrono::milliseconds(1900), false);
  EXPECT_EQ(o.order.front(), "b") << "heard 1.9 s ago still ranks first";
  // The window excludes its end: 1.9 s still counts as recent, exactly 2.0 s does not. With
  // neither heard recently the labels decide again.
  o.update(known, {{"a", std::nullopt, false}, {"b", std::nullopt, false}}, {}, t + std::chrono::seconds(2), false);
  EXPECT_EQ(o.order, (std::vector<std::string>{"a", "b"})) << "2.0 s after: rank 1 like the other";
  // A meter level stands in when the application has none; without any level the active flag decides.
  o.update(known, {{"a", std::nullopt, false}, {"b", std::nullopt, true}}, {{"a", -20.0f}}, t + std::chrono::seconds(9), false);
  EXPECT_TRUE(o.last_heard.contains("a"));
  EXPECT_TRUE(o.last_heard.contains("b"));
}

TEST(MixerAppOrder, HoldKeepsRowsDismissedStaysOutUntilHeardUnknownLeaves) {
  MixerAppOrder o;
  core::Instant t{};
  std::map<std::string, std::string> known{{"a", "Alfa"}, {"b", "Beta"}};
  o.update(known, {}, {}, t, false);
  EXPECT_EQ(o.order, (std::vector<std::string>{"a", "b"}));
  // The new label sorts ahead of both others and "b" is heard in the same call, so without the
  // hold the order would change twice over.
  known["c"] = "Aaa";
  o.update(known, {{"b", -10.0f, false}}, {}, t, true);
  EXPECT_EQ(o.order, (std::vector<std::string>{"a", "b", "c"})) << "no row moves, the new one goes last";
  // Clearing keeps what was heard recently, here only "b". The dismissed keys are still in
  // `known`, so they have to be remembered or the next update would add them again.
  o.clear_list();
  EXPECT_EQ(o.order, (std::vector<std::string>{"b"}));
  o.update(known, {}, {}, t + std::chrono::seconds(5), true);
  EXPECT_EQ(o.order, (std::vector<std::string>{"b"})) << "dismissed stays out while holding";
  o.update(known, {{"c", -5.0f, false}}, {}, t + std::chrono::seconds(5), true);
  EXPECT_EQ(o.order, (std::vector<std::string>{"b", "c"})) << "heard again: appended";
  // The hold protects positions, not applications that are gone: a key missing from `known` leaves
  // even while holding.
  known.erase("b");
  o.update(known, {}, {}, t + std::chrono::seconds(5), true);
  EXPECT_EQ(o.order, (std::vector<std::string>{"c"})) << "unknown leaves at once";
}

TEST(MixerAppOrder, LabelsInSimpleLowerCaseThenKeys) {
  MixerAppOrder o;
  // "Jogo" and "JOGO" are equal once in lower case, so their keys decide and k1 comes before k2.
  // The map itself would iterate e, k1, k2, z, so the expected order cannot be plain map order.
  o.update({{"k2", "Jogo"}, {"k1", "JOGO"}, {"z", "Zed"}, {"e", "Émile"}}, {}, {}, core::Instant{}, false);
  // Byte order of the lower-case labels: "é" (U+00E9) sorts after "z".
  EXPECT_EQ(o.order, (std::vector<std::string>{"k1", "k2", "z", "e"}));
}

}  // namespace
}  // namespace tavimo::app
