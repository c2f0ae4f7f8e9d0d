/*
 * Judges from successive readings of a decoded count and a video timestamp whether decoding has
 * stalled, and answers with the step to take. ReceptionWatchdog::check compares each reading with
 * the stored one and escalates from a keyframe request to register_restart, which grants a restart
 * or gives up. Giving up lasts until reception_retry_gate lifts it. RetryBackoff shares no state
 * with the watchdog.
 */
#include "app/decode/common/reception_watchdog.hpp"

#include <chrono>
#include <limits>

namespace tavimo::decode {
namespace {

using std::chrono::seconds;

// Whole seconds from `from` to `to`; an earlier `to` counts as 0.
std::int64_t whole_seconds(core::Instant from, core::Instant to) {
  return to > from ? std::chrono::duration_cast<seconds>(to - from).count() : 0;
}

constexpr auto kRestartWindow = seconds{60};

}  // namespace

void ReceptionWatchdog::reset(core::Instant now, std::optional<std::uint32_t> video_timestamp,
                              std::uint64_t decoded) {
  since = now;
  last_progress = now;
  stalled_checks = 0;
  keyframe_asked.reset();
  last_decoded = decoded;
  last_video_timestamp = video_timestamp;
}

void ReceptionWatchdog::forget_old_restarts(core::Instant now) {
  while (!restart_times.empty() && now >= restart_times.front() && now - restart_times.front() >= kRestartWindow)
    restart_times.pop_front();
}

WatchdogCode ReceptionWatchdog::check(core::Instant now, std::optional<std::uint32_t> video_timestamp,
                                      std::uint64_t decoded, bool awaiting_keyframe) {
  if (exhausted) return WatchdogCode::GiveUp;
  // After a gap of more than 30 s the old readings prove nothing; without the reset, a count still
  // at 0 would bring NoMedia at once.
  if (now > last_check && now - last_check > seconds{30}) {
    reset(now, video_timestamp, decoded);
    last_check = now;
    return WatchdogCode::Nothing;
  }
  // An early call leaves last_check alone, so calls every 300 ms are judged at 1.2 s rather than
  // never.
  if (whole_seconds(last_check, now) < 1) return WatchdogCode::Nothing;
  last_check = now;
  if (awaiting_keyframe) {
    reset(now, video_timestamp, decoded);
    return WatchdogCode::KeyframeWanted;
  }
  if (decoded < last_decoded) {
    reset(now, video_timestamp, decoded);
    return WatchdogCode::Nothing;
  }
  if (decoded > last_decoded) {
    last_progress = now;
    stalled_checks = 0;
    keyframe_asked.reset();
    last_decoded = decoded;
    last_video_timestamp = video_timestamp;
    return WatchdogCode::Nothing;
  }
  if (video_timestamp && video_timestamp != last_video_timestamp) {
    if (stalled_checks < std::numeric_limits<std::uint32_t>::max()) ++stalled_checks;
    last_decoded = decoded;
    last_video_timestamp = video_timestamp;
    // With progress at 0 s and a new timestamp at each one-second check, the third stalled check
    // comes at 3 s, the keyframe request at 5 s and the restart at 8 s.
    if (stalled_checks >= 3 && whole_seconds(last_progress, now) >= 5) {
      if (!keyframe_asked) {
        keyframe_asked = now;
        return WatchdogCode::AskKeyframe;
      }
      if (whole_seconds(*keyframe_asked, now) >= 3) return register_restart(now);
    }
  } else {
    // Without new video the run of stalled checks breaks, but keyframe_asked survives, so a later
    // run can lead straight to a restart.
    stalled_checks = 0;
    last_decoded = decoded;
    last_video_timestamp = video_timestamp;
  }
  if (decoded > 0) return WatchdogCode::Nothing;
  return whole_seconds(since, now) >= 10 ? WatchdogCode::NoMedia : WatchdogCode::Nothing;
}

WatchdogCode ReceptionWatchdog::register_restart(core::Instant now) {
  if (exhausted) return WatchdogCode::GiveUp;
  forget_old_restarts(now);
  if (restart_times.size() >= 2) {
    exhausted = true;
    return WatchdogCode::GiveUp;
  }
  restart_times.push_back(now);
  ++generation;
  since = now;
  last_progress = now;
  last_check = now;
  stalled_checks = 0;
  last_decoded = 0;
  last_video_timestamp.reset();
  keyframe_asked.reset();
  return WatchdogCode::RestartDecoder;
}

bool reception_retry_gate(ReceptionWatchdog& w, core::Instant now) {
  if (w.last_manual_retry && now >= *w.last_manual_retry && now - *w.last_manual_retry < seconds{5}) return false;
  w.last_manual_retry = now;
  w.last_decoded = 0;
  w.stalled_checks = 0;
  w.last_video_timestamp.reset();
  // restart_times is kept, so two restarts within the last 60 s still make the next
  // register_restart give up.
  w.exhausted = false;
  w.since = now;
  w.last_progress = now;
  w.last_check = now;
  ++w.retry_count;
  w.keyframe_asked.reset();
  return true;
}

core::Duration RetryBackoff::next(core::Instant now) {
  const bool ran_a_minute = last_start && now >= *last_start && now - *last_start >= seconds{60};
  // Failures with no start between them give 1, 2, 4, 8, 16, 32 and then 60 s.
  if (ran_a_minute)
    delay = seconds{1};
  else
    delay = delay == core::Duration::zero() ? core::Duration{seconds{1}} : std::min<core::Duration>(delay * 2, seconds{60});
  last_start.reset();
  next_attempt = now + delay;
  return delay;
}

}  // namespace tavimo::decode
