/*
 * Samples a running transmission and turns its running totals into rates, per-interval differences
 * and 16-bit statistics. One call of send_periodic_keyframes reads the counters against the
 * previous values held in PeriodicState, then in turn checks send waits, asks for keyframes, sends
 * statistics to controllers, measures control idle time and updates the session status. The small
 * helpers read sizes and colours from the live pipeline's caps and clamp numbers to what the wire
 * fields hold. The order matters: differences are taken before the previous values are
 * overwritten, and the latency summary is read before it is moved into the status tick.
 */
#include "app/capture/periodic_work.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/capture/leg_texts.hpp"
#include "core/log.hpp"
#include "media/color_spec.hpp"

namespace tavimo::capture {
namespace {

namespace lt = leg_texts;

constexpr std::uint16_t kOpt16Max = 65534;

// Works in double so that a counter that restarted gives a negative difference, and so 0, where
// unsigned subtraction would wrap to a huge rate. A factor of 8 turns bytes into bits: 250,000
// bytes over 1 s give 2,000,000 bit/s.
std::uint64_t rate(std::uint64_t now, std::uint64_t before, double factor, double seconds) {
  const double diff = static_cast<double>(now) - static_cast<double>(before);
  const double value = diff * factor / seconds;
  if (!(value > 0)) return 0;
  // The literal is 2^64. Casting a double that large to 64 bits is undefined behaviour, so it
  // saturates first.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Returns a reference the caller must release with gst_caps_unref. Null covers a missing pipeline
// or element, an element without a static "sink" pad, and a pad that has not negotiated caps yet,
// so callers treat it as "not known now".
GstCaps* sink_caps(GstElement* pipeline, const std::string& element) {
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return nullptr;
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element.c_str());
  if (e == nullptr) return nullptr;
  GstCaps* caps = nullptr;
  if (GstPad* pad = gst_element_get_static_pad(e, "sink")) {
    caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
  }
  gst_object_unref(e);
  return caps;
}

// Reads the negotiated size at the input of the first ladder entry's "pay" element. The name has a
// rid suffix only with two or more entries, so front() is not touched on an empty ladder.
std::optional<std::pair<std::uint32_t, std::uint32_t>> encoded_size(GstElement* pipeline, const EncoderPlan& plan) {
  const std::string name = plan.ladder.size() <= 1 ? std::string("pay") : fmt::format("pay_{}", plan.ladder.front().rid);
  GstCaps* caps = sink_caps(pipeline, name);
  if (caps == nullptr) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint w = 0, h = 0;
    // Sizes below 1 are refused before the unsigned cast, which would turn a negative number into
    // a very large one.
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) && w >= 1 && h >= 1)
      out.emplace(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  }
  gst_caps_unref(caps);
  return out;
}

// The colour counterpart of encoded_size, read at the "enc" element's input. Here the suffix
// depends on `rids`, not on `ladder`.
std::optional<protocol::ColorSpec> encoder_input_color(GstElement* pipeline, const EncoderPlan& plan) {
  const std::string name = plan.rids.size() < 2 ? std::string("enc") : fmt::format("enc_{}", plan.rids.front());
  GstCaps* caps = sink_caps(pipeline, name);
  if (caps == nullptr) return std::nullopt;
  auto color = media::color_spec_from_caps(caps);
  gst_caps_unref(caps);
  // Caps that say nothing of their colour give nothing: the status keeps the colour unknown and the
  // line would come back on every sample.
  if (color.is_unknown()) return std::nullopt;
  return color;
}

std::optional<decode::Percentiles> stage(const std::optional<decode::LatencySummary>& summary, std::string_view name) {
  if (!summary) return std::nullopt;
  for (const auto& s : summary->stages)
    if (s.name == name) return s.value;
  return std::nullopt;
}

// Statistics carry times in tenths of a millisecond: 12.3 ms becomes 123. In 16 bits this reaches
// about 6.5 s before opt16 caps it.
std::optional<double> tenths(std::optional<float> ms) {
  if (!ms) return std::nullopt;
  return static_cast<double>(*ms) * 10.0;
}

}  // namespace

std::uint64_t round_non_negative(double value) {
  if (!(value > 0)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::optional<std::uint16_t> opt16(std::optional<double> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(round_non_negative(*value), kOpt16Max));
}

std::uint16_t u16(double value) {
  // The minimum is taken in 64 bits before narrowing; casting 65536 directly would give 0.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(round_non_negative(value), 65535));
}

// With 1000 before and 40 now the result is 40, where a plain subtraction would wrap.
std::uint64_t counter_delta(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

PeriodicResult send_periodic_keyframes(PeriodicContext& ctx, core::Instant now) {
  PeriodicResult result;
  auto& st = ctx.state;
  const double w = std::chrono::duration<double>(now - st.last_sample).count();
  // With a 500 ms tick the first call after a sample is skipped and the second, near 1.0 s, is
  // used. The margin below 1 s keeps a slightly early tick from pushing the sample out to 1.5 s.
  // Nothing in the state changes on this return, so the interval goes on growing.
  if (w < 0.9) return result;

  // Rates over the interval.
  const auto& c = ctx.counters;
  const std::uint64_t sfu_bps = rate(c.sfu_bytes, st.prev_sfu_bytes, 8.0, w);
  // Goes negative after a counter restart and is raised to 0 when stored in the tick, while
  // frames_sent below counts the new value from 0.
  const double fps = (static_cast<double>(c.sfu_frames) - static_cast<double>(st.prev_sfu_frames)) / w;
  const std::uint64_t direct_bps = rate(c.direct_bytes, st.prev_direct_bytes, 8.0, w);
  const std::uint64_t frames_sent = counter_delta(c.sfu_frames, st.prev_sfu_frames);
  st.prev_sfu_bytes = c.sfu_bytes;
  st.prev_sfu_frames = c.sfu_frames;
  st.prev_direct_bytes = c.direct_bytes;
  st.last_sample = now;

  // Longest send wait over every peer.
  core::Duration send_wait{};
  if (ctx.peers.has_media_server())
    send_wait = std::max(send_wait, ctx.peers.take_longest_send_wait(PeerSlot::media_server(), now));
  for (std::size_t i = 0; i < ctx.peers.direct_count(); ++i)
    send_wait = std::max(send_wait, ctx.peers.take_longest_send_wait(PeerSlot::direct(i), now));
  if (send_wait >= kSendLateWarning)
    core::log::warn(lt::kSendLate,
                    {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(send_wait).count()}});

  // Periodic keyframes when sharing.
  if (!ctx.remote_control) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.keyframe_clock_start).count();
    // A clock start later than `now` counts as 0 instead of wrapping.
    const std::uint64_t now_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    const auto& rids = ctx.encoders.rids;
    for (std::size_t i = 0; i < ctx.keyframe_trackers.size(); ++i) {
      auto& tracker = *ctx.keyframe_trackers[i];
      const std::uint64_t last = tracker.load(std::memory_order_relaxed);
      // A tracker ahead of now_ms counts as just served; unsigned subtraction would wrap and force
      // a keyframe at once. With a last time of 5000, a sample at 7900 skips the layer and one at
      // 8100 asks for a keyframe.
      if ((now_ms > last ? now_ms - last : 0) < kPeriodicKeyframeMs) continue;
      core::log::debug(lt::kPeriodicKeyframe, {{"layer", i}});
      // A rid is passed only when there are at least two of them; a single stream is asked for
      // without a name.
      const bool named = i < rids.size() && rids.size() >= 2;
      request_keyframe(ctx.pipeline, rids.size(), named ? std::optional<std::string_view>(rids[i]) : std::nullopt);
      // The next 3 s count from this request, so a keyframe that is slow to come is not asked for
      // again on the next sample.
      tracker.store(now_ms, std::memory_order_relaxed);
    }
  }

  const auto size = encoded_size(ctx.pipeline, ctx.encoders);
  std::optional<decode::LatencySummary> summary;
  if (ctx.latency != nullptr) summary = decode::host_stage_summary(*ctx.latency, now);

  // The status's statistics, when younger than 5 s, and the keyframe request count.
  struct Seen {
    std::optional<float> rtt_ms, loss_pct;
    std::uint64_t keyframe_requests = 0;
    bool color_unknown = true;
  };
  const Seen seen = ctx.host.status().read([&](const session::SessionStatus& s) {
    Seen out;
    out.keyframe_requests = s.keyframe_requests;
    if (s.transmission) {
      const auto& tx = *s.transmission;
      // Old statistics, or ones stamped after `now`, leave both values empty, so the uplink fields
      // are sent as absent instead of repeating a stale figure.
      if (tx.stats_at && now >= *tx.stats_at && now - *tx.stats_at < std::chrono::seconds(5)) {
        out.rtt_ms = tx.rtt_ms;
        out.loss_pct = tx.loss_pct;
      }
      out.color_unknown = !tx.color_detected || tx.color_detected->is_unknown();
    }
    return out;
  });
  const auto players = ctx.host.own_players();

  if (!players.empty()) {
    protocol::HostStatsWindow stats;
    stats.window_ms = u16(w * 1000.0);
    stats.target_fps = u16(ctx.target_fps);
    if (c.own_captured) stats.captured = opt16(double(counter_delta(*c.own_captured, st.prev_own_captured)));
    if (c.own_skipped) stats.skipped = opt16(double(counter_delta(*c.own_skipped, st.prev_own_skipped)));
    stats.sent = u16(double(frames_sent));
    stats.dropped_packets = u16(double(counter_delta(c.handoff_dropped, st.prev_handoff_dropped)));
    // Stages are picked by position in kHostStages, so reordering that table changes what these
    // fields report.
    auto encode = stage(summary, decode::kHostStages[1]);
    auto host_total = stage(summary, decode::kHostStages[4]);
    stats.encode_p50 = opt16(encode ? tenths(encode->p50) : std::nullopt);
    stats.host_p50 = opt16(host_total ? tenths(host_total->p50) : std::nullopt);
    stats.host_p95 = opt16(host_total ? tenths(host_total->p95) : std::nullopt);
    stats.send_wait = opt16(std::chrono::duration<double, std::milli>(send_wait).count() * 10.0);
    stats.bitrate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(sfu_bps / 1000, 0xFFFFFFFFu));
    // Loss travels in hundredths of a percent (1.25 % becomes 125) and the round trip in tenths of
    // a millisecond (23.4 becomes 234).
    if (seen.loss_pct) stats.uplink_loss = opt16(static_cast<double>(*seen.loss_pct) * 100.0);
    if (seen.rtt_ms) stats.uplink_rtt = opt16(static_cast<double>(*seen.rtt_ms) * 10.0);
    stats.keyframe_requests = u16(double(counter_delta(seen.keyframe_requests, st.prev_keyframe_requests)));
    if (auto encoded = protocol::ControlMessage{protocol::ControlMessage::HostStats{stats}}.encode()) {
      // A failed send is logged and not retried. The previous values still move on below, so that
      // window's counts are not added to the next one.
      auto sent = send_to_controller(ctx.peers, std::nullopt, client::kControlLossyChannel, encoded->bytes);
      if (!sent) core::log::debug(lt::kHostStatsNotSent, {{"err", sent.error().to_string()}});
    }
  }
  // These advance even without players, so the first window sent to a new controller covers one
  // sample and not the whole transmission.
  if (c.own_captured) st.prev_own_captured = *c.own_captured;
  if (c.own_skipped) st.prev_own_skipped = *c.own_skipped;
  st.prev_handoff_dropped = c.handoff_dropped;
  st.prev_keyframe_requests = seen.keyframe_requests;

  // Control idle.
  std::optional<core::Duration> idle;
  if (std::any_of(players.begin(), players.end(),
                  [](const protocol::Player& p) { return p.permissions.keyboard || p.permissions.mouse; })) {
    // Before any controller input the idle time is zero, so it cannot reach a limit. The tick gets
    // the idle time at each sample; the result gets it only at or past a non-zero limit.
    idle = ctx.control.last_controller_input ? now - *ctx.control.last_controller_input : core::Duration::zero();
    const auto limit = ctx.host.control_idle_limit();
    if (limit != core::Duration::zero() && *idle >= limit) result.idle = idle;
  }

  std::optional<protocol::ColorSpec> color;
  if (seen.color_unknown) color = encoder_input_color(ctx.pipeline, ctx.encoders);

  session::TransmitTick tick;
  tick.encoded_size = size;
  tick.latency = std::move(summary);
  tick.send_wait = send_wait;
  tick.color_detected = color;
  tick.injector = ctx.injector;
  // Must follow the copy of ctx.injector, which would overwrite it.
  tick.injector.input_unexpected = ctx.control.ignored_control_messages;
  tick.control_idle = idle;
  tick.fps = static_cast<float>(fps > 0 ? fps : 0);
  tick.bitrate_bps = sfu_bps;
  tick.audio_bitrate_bps = direct_bps;
  auto record = session::status_transmit_tick(ctx.host.status(), std::move(tick), ctx.make_record);
  ctx.host.repaint_now();
  if (!record.empty()) ctx.host.record_telemetry(std::move(record));
  if (color) ctx.host.post_line(fmt::format(fmt::runtime(lt::kEncoderSignal), color->describe()));

  // A captured window that closed: the same request as the capture's end of stream.
  if (ctx.window && ctx.target_valid && !ctx.target_valid(*ctx.window)) {
    // Set even without a pipeline to post on. The check comes last, so this sample's status and
    // telemetry are already out when the capture ends.
    result.capture_gone = true;
    if (ctx.pipeline != nullptr) gst_element_post_message(ctx.pipeline, gst_message_new_eos(GST_OBJECT(ctx.pipeline)));
  }
  return result;
}

session::InjectorCounters injector_counters(const InjectorStats& stats) {
  session::InjectorCounters c;
  c.inputs_injected = stats.injected;
  c.input_denied = stats.denied;
  c.keys_held = stats.keys_held;
  c.buttons_held = stats.buttons_held;
  c.gamepads = stats.pads_plugged;
  c.input_blocked = stats.elevated;
  c.input_self_blocked = stats.refused;
  // A pad failure wins over pads that are plugged in.
  c.virtual_gamepad = stats.pad_failure ? 1 : stats.pads_plugged > 0 ? 0 : 255;
  return c;
}

}  // namespace tavimo::capture
