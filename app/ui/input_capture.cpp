/*
 * Turns a frame's raw toolkit events into input messages for a controlled host and hands them to
 * the session. translate_events splits the events between the UI and the host, queueing keys and
 * buttons at once and summing motion and wheel; take_batch then drains both into one batch, and
 * send_input_batch sends it behind older refused input of the same stream. Pausing or releasing a
 * capture queues a ReleaseAll, so that no key or button stays held on the host. Refused input is
 * kept per stream outside the capture, so this last release can outlive it.
 */
#include "app/ui/input_capture.hpp"

#include <algorithm>
#include <cmath>

#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

using InputMsg = protocol::ControlMessage;

// GLFW key codes beyond the toolkit's named ones.
constexpr int kGlfwApostrophe = 39, kGlfwComma = 44, kGlfwMinus = 45, kGlfwPeriod = 46, kGlfwSlash = 47;
constexpr int kGlfwSemicolon = 59, kGlfwEqual = 61, kGlfwLeftBracket = 91, kGlfwBackslash = 92;
constexpr int kGlfwRightBracket = 93, kGlfwGraveAccent = 96, kGlfwWorld2 = 162, kGlfwKeypadAdd = 334;
constexpr int kGlfwF13 = 302, kGlfwF23 = 312, kGlfwF24 = 313;

// Set-1 scan codes of the letters A to Z.
constexpr std::uint8_t kLetterScans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined. A wheel sum of 300 notches makes 36000, which is sent as 32767.
std::int16_t capture_clamp_i16(float v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }

// Ctrl+Alt with F8, F9 or F11, on the press alone; the matching release does not count as a
// shortcut.
bool is_overlay_shortcut(const ui::KeyEvent& key) {
  return key.pressed && key.mods.ctrl && key.mods.alt &&
         (key.logical == ui::keys::F8 || key.logical == ui::keys::F9 || key.logical == ui::keys::F11);
}

bool is_input_release(const RemoteInputEvent& event) {
  if (std::holds_alternative<InputMsg::KeyUp>(event.body) || std::holds_alternative<InputMsg::ReleaseAll>(event.body))
    return true;
  const auto* button = std::get_if<InputMsg::Button>(&event.body);
  return button && !button->pressed;
}

// Releases of one key or button more than once say nothing new: the first of each stays, in order.
std::vector<RemoteInputEvent> input_releases_only(std::vector<RemoteInputEvent>& events) {
  // Presses, motion and wheel fall away. With no presses left, a repeated release changes nothing,
  // and neither does one after a ReleaseAll: KeyDown A, KeyUp A, ReleaseAll, KeyUp B leaves KeyUp
  // A and ReleaseAll.
  std::vector<RemoteInputEvent> kept;
  std::set<ScanKey> keys_up;
  std::uint32_t buttons_up = 0;
  bool release_all = false;
  for (auto& e : events) {
    if (!is_input_release(e)) continue;
    if (const auto* up = std::get_if<InputMsg::KeyUp>(&e.body)) {
      if (release_all || !keys_up.emplace(up->scan, up->extended).second) continue;
    } else if (const auto* button = std::get_if<InputMsg::Button>(&e.body)) {
      // Buttons from 31 up share the top bit, which keeps the shift within 32 bits.
      const std::uint32_t bit = 1u << std::min<unsigned>(button->button, 31);
      if (release_all || (buttons_up & bit)) continue;
      buttons_up |= bit;
    } else {
      if (release_all) continue;
      release_all = true;
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace

std::optional<ScanKey> scan_code_of(int key) {
  namespace k = ui::keys;
  // The table is indexed from A, so C takes entry 2, which is 0x2E.
  if (key >= k::A && key <= k::Z) return ScanKey{kLetterScans[key - k::A], false};
  if (key == k::Digit0) return ScanKey{0x0B, false};
  // Set 1 runs from 1 to 9 and then 0, so 1 is 0x02 and 9 is 0x0A, while 0 needs its own line
  // above.
  if (key > k::Digit0 && key <= k::Digit0 + 9) return ScanKey{static_cast<std::uint16_t>(0x02 + key - k::Digit0 - 1), false};
  // F1 to F10 are consecutive, 0x3B to 0x44. F11 and F12 lie outside that run and F24 outside the
  // one of F13 to F23 (0x64 to 0x6E), so the switch handles them.
  if (key >= k::F1 && key <= k::F1 + 9) return ScanKey{static_cast<std::uint16_t>(0x3B + key - k::F1), false};
  if (key >= kGlfwF13 && key <= kGlfwF23) return ScanKey{static_cast<std::uint16_t>(0x64 + key - kGlfwF13), false};
  switch (key) {
    // The true flag marks keys with the E0 prefix. Without it the arrows and the block above them
    // would read as keypad keys: 0x48 alone is keypad 8.
    case k::Down: return ScanKey{0x50, true};
    case k::Left: return ScanKey{0x4B, true};
    case k::Right: return ScanKey{0x4D, true};
    case k::Up: return ScanKey{0x48, true};
    case k::Escape: return ScanKey{0x01, false};
    case k::Tab: return ScanKey{0x0F, false};
    case k::Backspace: return ScanKey{0x0E, false};
    case k::Enter: return ScanKey{0x1C, false};
    case k::Space: return ScanKey{0x39, false};
    case k::Insert: return ScanKey{0x52, true};
    case k::Delete: return ScanKey{0x53, true};
    case k::Home: return ScanKey{0x47, true};
    case k::End: return ScanKey{0x4F, true};
    case k::PageUp: return ScanKey{0x49, true};
    case k::PageDown: return ScanKey{0x51, true};
    case kGlfwSemicolon: return ScanKey{0x27, false};
    case kGlfwComma: return ScanKey{0x33, false};
    case kGlfwBackslash: return ScanKey{0x2B, false};
    case kGlfwSlash: return ScanKey{0x35, false};
    case kGlfwLeftBracket: return ScanKey{0x1A, false};
    case kGlfwRightBracket: return ScanKey{0x1B, false};
    case kGlfwGraveAccent: return ScanKey{0x29, false};
    case kGlfwMinus: return ScanKey{0x0C, false};
    case kGlfwPeriod: return ScanKey{0x34, false};
    case kGlfwKeypadAdd: return ScanKey{0x4E, false};
    case kGlfwEqual: return ScanKey{0x0D, false};
    case kGlfwApostrophe: return ScanKey{0x28, false};
    case k::F11: return ScanKey{0x57, false};
    case k::F12: return ScanKey{0x58, false};
    case kGlfwF24: return ScanKey{0x76, false};
    case k::LeftShift: return ScanKey{0x2A, false};
    case k::RightShift: return ScanKey{0x36, false};
    // Left and right Control share 0x1D, as both Alts share 0x38; just the prefix flag tells them
    // apart.
    case k::LeftControl: return ScanKey{0x1D, false};
    case k::RightControl: return ScanKey{0x1D, true};
    case k::LeftAlt: return ScanKey{0x38, false};
    case k::RightAlt: return ScanKey{0x38, true};
    case k::LeftSuper: return ScanKey{0x5B, true};
    case k::RightSuper: return ScanKey{0x5C, true};
    case kGlfwWorld2: return ScanKey{0x56, false};
    default: return std::nullopt;
  }
}

CaptureAction InputCapture::translate_events(std::vector<ui::RawEvent>& raw, float pixels_per_point) {
  // One call returns one action: when several events ask for one, the last wins.
  CaptureAction result = CaptureAction::None;
  auto zone_holds = [&](ui::Vec2 p) { return control_overlay_rect && control_overlay_rect->contains(p); };

  // While paused, the UI gets everything but the overlay shortcuts and nothing is queued for the
  // host. The pointer's place is still tracked, and F9 means Resume here where it means Pause in
  // an active capture.
  if (paused) {
    std::vector<ui::RawEvent> kept;
    kept.reserve(raw.size());
    for (auto& event : raw) {
      if (const auto* key = std::get_if<ui::KeyEvent>(&event); key && is_overlay_shortcut(*key)) {
        result = key->logical == ui::keys::F8   ? CaptureAction::CycleOverlay
                 : key->logical == ui::keys::F9 ? CaptureAction::Resume
                                                : CaptureAction::End;
        continue;
      }
      if (const auto* moved = std::get_if<ui::PointerMovedEvent>(&event)) {
        pointer_known = true;
        pointer_pos = moved->pos;
        pointer_in_ui_zone = zone_holds(moved->pos);
      } else if (const auto* button = std::get_if<ui::PointerButtonEvent>(&event)) {
        pointer_known = true;
        pointer_pos = button->pos;
        pointer_in_ui_zone = zone_holds(button->pos);
      } else if (std::holds_alternative<ui::PointerGoneEvent>(event)) {
        pointer_known = false;
        pointer_in_ui_zone = false;
      } else if (const auto* focus = std::get_if<ui::FocusEvent>(&event); focus && !focus->focused) {
        result = CaptureAction::End;
      }
      kept.push_back(std::move(event));
    }
    raw = std::move(kept);
    return result;
  }

  std::vector<ui::RawEvent> ui_events;
  // With both flags set, toolkit keys make no key messages; the overlay shortcuts are tested
  // earlier and still work.
  const bool keys_off = hook_armed && fallback_stopped;
  // The pointer left the UI zone: the UI sees it go; then the absolute position follows it.
  auto leave_zone_and_place = [&](ui::Vec2 p) {
    if (pointer_in_ui_zone) {
      pointer_in_ui_zone = false;
      ui_events.emplace_back(ui::PointerGoneEvent{});
    }
    if (relative()) return;
    const float w = video_rect[2] - video_rect[0], h = video_rect[3] - video_rect[1];
    // The negated tests also catch NaN. A rectangle without area gives no position, and an older
    // pending one is dropped.
    if (!(w > 0) || !(h > 0)) {
      abs_pending = false;
      return;
    }
    // The point becomes a share of the shown rectangle, then a place in the shown part of the
    // source. With the rectangle at x 100 to 1060 and the source at 0.25 to 0.75, x = 580 gives
    // 0.25 + 0.5 * 0.5 = 0.5, sent as 32768.
    const float u = source_uv[0] + (source_uv[2] - source_uv[0]) * (p.x - video_rect[0]) / w;
    const float v = source_uv[1] + (source_uv[3] - source_uv[1]) * (p.y - video_rect[1]) / h;
    if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) {
      abs_pending = false;
      return;
    }
    abs_x = static_cast<std::uint16_t>(std::clamp(std::round(u * 65535.0f), 0.0f, 65535.0f));
    abs_y = static_cast<std::uint16_t>(std::clamp(std::round(v * 65535.0f), 0.0f, 65535.0f));
    abs_pending = true;
  };
  // Copy, cut and paste events carry no key, so the press of C, X or V is made from its scan code:
  // 46 is 0x2E, the C of the table. Just the key-down is made here; the key-up is queued when a
  // KeyEvent release arrives.
  auto press_copy_key = [&](std::uint16_t scan) {
    if (keys_off) return;
    held_keys.emplace(scan, false);
    events.push_back({InputMsg::KeyDown{0, scan, false}});
  };

  for (auto& event : raw) {
    const bool key_like = std::holds_alternative<ui::KeyEvent>(event) || std::holds_alternative<ui::CopyEvent>(event) ||
                          std::holds_alternative<ui::CutEvent>(event) || std::holds_alternative<ui::PasteEvent>(event);
    if (hook_armed && key_like) ++toolkit_key_count;

    if (std::holds_alternative<ui::CopyEvent>(event)) {
      press_copy_key(46);
    } else if (std::holds_alternative<ui::CutEvent>(event)) {
      press_copy_key(45);
    } else if (std::holds_alternative<ui::PasteEvent>(event)) {
      press_copy_key(47);
    } else if (std::holds_alternative<ui::TextEvent>(event)) {
      // Text is the host's to make from the keys.
    } else if (const auto* key = std::get_if<ui::KeyEvent>(&event)) {
      if (is_overlay_shortcut(*key)) {
        result = key->logical == ui::keys::F8   ? CaptureAction::CycleOverlay
                 : key->logical == ui::keys::F9 ? CaptureAction::Pause
                                                : CaptureAction::End;
        continue;
      }
      // Auto-repeat is dropped, so a held key does not send KeyDown again and again.
      if (keys_off || key->repeat) continue;
      // The physical key is preferred, since scan codes name positions and leave the character to
      // the host's layout.
      const auto scan = scan_code_of(key->physical.value_or(key->logical));
      if (!scan) continue;
      if (key->pressed) {
        held_keys.insert(*scan);
        events.push_back({InputMsg::KeyDown{0, scan->first, scan->second}});
      } else {
        held_keys.erase(*scan);
        events.push_back({InputMsg::KeyUp{0, scan->first, scan->second}});
      }
    } else if (const auto* moved = std::get_if<ui::PointerMovedEvent>(&event)) {
      pointer_known = true;
      pointer_pos = moved->pos;
      // A drag stays with the side where it began: with a UI button down the UI follows the
      // pointer even outside its zone, and with a host button down the zone is ignored.
      if ((host_buttons == 0 && zone_holds(moved->pos)) || ui_buttons != 0) {
        pointer_in_ui_zone = true;
        ui_events.push_back(std::move(event));
      } else {
        leave_zone_and_place(moved->pos);
      }
    } else if (const auto* motion_event = std::get_if<ui::MouseMotionEvent>(&event)) {
      motion = motion + motion_event->delta;
    } else if (const auto* button = std::get_if<ui::PointerButtonEvent>(&event)) {
      pointer_known = true;
      pointer_pos = button->pos;
      // Buttons outside 0 to 4 reach neither side; those sent to the host travel as 1 to 5.
      if (button->button < 0 || button->button > 4) continue;
      const auto bit = static_cast<std::uint8_t>(1u << button->button);
      // Inside the zone a press belongs to the UI, unless the host already holds a button.
      if (button->pressed && host_buttons == 0 && zone_holds(button->pos)) {
        pointer_in_ui_zone = true;
        ui_buttons |= bit;
        ui_events.push_back(std::move(event));
      } else if (!button->pressed && !(host_buttons & bit)) {
        // A release of a button the host does not hold goes to the UI wherever the pointer is, so
        // a click begun in the UI also ends there.
        pointer_in_ui_zone = true;
        ui_buttons &= static_cast<std::uint8_t>(~bit);
        ui_events.push_back(std::move(event));
      } else {
        leave_zone_and_place(button->pos);
        // The click lands where the pointer is: its position goes ahead of the button.
        if (abs_pending && !relative()) {
          events.push_back({InputMsg::MouseAbs{0, abs_x, abs_y}});
          abs_pending = false;
        }
        if (button->pressed)
          host_buttons |= bit;
        else
          host_buttons &= static_cast<std::uint8_t>(~bit);
        events.push_back({InputMsg::Button{0, static_cast<std::uint8_t>(button->button + 1), button->pressed}});
      }
    } else if (std::holds_alternative<ui::PointerGoneEvent>(event)) {
      pointer_known = false;
      pointer_in_ui_zone = false;
      // Host buttons are left alone, so their later releases still reach the host.
      ui_buttons = 0;
      ui_events.push_back(std::move(event));
    } else if (const auto* wheel_event = std::get_if<ui::WheelEvent>(&event)) {
      float scale = 1.0f;
      // Points become pixels, and 100 pixels count as one notch: 50 points at 2 pixels per point
      // make 1. A page counts as 3 notches; another unit passes unscaled.
      if (wheel_event->unit == ui::WheelUnit::Point) scale = pixels_per_point / 100.0f;
      if (wheel_event->unit == ui::WheelUnit::Page) scale = 3.0f;
      wheel = wheel + wheel_event->delta * scale;
    } else if (const auto* focus = std::get_if<ui::FocusEvent>(&event)) {
      // Losing focus ends the capture, since the releases of held keys may then go to another
      // window.
      if (!focus->focused) result = CaptureAction::End;
      ui_events.push_back(std::move(event));
    } else {
      ui_events.push_back(std::move(event));
    }
  }
  raw = std::move(ui_events);
  return result;
}

std::vector<RemoteInputEvent> InputCapture::take_batch() {
  std::vector<RemoteInputEvent> out;
  if (relative()) {
    // The rounding remainder stays for the next batch, so slow motion still adds up: 2.6 sends 3
    // and keeps -0.4.
    const float mx = std::round(motion.x), my = std::round(motion.y);
    if (mx != 0 || my != 0) {
      out.push_back({InputMsg::MouseMove{0, capture_clamp_i16(mx), capture_clamp_i16(my)}});
      motion = {motion.x - mx, motion.y - my};
    }
  } else if (abs_pending) {
    out.push_back({InputMsg::MouseAbs{0, abs_x, abs_y}});
    abs_pending = false;
  }
  // Whole notches go out at 120 units each and the fraction waits: 1.75 sends 120 and keeps 0.75.
  // Truncation treats both directions alike.
  const float wx = std::trunc(wheel.x), wy = std::trunc(wheel.y);
  if (wx != 0 || wy != 0) {
    out.push_back({InputMsg::Wheel{0, capture_clamp_i16(wx * 120), capture_clamp_i16(wy * 120)}});
    wheel = {wheel.x - wx, wheel.y - wy};
  }
  // Motion, position and wheel were coalesced over the frame: they follow the frame's keys and buttons.
  std::vector<RemoteInputEvent> batch = std::exchange(events, {});
  batch.insert(batch.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return batch;
}

void InputCapture::queue_release_all() {
  // Events already queued stay, and ReleaseAll goes behind them. Motion, wheel and position are
  // cleared because take_batch appends them after the events, so they would follow the release to
  // the host.
  held_keys.clear();
  host_buttons = 0;
  abs_pending = false;
  motion = {};
  wheel = {};
  events.push_back({InputMsg::ReleaseAll{}});
}

InputSendOutcome send_input_events(InputCarryOver& carry, std::uint64_t stream, std::vector<RemoteInputEvent> events,
                                   const InputBatchSender& send, core::Instant now, bool& warned) {
  // Older input goes first, so a carried press keeps its place before a newer release.
  std::vector<RemoteInputEvent> all = std::exchange(carry.events, {});
  all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  if (all.empty()) {
    carry.since.reset();
    return InputSendOutcome::Nothing;
  }
  auto sent = send(session::RemoteInputBatch{std::move(all), stream});
  if (sent) {
    carry.since.reset();
    return InputSendOutcome::Sent;
  }
  if (sent.error().reason == core::SendFailure::Closed) {
    // The carry-over was emptied above and the batch is not taken back, so all of it is dropped.
    carry.since.reset();
    return InputSendOutcome::Closed;
  }
  // The refused batch comes back in the error, earlier carried events included. `since` keeps the
  // time of the first refusal, so later ones do not restart the 500 ms.
  carry.events = std::move(sent.error().item.events);
  if (!carry.since) carry.since = now;
  // A stalled session must not replay seconds-old presses at once: past the age or the size only the
  // releases wait, so nothing stays held on the host.
  if (now - *carry.since >= kStaleInputAge || carry.events.size() > kMaxCarriedInput) {
    // As `since` stays set, each further refusal prunes again while releases are still carried,
    // and new presses do not pile up behind them.
    const std::size_t before = carry.events.size();
    carry.events = input_releases_only(carry.events);
    const std::size_t dropped = before - carry.events.size();
    if (dropped > 0 && !warned) {
      warned = true;
      core::log::warn(ui_texts::kStaleInputDropped, {{"stream", stream}, {"dropped", dropped}});
    }
  }
  return InputSendOutcome::Carried;
}

namespace {

bool hides_local_pointer(const App& app, const InputCapture& capture) {
  return capture.relative() || app.user_settings.host_cursor == settings::HostCursor::Hidden;
}

// Relative motion needs the cursor locked, or it could run into the screen edge and leave the
// window.
void grab_for(ui::UiContext& ctx, const InputCapture& capture) {
  ctx.send_viewport_command(
      ui::viewport::SetCursorGrab{capture.relative() ? ui::CursorGrab::Locked : ui::CursorGrab::None});
}

void show_local_pointer(ui::UiContext& ctx) {
  ctx.send_viewport_command(ui::viewport::SetCursorGrab{ui::CursorGrab::None});
  ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::Default});
}

}  // namespace

void App::begin_input_capture(ui::UiContext& ctx, std::uint64_t stream, std::array<float, 4> video_rect,
                              std::array<float, 4> source_uv, bool auto_relative) {
  InputCapture capture;
  auto mode = mouse_modes.find(stream);
  // Without a stored mode, 0 lets auto_relative choose. Both must be set before the grab and
  // pointer commands below, which depend on relative().
  capture.mouse_mode = mode == mouse_modes.end() ? 0 : mode->second;
  capture.stream = stream;
  capture.video_rect = video_rect;
  capture.source_uv = source_uv;
  capture.auto_relative = auto_relative;
  input_capture = std::move(capture);
  grab_for(ctx, *input_capture);
  if (hides_local_pointer(*this, *input_capture))
    ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::None});
  input_capture->started_at = ctx.time();
  control_pill_last_interaction = ctx.time();
  core::log::info(ui_texts::kCaptureOn, {{"stream", stream}, {"mode", int{input_capture->mouse_mode}}});
}

void App::end_input_capture(ui::UiContext& ctx) {
  if (!input_capture) return;
  const std::uint64_t stream = input_capture->stream;
  input_capture.reset();
  show_local_pointer(ctx);
  core::log::info(ui_texts::kCaptureOff, {{"stream", stream}});
}

void App::release_input_capture(ui::UiContext& ctx) {
  if (!input_capture) return;
  // The release is sent while the capture exists, because ending it discards the queue. If the
  // session's queue is full, the release waits in input_carry and flush_carried_input tries it
  // again.
  input_capture->queue_release_all();
  send_input_batch(input_capture->stream, input_capture->take_batch());
  end_input_capture(ctx);
}

void App::pause_input_capture(ui::UiContext& ctx) {
  if (!input_capture || input_capture->paused) return;
  input_capture->paused = true;
  input_capture->queue_release_all();
  // The result is kept until the end of the method: ending the capture resets it, and the log line
  // still reads its stream.
  const bool closed =
      send_input_batch(input_capture->stream, input_capture->take_batch()) == InputSendOutcome::Closed;
  show_local_pointer(ctx);
  control_pill_last_interaction = ctx.time();
  core::log::info(ui_texts::kCapturePaused, {{"stream", input_capture->stream}});
  if (closed) end_input_capture(ctx);
}

void App::resume_input_capture(ui::UiContext& ctx) {
  if (!input_capture || !input_capture->paused) return;
  input_capture->paused = false;
  input_capture->started_at = ctx.time();
  grab_for(ctx, *input_capture);
  // The pause showed the pointer and freed the grab, so both are applied anew; `hide_pointer` also
  // counts here.
  if (hides_local_pointer(*this, *input_capture) || input_capture->hide_pointer)
    ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::None});
  core::log::info(ui_texts::kCaptureResumed, {{"stream", input_capture->stream}});
}

InputSendOutcome App::send_input_batch(std::uint64_t stream, std::vector<RemoteInputEvent> events) {
  bool no_capture_warned = false;
  // The flag that limits the warning lives in the capture, so it serves just when that capture is
  // on this stream. Otherwise the local flag starts fresh, and each call may warn.
  bool& warned =
      input_capture && input_capture->stream == stream ? input_capture->stale_input_warned : no_capture_warned;
  InputBatchSender send = [this](session::RemoteInputBatch batch)
      -> std::expected<void, core::Rejected<session::RemoteInputBatch>> {
    // Without a session the batch is refused as Closed, which drops it instead of carrying it.
    if (!session) return std::unexpected(core::Rejected<session::RemoteInputBatch>{core::SendFailure::Closed, batch});
    return session->try_send_input(std::move(batch));
  };
  auto carry = input_carry.try_emplace(stream).first;
  const InputSendOutcome outcome = send_input_events(carry->second, stream, std::move(events), send, clock().now(), warned);
  // An empty entry is erased, even when pruning is what emptied it, so the next refusal starts a
  // new 500 ms.
  if (carry->second.events.empty()) input_carry.erase(carry);
  return outcome;
}

void App::flush_carried_input() {
  // The streams are collected first because send_input_batch adds and erases entries of this map.
  // The captured stream is skipped, as its carried input goes out ahead of its own next batch. For
  // the others an empty batch is enough to retry.
  std::vector<std::uint64_t> streams;
  for (const auto& [stream, carry] : input_carry)
    if (!input_capture || input_capture->stream != stream) streams.push_back(stream);
  for (std::uint64_t stream : streams) send_input_batch(stream, {});
}

}  // namespace tavimo::app
