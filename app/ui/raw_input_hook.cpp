// The raw input hook: before the toolkit sees a frame's input, the keyboard hook is armed or disarmed, its
// actions run, finished driver installations become notices, and a running capture takes its input.
#include <utility>

#include "app/input/hook_shortcuts.hpp"
#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

void hook_cycle_stats_overlay(settings::Settings& settings) {
  const auto next = static_cast<std::uint8_t>(settings.stats_overlay) + 1;
  settings.stats_overlay = next > static_cast<std::uint8_t>(settings::Overlay::Detailed)
                               ? settings::Overlay::Off
                               : static_cast<settings::Overlay>(next);
}

// The finished outcome of an installation, leaving the cell idle; none while idle or running.
std::optional<DriverSetupStatus> take_finished_install(const SharedDriverStatus& cell) {
  if (!cell) return std::nullopt;
  const bool finished = cell->read([](const DriverSetupStatus& s) {
    return std::holds_alternative<DriverDone>(s) || std::holds_alternative<DriverFailed>(s);
  });
  if (!finished) return std::nullopt;
  std::optional<DriverSetupStatus> taken;
  cell->update([&](DriverSetupStatus& s) {
    if (std::holds_alternative<DriverDone>(s) || std::holds_alternative<DriverFailed>(s))
      taken = std::exchange(s, DriverIdle{});
  });
  return taken;
}

}  // namespace

void App::raw_input_hook(ui::UiContext& ctx, ui::RawInput& input) {
  // 1. The hook is armed only while a capture runs in a focused window and is not paused.
  bool hook_usable = true;
  if (input_capture && input.focused.value_or(false) && !input_capture->paused) {
    if (!key_hook) {
      auto made = workers.make_key_hook ? workers.make_key_hook()
                                        : std::expected<std::unique_ptr<KeyHookPort>, std::string>(nullptr);
      if (made && *made)
        key_hook = std::move(*made);
      else
        hook_usable = false;
    }
    if (key_hook) {
      KeyHookArming arming;
      arming.shortcuts = input::keyhook_hotkey_table(user_settings.panic_hotkey, user_settings.clip_hotkey_own,
                                                     user_settings.monitor_hotkey);
      arming.stream = input_capture->stream;
      arming.repaint = [signal = repaint] {
        if (signal) signal->request_repaint();
      };
      key_hook->arm(std::move(arming));
    }
  } else if (key_hook) {
    key_hook->arm(std::nullopt);
  }

  // 2. What the hook reported since the last frame.
  if (hook_usable && key_hook) {
    for (std::uint8_t action : key_hook->drain_actions()) {
      switch (action) {
        case input::kHookLeaveCapture: release_input_capture(ctx); break;
        case input::kHookPauseCapture: pause_input_capture(ctx); break;
        case input::kHookPanic: send_command(session::command::PanicRevoke{}); break;
        case input::kHookClip: send_command(session::command::SaveClip{}); break;
        case input::kHookMonitor: send_command(session::command::SwitchMonitor{1}); break;
        case input::kHookStatsOverlay: hook_cycle_stats_overlay(user_settings); break;
        default: break;
      }
    }
  }

  // 3. Finished driver installations, one notice each.
  if (auto outcome = take_finished_install(pad_driver_setup)) {
    if (auto notice = driver_setup_notice(*outcome))
      push_notice(notice->text, notice->success ? NoticeKind::Success : NoticeKind::Error);
    if (const auto* done = std::get_if<DriverDone>(&*outcome); done && done->installed) {
      send_command(session::command::ResetVirtualPads{});
      pad_driver_probe.reset();
    }
  }
  if (workers.surround_install_message) {
    if (auto outcome = take_finished_install(surround_driver_setup)) {
      if (auto notice = workers.surround_install_message(*outcome))
        push_notice(notice->text, notice->success ? NoticeKind::Success : NoticeKind::Error);
    }
  }

  // Input refused for a stream no longer captured still has to reach its host (its releases).
  if (!input_carry.empty()) flush_carried_input();

  // 4-5. The capture takes this frame's input.
  if (!input_capture) return;
  input_capture->hook_armed = key_hook && key_hook->armed();
  input_capture->hide_pointer = false;
  const CaptureAction action = input_capture->translate_events(input.events, input.pixels_per_point);
  const std::uint64_t window_keys = std::exchange(input_capture->toolkit_key_count, 0);
  if (key_hook && key_hook->watchdog(window_keys) && !input_capture->fallback_stopped) {
    input_capture->fallback_stopped = true;
    core::log::warn(ui_texts::kKeyFallbackStopped, {{"stream", input_capture->stream}});
  }
  auto send_pending = [&] {
    // A closed queue means the session is gone: the capture ends instead of holding input for ever.
    if (send_input_batch(input_capture->stream, input_capture->take_batch()) == InputSendOutcome::Closed)
      end_input_capture(ctx);
  };
  switch (action) {
    case CaptureAction::None: send_pending(); break;
    case CaptureAction::End: release_input_capture(ctx); break;
    case CaptureAction::Pause: pause_input_capture(ctx); break;
    case CaptureAction::Resume: resume_input_capture(ctx); break;
    case CaptureAction::CycleOverlay:
      send_pending();
      hook_cycle_stats_overlay(user_settings);
      break;
  }
}

}  // namespace tavimo::app
