/*
 * Runs one transmission from the console: it picks a monitor, joins a room, starts sending once
 * inside and ends with a summary. Commands go out through the session handle, and progress comes
 * back only as status snapshots, so the loop works out what happened from the phase and a few
 * flags kept between passes. Time running out, a stop request or the end of a joined visit leads
 * to the summary and then the Leave command. The exit code is 0 only when the room was joined and
 * at least one packet was counted.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/capture/transmit_leg.hpp"
#include "app/headless.hpp"
#include "app/headless_console.hpp"

namespace tavimo::app {
namespace {

using namespace std::chrono_literals;
using headless::opt_text;
using session::SessionStatus;

constexpr core::Duration kPublisherJoinLimit = 15s;
// Each pass sleeps this long, so a stop request or a phase change is noticed up to about 200 ms
// late.
constexpr core::Duration kPublisherCycle = 200ms;

session::TransmitRequest transmit_request(const PublisherArgs& args, const session::MonitorTarget& monitor) {
  session::TransmitRequest request;
  request.target = monitor;
  auto& p = request.preset;
  p.codec = args.codec;
  p.fps = args.fps;
  p.kbps = args.kbps;
  p.audio = args.audio;
  p.layers = args.layers;
  p.mode = args.controle ? settings::TransmitMode::RemoteControl : settings::TransmitMode::Share;
  p.color = args.hdr ? settings::ColorPolicy::PreserveHdr : settings::ColorPolicy::Sdr;
  return request;
}

// Viewers of this publisher's own stream: 0 while the session has no id of its own yet, or when no
// watcher entry matches it.
std::size_t own_viewers(const SessionStatus& status) {
  if (!status.own_session) return 0;
  for (const auto& entry : status.watchers)
    if (entry.stream == status.own_session->value) return entry.watchers.size();
  return 0;
}

// The peak is passed in because the snapshot holds only the current rate. Bit rates are cut to
// whole kb/s by integer division, so 1999 b/s prints as 1.
void publisher_summary(const SessionStatus& s, std::uint64_t peak_bps, const HeadlessDeps& deps) {
  std::FILE* out = deps.out;
  put(out, fmt::format(fmt::runtime(texts::kPublisherSummary), opt_text(s.route_text), s.media_connected, s.packets,
                       s.local_drops, s.keyframe_requests, s.fps, s.bitrate_bps / 1000, peak_bps / 1000,
                       s.audio_enabled ? texts::kYes : texts::kNo, s.audio_bitrate_bps / 1000));
  if (s.audio_level) put(out, fmt::format(fmt::runtime(texts::kLevelLine), s.audio_level->rms, s.audio_level->peak));
  std::vector<std::string> labels;
  for (const auto& layer : s.layers) labels.push_back(capture::layer_label(layer));
  const std::string layers = labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, " · "));
  const std::string uplink =
      s.uplink ? fmt::format(fmt::runtime(texts::kUplinkLimited), *s.uplink) : std::string(texts::kUplinkFree);
  put(out, fmt::format(fmt::runtime(texts::kLayersLine), layers, uplink));
  put(out, fmt::format(fmt::runtime(texts::kViewersLine), own_viewers(s)));
  if (s.transmission)
    put(out, fmt::format(fmt::runtime(texts::kGuardLine), s.transmission->input_self_blocked,
                         s.transmission->input_self_filtered, s.transmission->inputs_injected));
  // A missing callable and a callable that returns none are treated alike: no line.
  if (auto c = deps.test_window_counters ? deps.test_window_counters() : std::nullopt)
    put(out, fmt::format(fmt::runtime(texts::kTestWindowLine), (*c)[0], (*c)[1], (*c)[2], (*c)[3], (*c)[4], (*c)[5]));
}

}  // namespace

int run_headless_publisher(const PublisherArgs& args, HeadlessDeps& deps) {
  const core::Clock& clock = *deps.clock;
  std::optional<session::MonitorTarget> monitor;
  // The first monitor in the list wins and other kinds of target are passed over. It is copied out
  // because the list is a temporary that ends with the loop.
  for (const auto& target : deps.capture_targets ? deps.capture_targets() : std::vector<session::CaptureTarget>{})
    if (auto* m = std::get_if<session::MonitorTarget>(&target)) {
      monitor = *m;
      break;
    }
  // Tested before the session starts, so this exit has nothing to leave or undo.
  if (!monitor) {
    put(deps.err, texts::kNoMonitor);
    return 1;
  }
  // The test window is optional: a failure prints a line and the transmission goes ahead.
  if (deps.env("TAVIMO_TEST_SELF_WINDOW") == std::optional<std::string>("1")) {
    if (deps.start_test_window && deps.start_test_window(*monitor)) {
      const bool foreground = deps.test_window_foreground && deps.test_window_foreground();
      put(deps.out, fmt::format(fmt::runtime(texts::kTestWindowForeground), foreground ? texts::kYes : texts::kNo));
    } else {
      put(deps.out, texts::kNoTestWindow);
    }
  }

  session::SessionHandle handle = deps.start_session();
  if (!handle.commands.send(session::command::Join{args.server, args.room, "", args.name, std::nullopt})) {
    put(deps.err, texts::kSessionUnavailable);
    return 1;
  }
  const auto join_deadline = clock.now() + kPublisherJoinLimit;
  // The end is fixed here and does not move when the join succeeds. With 15 seconds asked for, the
  // loop may run 30 in all, so a join after 2 leaves about 28 for sending.
  const auto end = join_deadline + std::chrono::seconds(args.seconds);
  const bool auto_grant = deps.env("TAVIMO_TEST_AUTO_GRANT") == std::optional<std::string>("1");

  headless::LogEcho echo(deps.echo_session_lines);
  std::uint64_t peak_bps = 0;
  bool requested = false;
  bool attempted = false;  // the session left idle for the join
  bool joined = false;
  bool sent_media = false;
  // Requests already granted that the snapshot still lists (the session drops them when it takes the grant).
  std::set<std::pair<std::uint64_t, protocol::ControlKind>> granted;
  while (clock.now() < end) {
    // Sleeping first gives the session time to act on the Join before the first snapshot is
    // judged.
    headless::pause(deps, kPublisherCycle);
    // Leaves the loop, not the function, so the summary and the Leave still happen.
    if (deps.stop_requested && deps.stop_requested()) break;
    const SessionStatus status = handle.status.get();
    echo.print(status, deps.out);
    if (auto_grant) {
      // What this snapshot lists, gathered so that the set of granted requests can be pruned after
      // the loop.
      std::set<std::pair<std::uint64_t, protocol::ControlKind>> listed;
      for (const auto& request : status.control_requests) {
        const auto key = std::pair{request.session.value, request.kind};
        listed.insert(key);
        // The key holds both session and kind, so one session that asks for Play and later for
        // Control is granted twice, while a request still listed on the next pass is not.
        if (granted.contains(key)) continue;
        granted.insert(key);
        const bool control = request.kind == protocol::ControlKind::Control;
        put(deps.out, fmt::format(fmt::runtime(texts::kAutoGranted), request.session.value,
                                  control ? "Control" : "Play", "TAVIMO_TEST_AUTO_GRANT"));
        // A Control request gets all three permissions; a Play request gets only the last.
        const protocol::ControlPermissions permissions{control, control, true};
        (void)handle.commands.send(session::command::GrantControl{request.session, permissions});
      }
      // Once a request has left the list its key is forgotten, so the same session can ask again
      // and be granted again. Without this the set would also grow for the whole run.
      std::erase_if(granted, [&](const auto& key) { return !listed.contains(key); });
    }
    // Sampled once per pass, so a burst between two snapshots can be missed.
    peak_bps = std::max(peak_bps, status.bitrate_bps);
    sent_media = sent_media || status.packets > 0;
    // Idle is seen both before the join begins and after a visit ends; an earlier non-idle phase
    // or any posted line tells the two apart.
    if (status.phase == session::SessionPhase::Idle) {
      // A join or a visit that ended (refused, removed, reconnect given up): the session's lines say why.
      const bool ended = attempted || status.lines_posted > 0;
      // A visit that ended after joining still gets its summary; one that never joined takes the
      // error exit below.
      if (ended && joined) break;
      if (ended || clock.now() >= join_deadline) {
        put(deps.err, texts::kNotJoined);
        return 1;
      }
      // Skips the lines below, which would otherwise mark the join as attempted while the session
      // is still idle.
      continue;
    }
    attempted = true;
    if (headless::in_room(status.phase)) joined = true;
    // Sent once, on the first pass that finds the session in the room. A later return from
    // transmitting to InRoom does not start it again.
    if (status.phase == session::SessionPhase::InRoom && !requested) {
      requested = true;
      if (!handle.commands.send(session::command::StartTransmission{transmit_request(args, *monitor)})) {
        put(deps.err, texts::kSessionUnavailable);
        return 1;
      }
    }
  }
  // Taken before Leave, so the figures come from the visit itself and not from a session already
  // closing down.
  publisher_summary(handle.status.get(), peak_bps, deps);
  (void)handle.commands.send(session::command::Leave{});
  // Gives the session half a second to act on the Leave, so its closing lines can still be echoed.
  headless::pause(deps, 500ms);
  echo.print(handle.status.get(), deps.out);
  return joined && sent_media ? 0 : 1;
}

}  // namespace tavimo::app
