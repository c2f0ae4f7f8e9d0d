#pragma once
// Video stall detection of a watch leg with its restart budget (two restarts in any 60 s), and the
// restart pacing of its audio pipeline. Plain records on injected instants.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.hpp"

namespace tavimo::decode {

enum class WatchdogCode : std::uint8_t {
  Nothing = 0,
  NoMedia = 1,
  AskKeyframe = 2,
  RestartDecoder = 3,
  GiveUp = 4,
  KeyframeWanted = 5,
};

struct ReceptionWatchdog {
  explicit ReceptionWatchdog(core::Instant now) : since(now), last_progress(now), last_check(now) {}

  std::deque<core::Instant> restart_times;  // only those younger than 60 s are kept
  core::Instant since;                      // last reset; the no-media rule counts from here
  core::Instant last_progress;
  core::Instant last_check;
  // The watchdog's own keyframe request since the last progress (the escalation time).
  std::optional<core::Instant> keyframe_asked;
  std::uint64_t last_decoded = 0;
  std::optional<std::uint32_t> last_video_timestamp;
  std::uint32_t stalled_checks = 0;
  std::uint64_t generation = 0;
  bool exhausted = false;
  // Manual retries of the reception (the session's retry gate).
  std::optional<core::Instant> last_manual_retry;
  std::uint32_t retry_count = 0;

  WatchdogCode check(core::Instant now, std::optional<std::uint32_t> video_timestamp, std::uint64_t decoded,
                     bool awaiting_keyframe);
  // RestartDecoder (registered) or GiveUp.
  WatchdogCode register_restart(core::Instant now);

private:
  void reset(core::Instant now, std::optional<std::uint32_t> video_timestamp, std::uint64_t decoded);
  void forget_old_restarts(core::Instant now);
};

// Whether a manual retry may run now: refused within 5 s of the previous one; otherwise the watchdog
// starts over (progress cleared, the give-up lifted) and the retry is counted.
bool reception_retry_gate(ReceptionWatchdog& watchdog, core::Instant now);

struct RetryBackoff {
  core::Duration delay{};                   // zero before the first failure
  std::optional<core::Instant> next_attempt;  // no audio pipeline is started before it
  std::optional<core::Instant> last_start;    // the last successful start

  // Doubles from 1 s up to 60 s; back to 1 s after audio that ran for at least 60 s.
  core::Duration next(core::Instant now);
  // Whether a start may be tried now.
  bool due(core::Instant now) const { return !next_attempt || now >= *next_attempt; }
};

}  // namespace tavimo::decode
