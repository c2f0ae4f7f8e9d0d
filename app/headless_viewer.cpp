/*
 * Watches one stream of a room for a set time, prints what changes along the way and can send
 * synthetic input to the host. Viewer::run polls status snapshots: phase_step turns the session
 * phase into the decisions to wait, watch or stop, note_stall and print_statistics compare each
 * snapshot with the values remembered from the last, and send_input builds one batch of events per
 * pass. The stream is chosen only once the room is joined, so the parts that need a watched entry
 * stay idle until a later pass. The closing summary reads a fresh snapshot before it sends Leave.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "app/decode/common/gpu_frames_mode.hpp"
#include "app/decode/gpu_frames.hpp"
#include "app/decode/common/percentiles.hpp"
#include "app/decode/frame_dump.hpp"
#include "app/headless.hpp"
#include "app/headless_console.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

using namespace std::chrono_literals;
using headless::opt_text;
using protocol::ControlMessage;
using session::SessionStatus;
using session::WatchedStream;

constexpr core::Duration kJoinLimit = 15s;
// No new decoded frame for this long after the first: the run says so, and again when frames come back.
constexpr core::Duration kStallNotice = 2s;
constexpr core::Duration kKeyTapPeriod = 2s;
constexpr core::Duration kNudgePeriod = 100ms;
constexpr std::uint16_t kTapScan = 102;
constexpr std::uint16_t kCentre = 32768;
// Indexed by pad number minus one, so it needs an entry for each number that read_viewer_switches
// accepts.
constexpr std::uint16_t kPadButtons[] = {0x1000, 0x2000, 0x4000, 0x8000};  // A, B, X, Y

// The pointer leads into the snapshot passed in and is valid only as long as that snapshot. Null
// means that no stream is chosen yet or that the session no longer lists it.
const WatchedStream* watched_entry(const SessionStatus& status, std::optional<std::uint64_t> stream) {
  if (!stream) return nullptr;
  for (const auto& w : status.watching)
    if (w.stream == *stream) return &w;
  return nullptr;
}

// The summary's loss: of the whole run when the totals are known (the last interval can be one without a
// gap), else the last interval's.
float run_loss_pct(std::int64_t lost, std::uint64_t expected, std::optional<float> interval_pct) {
  // Also keeps the division below away from zero.
  if (expected == 0) return interval_pct.value_or(0.0f);
  // The lost count is signed and can be negative, which counts as no loss: 5 of 200 gives 2.5, and
  // -3 of 200 gives 0.
  return static_cast<float>(static_cast<double>(std::max<std::int64_t>(lost, 0)) * 100.0 / static_cast<double>(expected));
}

// Heights 720 and 360 give "720p/360p"; an empty list gives "-".
std::string heights_text(const std::vector<std::uint32_t>& heights) {
  if (heights.empty()) return "-";
  std::vector<std::string> parts;
  for (auto h : heights) parts.push_back(fmt::format("{}p", h));
  return fmt::format("{}", fmt::join(parts, "/"));
}

// The figures behind the input line, kept together so that one comparison tells whether anything
// new is worth printing.
struct InputSample {
  std::optional<std::tuple<float, float, std::uint32_t>> latency;
  std::uint64_t sent = 0;
  std::uint64_t injected = 0;
  bool operator==(const InputSample&) const = default;
};

InputSample input_sample(const session::WatchControlStatus& c) {
  InputSample s{std::nullopt, c.inputs_sent, c.inputs_injected};
  if (c.input_latency) s.latency = std::tuple{c.input_latency->p50, c.input_latency->p95, c.input_latency->n};
  return s;
}

// Any of these shows that control was in use; otherwise the summary leaves out the input totals
// instead of printing zeros.
bool has_input_stats(const session::WatchControlStatus& c) {
  return c.channels_open || c.inputs_sent > 0 || c.input_refusals > 0;
}

// Keeps references to the arguments and dependencies, so both must outlive it. The flags and
// counters are never reset, so an object serves for one run.
class Viewer {
public:
  Viewer(const ViewerArgs& args, HeadlessDeps& deps)
      : args_(args), deps_(deps), clock_(*deps.clock), echo_(deps.echo_session_lines) {}

  // 0 when the run joined and media arrived, else 1.
  int run() {
    decode::set_headless_gpu_frames(decode::gpu_frames_mode(), deps_.env("TAVIMO_GPU_FRAMES"));
    handle_ = deps_.start_session();
    switches_ = read_viewer_switches(deps_.env, args_.controlar);
    if (!handle_.commands.send(session::command::Join{args_.server, args_.room, "", args_.name, std::nullopt})) {
      put(deps_.err, texts::kSessionUnavailable);
      return 1;
    }
    join_deadline_ = clock_.now() + kJoinLimit;
    // A provisional end that covers the wait for the join; phase_step replaces it when watching
    // begins, so the asked seconds count from there.
    end_ = join_deadline_ + std::chrono::seconds(args_.seconds);
    // Both timers start out due, so the first ordinary send_input taps the key and nudges the
    // pointer at once.
    key_tap_at_ = nudge_at_ = clock_.now();
    decode::FrameDumpDeps dump_deps;
    dump_deps.clock = &clock_;
    dump_deps.out = deps_.out;
    dump_deps.err = deps_.err;
    dump_ = decode::frame_dump_from_value(deps_.env("TAVIMO_DUMP_FRAMES"), dump_deps);
    // The hook is an extra: when it cannot start, the run warns and goes on without it.
    if (switches_.keyhook) {
      if (deps_.start_keyhook) keyhook_ = deps_.start_keyhook();
      if (!keyhook_) core::log::warn(texts::kKeyhookUnavailable);
    }

    // Watching alone needs only 200 ms. Control uses 100 ms to match the nudge period, and a
    // synthetic pad uses 20 ms, which gives at most about 50 states a second.
    const core::Duration cycle = !args_.controlar ? 200ms : switches_.synth_pad ? 20ms : 100ms;
    while (clock_.now() < end_) {
      headless::pause(deps_, cycle);
      const SessionStatus status = handle_.status.get();
      echo_.print(status, deps_.out);
      // Looked up before phase_step runs, so a stream chosen in this pass is first found in the
      // next one.
      const WatchedStream* watched = watched_entry(status, stream_);
      if (dump_ && watched) decode::start_frame_dump(*dump_, *watched);
      // Either sign of media is enough, and the flag then stays set for the exit code even if the
      // stream ends later.
      if (watched && (watched->packets > 0 || (watched->frame_slot && watched->frame_slot->decoded_frames() > 0)))
        media_ = true;
      if (watched) note_stall(*watched);
      const auto step = phase_step(status);
      if (step == Step::Return) return 1;
      if (step == Step::Summary) break;
      if (watched) {
        print_statistics(*watched);
        // Input waits until the snapshot shows that control was given; the request-only switch
        // holds back both the hook and the synthetic events.
        if (watched->control && !switches_.request_only) {
          if (keyhook_ && stream_) keyhook_->arm(handle_.input, *stream_);
          send_input();
        }
      }
    }
    summary();
    return joined_ && media_ ? 0 : 1;
  }

private:
  // Go keeps the loop running, Summary ends it with the report, and Return ends the run at once
  // with exit code 1.
  enum class Step { Go, Summary, Return };

  Step phase_step(const SessionStatus& status) {
    const auto now = clock_.now();
    if (status.phase == session::SessionPhase::Idle) {
      // A join or a visit that ended (refused, removed, reconnect given up): the session's lines say why.
      const bool ended = attempted_ || status.lines_posted > 0;
      if (ended && joined_) return Step::Summary;
      // Before any attempt shows, idle only means that the join has not begun, so the run waits
      // until the deadline.
      if (ended || now >= join_deadline_) {
        put(deps_.err, texts::kNotJoined);
        return Step::Return;
      }
      return Step::Go;
    }
    // Any phase other than idle shows that the join was taken up, so the next idle means it ended.
    attempted_ = true;
    if (headless::in_room(status.phase)) joined_ = true;
    // From here on the code runs once per visit: requested_ stops a second watch or control
    // request.
    if (!headless::in_room(status.phase) || requested_) return Step::Go;
    auto stream = args_.stream;
    // A stream given on the command line wins, even if the room does not list it; otherwise the
    // first listed one is taken.
    if (!stream && !status.streams.empty()) stream = status.streams.front();
    if (!stream) {
      // An empty room may still get a stream, so the wait goes on until the join deadline.
      if (now < join_deadline_) return Step::Go;
      put(deps_.err, texts::kNobodyStreaming);
      // Goes through the summary so that Leave is still sent; the exit code is 1 because no media
      // arrived.
      return Step::Summary;
    }
    stream_ = stream;
    requested_ = true;
    watch_began_ = now;
    // Restarts the clock: with 15 seconds asked for and a join that took 4, the run ends about 19
    // seconds after it began.
    end_ = now + std::chrono::seconds(args_.seconds);
    using namespace session::command;
    // Each command is sent only if the ones before it went through, so one test at the end covers
    // them all.
    bool sent = true;
    if (switches_.request_only) sent = sent && handle_.commands.send(RequestControl{*stream, protocol::ControlKind::Control}).has_value();
    else sent = sent && handle_.commands.send(Watch{*stream, args_.controle}).has_value();
    if (sent && args_.mudo) sent = handle_.commands.send(SetVolume{*stream, 0.0001f}).has_value();
    if (sent && args_.controlar && !switches_.request_only) {
      // A synthetic pad asks for Play, while the keyboard and mouse events ask for Control.
      const auto kind = switches_.synth_pad ? protocol::ControlKind::Play : protocol::ControlKind::Control;
      sent = handle_.commands.send(RequestControl{*stream, kind}).has_value();
    }
    if (!sent) {
      put(deps_.err, texts::kSessionUnavailable);
      return Step::Return;
    }
    return Step::Go;
  }

  // The picture is live or it is not: a stall after the first frame is a line of its own, its end too.
  void note_stall(const WatchedStream& w) {
    const std::uint64_t decoded = w.frame_slot ? w.frame_slot->decoded_frames() : 0;
    const auto now = clock_.now();
    const auto seconds = [&] { return std::chrono::duration<double>(now - last_frame_at_).count(); };
    // Any change counts, even a counter that starts again from a lower number.
    if (decoded != frames_seen_) {
      // Printed before last_frame_at_ moves, so it shows the whole gap: a last frame at 10.0 s and
      // the next at 13.5 s print 3.5.
      if (stalled_) put(deps_.out, fmt::format(fmt::runtime(texts::kFramesBack), seconds()));
      stalled_ = false;
      frames_seen_ = decoded;
      last_frame_at_ = now;
    } else if (decoded > 0 && !stalled_ && now - last_frame_at_ >= kStallNotice) {
      // Set so that one stall prints one line, not one on every pass until frames return.
      stalled_ = true;
      put(deps_.out, fmt::format(fmt::runtime(texts::kNoFrameFor), seconds()));
    }
  }

  void print_statistics(const WatchedStream& w) {
    const auto& c = w.control_status;
    // Several pongs between two passes give one line and one sample, taken from the latest round
    // trip.
    if (c.pongs_received != pongs_seen_) {
      pongs_seen_ = c.pongs_received;
      put(deps_.out, fmt::format(fmt::runtime(texts::kPongLine), c.ping_rtt_ms.value_or(0.0f),
                                 c.clock_offset_us.value_or(0), c.pings_sent, c.pongs_received));
      if (c.ping_rtt_ms) rtt_samples_.push_back(*c.ping_rtt_ms);
    }
    // Reports are told apart by arrival time, so a new one prints even when its numbers equal the
    // last.
    if (c.host_stats && c.host_stats_at != host_stats_seen_) {
      host_stats_seen_ = c.host_stats_at;
      const auto& h = *c.host_stats;
      put(deps_.out, fmt::format(fmt::runtime(texts::kHostStatsLine), h.window_ms, h.target_fps, h.sent,
                                 opt_text(h.captured), opt_text(h.skipped), h.dropped_packets, opt_text(h.host_p50),
                                 opt_text(h.uplink_loss), w.received_fps));
    }
    const auto sample = input_sample(c);
    // input_seen_ starts with zero counts and no latency, so nothing prints until one of them
    // changes.
    if (sample != input_seen_) {
      input_seen_ = sample;
      if (sample.latency) {
        const auto& [p50, p95, n] = *sample.latency;
        put(deps_.out, fmt::format(fmt::runtime(texts::kInputLine), p50, p95, n, c.inputs_sent, c.inputs_injected,
                                   c.cursor_visible, c.cursor_showing, c.cursor_shape_id));
      } else {
        put(deps_.out, fmt::format(fmt::runtime(texts::kInputLineEmpty), c.inputs_sent, c.inputs_injected));
      }
    }
  }

  // The pad and self-attack modes call this on each pass, before the timers are tested, so the
  // ordinary key tap and nudge never fall due while either mode is on.
  void push_timers(core::Instant now) {
    key_tap_at_ = now + kKeyTapPeriod;
    nudge_at_ = now + kNudgePeriod;
  }

  void send_input() {
    const auto now = clock_.now();
    session::RemoteInputBatch batch;
    // Set by now: run calls this only with a watched entry, and there is none without a chosen
    // stream.
    batch.stream = *stream_;
    auto add = [&](ControlMessage::Body body) { batch.events.push_back(ControlMessage{std::move(body)}); };
    if (switch_monitor_due_ && switches_.switch_monitor_at &&
        now - watch_began_ >= std::chrono::seconds(*switches_.switch_monitor_at)) {
      // Cleared so that the switch goes out once, on the first pass at or after the chosen second.
      switch_monitor_due_ = false;
      add(ControlMessage::SwitchMonitor{1});
    }
    if (auto n = switches_.synth_pad) {
      // Keeps the low 32 bits of the wall clock in microseconds, which wrap after about 71
      // minutes.
      const auto stamp = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.wall_now().time_since_epoch()).count());
      protocol::GamepadReport report;
      report.buttons = kPadButtons[*n - 1];
      report.left_trigger = *n;
      // The stamp travels in the two axes of the left stick, low half in x and high half in y:
      // 0x00012345 becomes x 0x2345 and y 1, and a reader can join them again.
      report.thumb_lx = static_cast<std::int16_t>(stamp & 0xFFFF);
      report.thumb_ly = static_cast<std::int16_t>(stamp >> 16);
      add(ControlMessage::Gamepad{0, 0, report});
      ++pad_states_;
      push_timers(now);
    }
    if (switches_.self_attack) {
      // A script of 20 passes, one step per call, about 2 seconds at the 100 ms cycle. Steps 0, 3,
      // 6, 9 and 12 act and the rest only leave a gap.
      switch (attack_step_ % 20) {
        case 0: add(ControlMessage::MouseAbs{0, kCentre, kCentre}); break;
        case 3:
          // Press and release share a batch, so a dropped batch cannot lose the release alone and
          // leave the button down.
          add(ControlMessage::Button{0, 1, true});
          add(ControlMessage::Button{0, 1, false});
          break;
        case 6: add(ControlMessage::Wheel{0, 0, 120}); break;
        case 9:
          add(ControlMessage::KeyDown{0, kTapScan, false});
          add(ControlMessage::KeyUp{0, kTapScan, false});
          break;
        case 12:
          add(ControlMessage::MouseAbs{0, kCentre, kCentre});
          add(ControlMessage::Button{0, 1, true});
          add(ControlMessage::Button{0, 1, false});
          break;
        default: break;
      }
      ++attack_step_;
      push_timers(now);
    }
    if (now >= key_tap_at_) {
      add(ControlMessage::KeyDown{0, kTapScan, false});
      add(ControlMessage::KeyUp{0, kTapScan, false});
      key_tap_at_ = now + kKeyTapPeriod;
    }
    if (now >= nudge_at_) {
      // Steps right and left in turn, so two nudges bring the pointer back to where it was.
      add(ControlMessage::MouseMove{0, static_cast<std::int16_t>(nudge_right_ ? 1 : -1), 0});
      nudge_right_ = !nudge_right_;
      nudge_at_ = now + kNudgePeriod;
    }
    if (batch.events.empty()) return;
    // A full queue costs this batch only. The timers and script steps have already moved on, so
    // its events are not sent again.
    auto sent = handle_.input.try_send(std::move(batch));
    if (!sent && sent.error().reason == core::SendFailure::Full) put(deps_.err, texts::kInputQueueFull);
  }

  void summary() {
    const SessionStatus status = handle_.status.get();
    const WatchedStream* w = watched_entry(status, stream_);
    if (!w) {
      put(deps_.out, texts::kNothingWatched);
    } else {
      std::optional<decode::DecodedFrame> frame;
      // The slot's latest frame may not exist even for a watched stream; the brightness then
      // prints as 0.0.
      if (w->frame_slot) frame = w->frame_slot->latest();
      if (frame && frame->on_gpu()) {
        put(deps_.out, texts::kLastFrameGpu);
      } else {
        const auto* bytes = frame ? frame->cpu() : nullptr;
        put(deps_.out, fmt::format(fmt::runtime(texts::kLastFrameLevel),
                                   bytes ? mean_rgb_level(*bytes) : 0.0));
      }
      const std::uint64_t decoded = w->frame_slot ? w->frame_slot->decoded_frames() : 0;
      put(deps_.out, fmt::format(fmt::runtime(texts::kViewerSummary), w->state.name(),
                                 w->low_latency ? texts::kNoJitterBuffer : texts::kWithJitterBuffer,
                                 w->codec.value_or("?"), w->width, w->height, decoded, w->decoded_fps,
                                 w->video_bitrate_bps / 1000, w->packets,
                                 run_loss_pct(w->video_lost_packets, w->video_expected_packets, w->video_loss_pct),
                                 w->video_jitter_ms.value_or(0.0f), opt_text(w->rtt_ms), w->nacks, w->plis));
      const std::string chosen = w->layer_height ? fmt::format("{}p", *w->layer_height) : std::string("-");
      put(deps_.out, fmt::format(fmt::runtime(texts::kLayerLine), chosen, heights_text(w->layer_heights)));
      const std::string audio = w->audio_started
                                    ? fmt::format(fmt::runtime(texts::kAudioYes), w->audio_bitrate_bps / 1000)
                                    : std::string(texts::kNo);
      put(deps_.out, fmt::format(fmt::runtime(texts::kAudioLine), audio));
      if (w->audio_level)
        put(deps_.out, fmt::format(fmt::runtime(texts::kLevelLine), w->audio_level->rms, w->audio_level->peak));
      // The status carries no audio NACK, played, lost or late counts: those print as absent.
      if (w->audio_started)
        put(deps_.out, fmt::format(fmt::runtime(texts::kAudioStatsLine),
                                   run_loss_pct(w->audio_lost_packets, w->audio_expected_packets, w->audio_loss_pct),
                                   w->audio_jitter_ms.value_or(0.0f), texts::kNone, texts::kNone, texts::kNone,
                                   texts::kNone));
    }
    if (args_.controlar) {
      // Without round-trip samples there are no percentiles to show, so the other line is printed.
      if (auto p = decode::percentiles(rtt_samples_)) put(deps_.out, fmt::format(fmt::runtime(texts::kControlRtt), p->p50, p->p95, p->n));
      else put(deps_.out, texts::kNoPong);
      if (switches_.synth_pad)
        put(deps_.out, fmt::format(fmt::runtime(texts::kSynthPadSummary), *switches_.synth_pad, pad_states_));
      if (w && has_input_stats(w->control_status)) {
        const auto& c = w->control_status;
        put(deps_.out, fmt::format(fmt::runtime(texts::kRefusals), c.input_refusals, opt_text(c.last_refusal)));
        put(deps_.out, fmt::format(fmt::runtime(texts::kInputTotals), c.inputs_sent, c.inputs_injected));
      }
    }
    (void)handle_.commands.send(session::command::Leave{});
    // Time for the session to act on the Leave, so that the last echo can show its closing lines.
    headless::pause(deps_, 500ms);
    echo_.print(handle_.status.get(), deps_.out);
  }

  const ViewerArgs& args_;
  HeadlessDeps& deps_;
  const core::Clock& clock_;
  session::SessionHandle handle_;
  ViewerSwitches switches_;
  headless::LogEcho echo_;
  std::optional<decode::FrameDump> dump_;
  core::Instant join_deadline_{};
  core::Instant end_{};
  core::Instant watch_began_{};
  core::Instant key_tap_at_{};
  core::Instant nudge_at_{};
  bool requested_ = false;
  bool attempted_ = false;  // the session left idle for the join
  bool joined_ = false;
  bool media_ = false;  // packets or frames of the watched stream arrived
  std::uint64_t frames_seen_ = 0;
  // Means something only after the first frame; note_stall does not measure from it before then.
  core::Instant last_frame_at_{};
  bool stalled_ = false;
  std::optional<std::uint64_t> stream_;
  std::unique_ptr<HeadlessKeyHook> keyhook_;
  std::uint64_t pongs_seen_ = 0;
  // Empty until the first host report, so that one always counts as new.
  std::optional<core::Instant> host_stats_seen_;
  InputSample input_seen_;
  std::vector<float> rtt_samples_;
  bool nudge_right_ = true;
  std::uint64_t attack_step_ = 0;
  std::uint64_t pad_states_ = 0;
  bool switch_monitor_due_ = true;
};

}  // namespace

// Reads four bytes per pixel and averages the first three, leaving out the fourth: one pixel of
// 30, 60, 90, 255 gives 60. An incomplete pixel at the end is ignored, and a buffer without a
// whole pixel gives 0.
double mean_rgb_level(std::span<const std::uint8_t> bytes) {
  const std::size_t pixels = bytes.size() / 4;
  if (pixels == 0) return 0.0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < pixels; ++i) sum += bytes[4 * i] + bytes[4 * i + 1] + bytes[4 * i + 2];
  return static_cast<double>(sum) / (3.0 * static_cast<double>(pixels));
}

int run_headless_viewer(const ViewerArgs& args, HeadlessDeps& deps) { return Viewer(args, deps).run(); }

}  // namespace tavimo::app
