#pragma once
// Small operations of the room session that many places use: status lines, member labels and keys, the
// watching list, the pruning of the own control requests, the control idle limit, texts built from flags,
// time conversions, telemetry records and the audio level of a GStreamer "level" message.
#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session/mixer_state.hpp"
#include "app/session/session_status.hpp"
#include "app/session/status_cell.hpp"
#include "core/clock.hpp"

namespace tavimo::session {

using Notifier = std::function<void()>;
// Where telemetry records (compact JSON) go: the shell's telemetry log.
using TelemetrySink = std::function<void(std::string_view record)>;

inline constexpr std::string_view kControlIdleEnv = "TAVIMO_CONTROL_IDLE_SECS";
inline constexpr std::uint64_t kDefaultControlIdleSecs = 600;

struct ControlIdleLimit {
  std::uint64_t seconds = kDefaultControlIdleSecs;
  bool from_env = false;

  // The limit as a duration; a number of seconds beyond the duration's range saturates.
  core::Duration duration() const;
  bool operator==(const ControlIdleLimit&) const = default;
};

// TAVIMO_CONTROL_IDLE_SECS: white space trimmed, an optional "+", decimal digits within 64 bits.
ControlIdleLimit control_idle_limit_from_env();
ControlIdleLimit parse_control_idle_limit(std::optional<std::string_view> value);

// Logs the line at info, appends it to the status log, then repaints.
void post_session_line(StatusWriter& status, const Notifier& repaint_now, std::string text);

// "{} ({})" with the name and id of the first member with that id, or "membro {}".
std::string member_label(const SessionStatus& status, SessionId session);
std::string member_label(const StatusWriter& status, SessionId session);
std::optional<std::string> member_platform_label(const MemberStatus& member);
// Identifies a member across connections: device tag and client kind, else "nome:" and the name; then
// "|" and the name.
std::string member_identity_key(const MemberStatus& member);

// Orders the watches by the instant they began (stable) and publishes them, then repaints.
void publish_watching_list(StatusWriter& status, const Notifier& repaint_now,
                           std::vector<std::pair<core::Instant, WatchedStream>> entries);

// Drops the own control requests that were granted, are no longer watched or are 60 s old: one update
// and one repaint when any exist, nothing otherwise.
void prune_sent_control_requests(StatusWriter& status, const Notifier& repaint_now, core::Instant now,
                                 const std::vector<std::uint64_t>& watched);

// "teclado", "mouse", "joystick" of the set flags: "nada", "a", "a e b", "a, b e c".
std::string input_kinds_text(bool keyboard, bool mouse, bool gamepad);
// 720 gives "720p", in input order.
std::vector<std::string> layer_height_labels(std::span<const std::uint32_t> heights);
// A Windows FILETIME (100 ns units since 1601) as microseconds since 1970; 0 before 1970.
std::uint64_t filetime_to_unix_micros(std::uint32_t low, std::uint32_t high);

// Hands the record to the sink while the latency trace is on; drops it otherwise.
void telemetry_emit(const TelemetrySink& sink, std::string_view record);

// The rms and peak of an element message named "level" (the loudest channel of each, in dB).
std::optional<AudioLevel> level_message_values(GstMessage* message);
// The named field as a list of doubles (GValueArray or GstValueList), its maximum as f32.
std::optional<float> structure_channel_max(const GstStructure* structure, const char* field);
// The values that hold a double, in order.
std::vector<double> double_values(std::span<const GValue* const> values);

}  // namespace tavimo::session
