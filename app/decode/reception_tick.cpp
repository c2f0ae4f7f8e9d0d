/*
 * Does the periodic work for a span of watch legs: it refreshes each leg's status, reacts to
 * stalled or failed decoding, and writes telemetry. reception_tick takes one leg at a time through
 * control, decode rate, colour, watchdog, once-a-second work, byte rates and the two bus drains.
 * The steps share the leg's core status, decoder and tick state, and their order matters because
 * later steps read what earlier ones stored. Bus failures are collected during the loop and
 * handled after it, at most one audio and one video failure per stream. The JSON records are built
 * by SortedObject from values already in the leg.
 */
#include "app/decode/reception_tick.hpp"

#include <gst/gst.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/decode/bus_message.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/percentiles.hpp"
#include "app/decode/texts.hpp"
#include "app/decode/tick_texts.hpp"
#include "app/decode/watch_recovery.hpp"
#include "client/peer/peer.hpp"
#include "core/json_writer.hpp"
#include "core/overloaded.hpp"
#include "core/log.hpp"
#include "media/color_spec.hpp"
#include "protocol/control.hpp"

namespace tavimo::decode {

namespace {

using namespace std::chrono_literals;

// The shortest span a rate is measured over. The division uses the real elapsed time, so a late
// tick widens the window without inflating the rate.
constexpr core::Duration kRateWindow = 900ms;
constexpr core::Duration kPingEvery = 1s;
constexpr std::string_view kDecodeStalled = "decode_stalled";
constexpr std::string_view kTenBitRebuild = "ten_bit_rebuild";
constexpr std::string_view kPipelineFailed = "decoder_pipeline_failed";

double seconds_of(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// (now - then) x 8 / seconds, saturating; a counter that went back gives 0.
std::uint64_t bits_per_second(std::uint64_t now_bytes, std::uint64_t then_bytes, double seconds) {
  // Tested before the subtraction because the counters are unsigned: 5 - 8 would wrap to a huge
  // number. A zero span is turned away here too, before it can divide. As an example, 125000 new
  // bytes in 1 s give 1000000.
  if (now_bytes <= then_bytes || seconds <= 0) return 0;
  double bps = static_cast<double>(now_bytes - then_bytes) * 8.0 / seconds;
  // The literal rounds to 2^64 as a double. Converting a double that large to a 64-bit integer is
  // undefined in C++, so the cast below must not be reached with it.
  if (bps >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

// Same guards as bits_per_second: 54 new frames in 0.9 s give 60, and a counter that restarted
// gives 0 for that window.
float per_second(std::uint64_t now_count, std::uint64_t then_count, double seconds) {
  if (now_count <= then_count || seconds <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(now_count - then_count) / seconds);
}

// A small JSON object whose keys come out in byte order whatever order they are added in.
class SortedObject {
public:
  // Every other adder ends here. The json text is written out unchanged, so it must already be
  // valid JSON, and the key is kept as a view, so its characters must outlive take().
  void raw(std::string_view key, std::string json) { fields_.emplace_back(key, std::move(json)); }
  void null(std::string_view key) { raw(key, "null"); }
  template <class I>
  void integer(std::string_view key, I v) {
    raw(key, std::to_string(v));
  }
  // An empty optional becomes an explicit null, so the key stays in the object and a reader can
  // tell "not known" from 0. The optional overloads below follow the same rule.
  template <class I>
  void integer(std::string_view key, const std::optional<I>& v) {
    if (v) integer(key, *v); else null(key);
  }
  void f32(std::string_view key, float v) {
    core::JsonWriter w;
    w.number_f32(v);
    raw(key, w.take());
  }
  void f32(std::string_view key, const std::optional<float>& v) {
    if (v) f32(key, *v); else null(key);
  }
  void boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }
  void boolean(std::string_view key, const std::optional<bool>& v) {
    if (v) boolean(key, *v); else null(key);
  }
  void string(std::string_view key, std::string_view v) { raw(key, core::json_quote(v)); }
  void maybe_string(std::string_view key, const std::optional<std::string>& v) {
    if (v) string(key, *v); else null(key);
  }
  void json(std::string_view key, const std::optional<std::string>& v) {
    if (v) raw(key, *v); else null(key);
  }

  // Keys are the code's own ASCII names and need no escaping.
  std::string take() {
    // Sorting pointers moves no strings.
    const std::size_t n = fields_.size();
    boost::container::small_vector<const Field*, kInline> order(n);
    // Starts at 2 for the braces and adds 4 per field for two quotes, a colon and a comma. For
    // {"a":1} that is 2 + 1 + 1 + 4 = 8, one more than needed since the first field has no comma,
    // so the appends below never outgrow the reserve.
    std::size_t size = 2;
    for (std::size_t i = 0; i < n; ++i) {
      order[i] = &fields_[i];
      size += fields_[i].first.size() + fields_[i].second.size() + 4;
    }
    // string_view compares by unsigned byte value, which gives the promised key order. Duplicate
    // keys are not merged: both would be written, in no fixed order, so callers must add each key
    // once.
    std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) { return a->first < b->first; });
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += '"';
      out += order[i]->first;
      out += "\":";
      out += order[i]->second;
    }
    out += '}';
    return out;
  }

private:
  using Field = std::pair<std::string_view, std::string>;
  // The sample's fields fit inline: a heap block of this size is slow to get from a grown heap.
  static constexpr std::size_t kInline = 48;
  boost::container::small_vector<Field, kInline> fields_;
};

// Gives 0 while there is no pipeline or no frame slot, so the count can fall when a decoder is
// dropped. Callers must allow for that; per_second does so by returning 0.
std::uint64_t decoded_count(const VideoDecoderLeg& d) {
  return d.video && d.video->frame_slot ? d.video->frame_slot->decoded_frames() : 0;
}

// The fields shared by the timeline record and the full telemetry sample. The jitter buffer text
// is the copy second_step cached, because asking the pipeline again would build another structure.
void timeline_fields(SortedObject& o, const TickLeg& leg, core::Instant now) {
  const auto& core = leg.core;
  const auto& d = leg.decoder;
  o.f32("elapsed_ms", duration_ms(now - core.began));
  o.integer("generation", d.watchdog.generation);
  o.integer("attempt", core.attempt);
  o.integer("packets", core.status.packets);
  o.integer("video_timestamp", leg.state.counters.newest_video_rtp);
  o.integer("decoded", decoded_count(d));
  if (d.status.decoder_label.empty()) o.null("decoder"); else o.string("decoder", d.status.decoder_label);
  if (d.status.failure_reason) o.string("failure", *d.status.failure_reason); else o.null("failure");
  o.boolean("connected", leg.peer.connected());
  o.json("jitter_buffer", d.video ? leg.state.second.video_jitter_json : std::nullopt);
  o.json("decoder_event", core.status.last_decoder_event);
  o.json("audio_event", core.status.last_audio_event);
  // Stays empty, and so is written as null, until the current pipeline's slot has a frame time.
  std::optional<float> age;
  if (d.video && d.video->frame_slot)
    if (auto at = d.video->frame_slot->last_frame_time()) age = duration_ms(now - *at);
  o.f32("last_decoded_age_ms", age);
}

std::string percentiles_json(const std::optional<Percentiles>& p) {
  if (!p) return "null";
  core::JsonWriter w;
  write_json(w, *p);
  return w.take();
}

// Built from two places: the control status holds the values, and the tick state says which of
// them have really been received.
std::string control_json(const TickLeg& leg, const TickHooks& hooks) {
  const auto& c = leg.core.status.control_status;
  const auto& t = leg.state.control;
  SortedObject o;
  o.f32("rtt_ms", c.ping_rtt_ms);
  o.integer("clock_offset_us", c.clock_offset_us);
  o.integer("pings_sent", c.pings_sent);
  o.integer("pongs_received", c.pongs_received);
  o.boolean("channels_open", c.channels_open);
  o.integer("inputs_sent", c.inputs_sent);
  o.integer("inputs_injected", c.inputs_injected);
  o.raw("input_latency", percentiles_json(c.input_latency));
  // Before any cursor message is known the status holds just its initial values. Null keeps those
  // from being read as a real "hidden" cursor or a real shape id.
  o.boolean("cursor_visible", t.cursor_known ? std::optional<bool>(c.cursor_visible) : std::nullopt);
  o.boolean("cursor_showing", t.cursor_known ? std::optional<bool>(c.cursor_showing) : std::nullopt);
  o.integer("cursor_shape_id", t.cursor_shape_known ? std::optional<std::uint16_t>(c.cursor_shape_id) : std::nullopt);
  o.integer("gamepads", t.gamepads);
  o.boolean("input_blocked", c.input_blocked);
  o.integer("input_refused", c.input_refusals);
  o.maybe_string("gamepad_fault", c.controller_fault);
  o.json("keyhook", hooks.keyhook_counters_json ? std::optional<std::string>(hooks.keyhook_counters_json())
                                                 : std::nullopt);
  return o.take();
}

std::string audio_jitter_json(const std::optional<JitterStats>& s) {
  if (!s) return "null";
  SortedObject o;
  o.integer("pushed", s->pushed);
  o.integer("lost", s->lost);
  o.integer("late", s->late);
  return o.take();
}

// Empty when there is no pipeline, when the query fails or when the position is negative. The sign
// test has to come before the cast, since -1 would turn into a huge unsigned time.
std::optional<std::uint64_t> position_ns(GstElement* pipeline) {
  gint64 pos = 0;
  if (!pipeline || !gst_element_query_position(pipeline, GST_FORMAT_TIME, &pos) || pos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(pos);
}

// Borrowed pointers: the pipelines stay owned by the leg's decoder, so callers must not unref them
// or keep them past a reset of the video or audio member.
GstElement* video_pipeline(const VideoDecoderLeg& d) { return d.video ? d.video->pipeline : nullptr; }
GstElement* audio_pipeline(const VideoDecoderLeg& d) { return d.audio ? d.audio->pipeline : nullptr; }

// A failure noted while a bus is drained and handled after the leg loop. The leg pointer refers
// into the span given to reception_tick, so an entry must not outlive that call.
struct TickFailure {
  std::uint64_t stream;
  std::string text;
  const TickLeg* leg;
};

// The name belongs to the source object, which the message keeps alive. Copy it before the message
// is released; null when the message has no source.
const char* bus_source_name(GstMessage* m) { return GST_MESSAGE_SRC(m) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(m)) : nullptr; }

// Step 4: the channels flag, a ping a second while "control" is open, the controller flag.
void control_step(const TickLeg& leg, core::Instant now, session::WatchHost& host) {
  auto& core = leg.core;
  auto& c = leg.state.control;
  if (!core.control) return;
  // Stays set after control is given up, so the telemetry sample keeps its "control" object from
  // then on.
  c.ever = true;
  auto& status = core.status.control_status;
  status.channels_open = leg.peer.control_channels_open();
  if (leg.peer.control_open() && (!c.last_ping || now - *c.last_ping >= kPingEvery)) {
    // The number is used up even when the ping is not written, so sequence numbers can have gaps
    // but a failed one is not sent again.
    const std::uint32_t seq = c.next_ping_seq++;
    const std::uint64_t sent_us = wall_micros(host.clock().wall_now());
    protocol::ControlMessage ping{protocol::ControlMessage::Ping{seq, sent_us}};
    auto encoded = ping.encode();
    // Three outcomes: an error is logged, false means nothing was written and passes silently, and
    // true records the ping. A message that cannot be encoded takes the error path.
    std::expected<bool, std::string> written =
        encoded ? leg.peer.send_control(std::span<const std::uint8_t>(encoded->bytes))
                : std::unexpected(std::string("encode"));
    if (!written) {
      core::log::debug(texts::kPingNotWritten, {{"stream", core.stream}, {"err", written.error()}});
    } else if (*written) {
      // Keeps both the steady time and the wall time of the send beside the sequence number. The
      // loop below bounds the list by discarding the oldest entries.
      c.pings.push_back({now, seq, sent_us});
      while (c.pings.size() > kTickPingsKept) c.pings.pop_front();
      ++status.pings_sent;
    }
    // Set after failures too, so a channel that refuses pings is tried again a second later and
    // not on each tick.
    c.last_ping = now;
  }
  status.controller_active = c.controller_active && c.controller_active->load(std::memory_order_acquire);
}

// Step 6 and 7: the colour of the decoded caps, and the one rebuild for an unannounced 10-bit signal.
void colour_step(const TickLeg& leg, core::Instant now) {
  auto& status = leg.core.status;
  auto& d = leg.decoder;
  // The caps are asked again on each tick until they name a colour. A known colour is then kept,
  // even if the pipeline is replaced later.
  if (d.video && (!status.color_decoded || status.color_decoded->is_unknown())) {
    if (GstCaps* caps = decoded_caps(d.video->pipeline)) {
      protocol::ColorSpec colour = media::color_spec_from_caps(caps);
      // decoded_caps hands over a reference, and the colour has been copied out by now, so it is
      // released on this one path.
      gst_caps_unref(caps);
      status.color_decoded = colour;
      if (!colour.is_unknown())
        core::log::info(texts::kColorFromCaps, {{"stream", leg.core.stream}, {"color", colour.describe()}});
    }
  }
  if (d.video && status.color_decoded && status.color_decoded->depth == protocol::ColorDepth::Ten &&
      !d.video->sixteen_bit && !d.ten_bit_rebuild_done) {
    // Set before the rebuild is asked for and tested in the condition above, which limits a leg to
    // one such rebuild however often ten-bit caps are seen afterwards.
    d.ten_bit_rebuild_done = true;
    core::log::info(texts::kTenBitRebuild, {{"stream", leg.core.stream}});
    record_watch_failure(d, leg.peer, kTenBitRebuild, false, now);
  }
}

// Steps 8 and 9: first frames, then the watchdog's answer.
void watchdog_step(const TickLeg& leg, core::Instant now) {
  auto& d = leg.decoder;
  auto& status = leg.core.status;
  std::uint64_t decoded = decoded_count(d);
  bool awaiting = d.video && d.video->awaiting_keyframe();
  // Frames were decoded since the watchdog's last count. This also proves that d.video and its
  // frame slot exist, because decoded_count gives 0 without them, so the block may use them
  // unchecked. While the watchdog is exhausted, a late frame does not bring the state back to
  // Playing.
  if (decoded > d.watchdog.last_decoded && !d.watchdog.exhausted) {
    d.status.state.value = session::ViewerState::Playing{};
    d.status.failure_reason.reset();
    status.frame_slot = d.video->frame_slot;
    status.latency_trace = d.video->trace;
    if (d.video->trace) d.video->trace->stream.store(leg.core.stream, std::memory_order_relaxed);
    awaiting = d.video->awaiting_keyframe();
  }
  // Runs after the Playing update, so the watchdog's answer has the last word on the state in this
  // tick.
  switch (d.watchdog.check(now, leg.state.counters.newest_video_rtp, decoded, awaiting)) {
    case WatchdogCode::Nothing: break;
    case WatchdogCode::NoMedia: d.status.state.value = session::ViewerState::WaitingMedia{}; break;
    case WatchdogCode::AskKeyframe:
      leg.peer.request_keyframe();
      d.status.state.value = session::ViewerState::Recovering{};
      break;
    case WatchdogCode::RestartDecoder:
      if (d.video) {
        // The name has to be saved before reset() destroys the pipeline that holds it. Just
        // hardware decoders go on the rejected list; a software decoder that stalls stays
        // eligible.
        if (d.video->decoder.hardware) d.rejected.push_back(d.video->decoder.name);
        d.video.reset();
      }
      d.status.state.value = session::ViewerState::Recovering{};
      d.status.failure_reason = kDecodeStalled;
      leg.peer.request_keyframe();
      break;
    case WatchdogCode::GiveUp:
      // UnsupportedCodec is the more exact reason, so the general error does not replace it.
      if (!std::holds_alternative<session::ViewerState::UnsupportedCodec>(d.status.state.value))
        d.status.state.value = session::ViewerState::Error{texts::kVideoGaveUp};
      break;
    case WatchdogCode::KeyframeWanted: watch_keyframe_request(d, leg.peer, now); break;
  }
}

// The audio and playout work of step 10, given this second's jitter counters.
void sync_second(const TickLeg& leg, const std::optional<JitterStats>& video_stats) {
  auto& d = leg.decoder;
  auto& s = leg.state;
  auto& status = leg.core.status;
  const std::uint64_t stream = leg.core.stream;
  GstElement* audio = audio_pipeline(d);
  std::optional<RtpSample> sample;
  if (d.audio && d.audio->rtp_time) sample = take_shared_sample(*d.audio->rtp_time);
  // Only once audio has flowed: before its first buffer the sink has no time segment, and a position
  // query then fails a GStreamer assertion (and every use below needs the sample anyway).
  std::optional<std::uint64_t> position = sample ? position_ns(audio) : std::nullopt;
  s.second.audio_backlog_ms = audio_backlog_ms(position, sample, s.counters.newest_audio_rtp);

  // Compares the audio anchor with the current jitter setting. The log calls below read error_ms
  // unchecked, so step() must fill it whenever it sets reanchored or late_warning.
  AnchorSecond anchored = s.anchor.step(d.clock.jitter_ms);
  s.second.anchor_error_ms = anchored.error_ms;
  if (anchored.reanchored) {
    set_audio_ts_offset(audio, s.anchor.ts_offset_ns);
    core::log::info(texts::kAudioReanchored, {{"stream", stream},
                                              {"offset_ms", s.anchor.ts_offset_ns / 1'000'000},
                                              {"corrections", s.anchor.corrections},
                                              {"error_ms", *anchored.error_ms}});
  }
  if (anchored.late_warning)
    core::log::warn(texts::kAudioLate, {{"stream", stream},
                                        {"offset_ms", s.anchor.ts_offset_ns / 1'000'000},
                                        {"corrections", s.anchor.corrections},
                                        {"error_ms", *anchored.error_ms},
                                        {"late_seconds", s.anchor.late_seconds},
                                        {"jitter_ms", d.clock.jitter_ms}});

  GstElement* video = video_pipeline(d);
  // Stepped in low-latency mode as well, although the result is then unused, so the trouble state
  // follows the jitter totals second by second. It reads the audio counters second_step stored
  // just before this call.
  const bool trouble =
      s.trouble.step(jitter_trouble_total(audio ? s.second.audio_jitter : std::nullopt, video_stats));
  if (!d.clock.low_latency()) {
    // Low-latency legs keep their jitter setting; the others get a new one when update() returns a
    // value, based on trouble, round trip and video jitter.
    if (auto changed = s.playout.update(trouble, status.rtt_ms, status.video_jitter_ms.value_or(0.0f))) {
      d.clock.jitter_ms = *changed;
      status.jitter_latency = std::chrono::milliseconds{*changed};
      // Both jitter buffers get the same value, so sound and picture stay on one playout delay.
      // The anchor offset is then fitted to the new delay and sent to the audio sink again if
      // keep_within returns true.
      if (video) set_playout_latency(*changed, video, "video_jitter");
      if (audio) set_playout_latency(*changed, audio, "audio_jitter");
      if (s.anchor.keep_within(*changed)) set_audio_ts_offset(audio, s.anchor.ts_offset_ns);
      core::log::info(texts::kPlayoutAdjusted,
                      {{"stream", stream}, {"playout_ms", playout_ms(*changed, false)}, {"trouble", trouble}});
    }
  }
  std::optional<std::uint32_t> shown_rtp = d.video ? last_sample_rtp_time(*d.video) : std::nullopt;
  s.second.av_offset_ms = av_offset_step(position, sample, s.video_mapping, s.audio_mapping, shown_rtp);
  // Cleared first so that an offset from an earlier second does not linger when none can be
  // measured now.
  status.av_offset_ms.reset();
  if (s.second.av_offset_ms) status.av_offset_ms = static_cast<float>(*s.second.av_offset_ms);
}

// Step 10: the once-per-second work and the sample.
void second_step(const TickLeg& leg, core::Instant now, session::WatchHost& host, const TickHooks& hooks) {
  auto& d = leg.decoder;
  auto& s = leg.state;
  auto& status = leg.core.status;
  if (now - s.last_second < 1s) return;
  const double elapsed = seconds_of(now - s.last_second);
  // Set to now and not moved on by one second, so a late tick is not followed by catch-up runs.
  // After a gap of 2.4 s this runs once, with elapsed at 2.4.
  s.last_second = now;
  if (d.video && d.video->awaiting_keyframe()) ++status.seconds_awaiting_keyframe;
  // Read once: the jitter buffers build a new structure on every read.
  const std::optional<JitterStats> video_stats = d.video ? video_jitter_stats(d.video->pipeline) : std::nullopt;
  // Must be stored before sync_second, which reads it for the trouble total.
  s.second.audio_jitter = d.audio && d.audio->pipeline ? audio_jitter_stats(d.audio->pipeline) : std::nullopt;
  sync_second(leg, video_stats);
  s.second.video_jitter_json.reset();
  if (video_stats) s.second.video_jitter_json = jitter_stats_json(*video_stats);
  if (d.video && d.video->trace)
    status.latency = receive_stage_summary(*d.video->trace, now, status.control_status.clock_offset_us);
  else
    status.latency.reset();
  // The number of frames in the latency summary, taken as it is and not divided by elapsed.
  status.shown_fps = status.latency ? static_cast<float>(status.latency->frames) : 0.0f;
  status.received_fps = per_second(s.counters.marker_frames, s.marker_frames_then, elapsed);
  s.marker_frames_then = s.counters.marker_frames;
  if (leg.core.control) {
    // The percentiles cover the inputs timed since the last run; clearing the list starts the next
    // window.
    status.control_status.input_latency = percentiles(s.control.input_latency_ms);
    s.control.input_latency_ms.clear();
  }
  s.second.video_latency_ms = query_min_latency_ms(video_pipeline(d));
  s.second.audio_latency_ms = query_min_latency_ms(audio_pipeline(d));
  sync_watched_status(d.status, status);
  if (const auto& counts = video_stats)
    status.video_buffer = session::VideoBufferCounts{counts->lost.value_or(0), counts->late.value_or(0)};
  else
    status.video_buffer.reset();
  // The bus drains run after this step, so the decoder and audio events in the sample are those
  // found by earlier ticks.
  std::string sample = receive_telemetry_sample(leg, now, host, hooks);
  // Copied here because the same text is moved to the host below. History and timeline share one
  // length limit and lose their oldest entries first.
  status.history.push_back(sample);
  while (status.history.size() > kTimelineKept) status.history.pop_front();
  host.record_telemetry(std::move(sample));
  status.timeline.push_back(receive_timeline_record(leg, now));
  while (status.timeline.size() > kTimelineKept) status.timeline.pop_front();
}

// The newest QoS message of a drain: each one replaces the event of the ones before it, so only the
// last one still standing at the end is turned into its record.
class LastQos {
public:
  LastQos() = default;
  // The object owns one message reference, and a copy would release it twice.
  LastQos(const LastQos&) = delete;
  LastQos& operator=(const LastQos&) = delete;
  ~LastQos() { drop(); }
  // Takes the popped message's reference.
  void keep(GstMessage* m) {
    drop();
    message_ = m;
  }
  // A later event replaced it.
  void drop() {
    // The pointer is cleared as the reference is given back, so dropping twice, or dropping and
    // then destroying, releases it once.
    if (message_) gst_message_unref(std::exchange(message_, nullptr));
  }
  void write_to(std::optional<std::string>& event) {
    // With no message kept, the event is left as it was, including an error written during the
    // same drain.
    if (!message_) return;
    event = qos_telemetry_record(message_);
    drop();
  }

private:
  GstMessage* message_ = nullptr;
};

void drain_audio_bus(const TickLeg& leg, std::vector<TickFailure>& failures) {
  auto& d = leg.decoder;
  if (!d.audio || !d.audio->pipeline || !d.audio->bus) return;
  LastQos qos;
  // Each message popped comes with a reference that must be released once: QoS messages by
  // LastQos, the rest at the end of the loop body.
  while (GstMessage* m = d.audio->bus->try_receive()) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_QOS) {
      qos.keep(m);
      continue;
    }
    AudioBusEvent event = describe_bus_message(m);
    std::visit(core::Overloaded{
                   [&](AudioBusEvent::Level& l) { d.status.audio_level = l.values; },
                   [](AudioBusEvent::Qos&) {},  // QoS messages are kept above, never described here
                   [&](AudioBusEvent::Stopped& s) {
                     // The stop is newer than the QoS message held so far, so that one must not
                     // overwrite it at the end. In the order QoS, stop, QoS the last QoS still
                     // wins, being the newest.
                     qos.drop();
                     leg.core.status.last_audio_event = std::move(s.detail);
                     failures.push_back({leg.core.stream, std::move(s.text), &leg});
                   },
                   [&](AudioBusEvent::Warning& w) {
                     // fmt::runtime moves the format check from compile time to run time, so a bad
                     // placeholder in the text would throw here.
                     core::log::warn(fmt::format(fmt::runtime(texts::kAudioWarning), w.text),
                                     {{"stream", leg.core.stream}});
                   },
                   [](AudioBusEvent::Ignored&) {},
               },
               event.event);
    gst_message_unref(m);
  }
  qos.write_to(leg.core.status.last_audio_event);
}

std::string decoder_error_event(GstMessage* m) {
  SortedObject o;
  o.string("kind", "error");
  if (const char* name = bus_source_name(m)) o.string("element", name); else o.null("element");
  o.string("code", kPipelineFailed);
  return o.take();
}

void drain_video_bus(const TickLeg& leg, std::vector<TickFailure>& failures) {
  auto& d = leg.decoder;
  if (!d.video || !d.video->pipeline) return;
  // The size comes from the newest decoded frame and is read before the bus check, so it is kept
  // up to date without a bus. With no frame yet, the old size stays.
  if (d.video->frame_slot)
    if (auto frame = d.video->frame_slot->latest()) {
      leg.core.status.width = frame->width;
      leg.core.status.height = frame->height;
    }
  if (!d.video->bus) return;
  LastQos qos;
  while (GstMessage* m = d.video->bus->try_receive()) {
    switch (GST_MESSAGE_TYPE(m)) {
      // A watched stream is not expected to end by itself, so end of stream counts as a failure
      // and leads to the same recovery as an error.
      case GST_MESSAGE_EOS: failures.push_back({leg.core.stream, texts::kVideoEnded, &leg}); break;
      case GST_MESSAGE_ERROR: {
        qos.drop();
        // Written for each error message, even if describe_bus_message does not report it as a
        // stop and no failure is queued.
        leg.core.status.last_decoder_event = decoder_error_event(m);
        auto event = describe_bus_message(m);
        if (auto* s = std::get_if<AudioBusEvent::Stopped>(&event.event))
          failures.push_back({leg.core.stream, std::move(s->text), &leg});
        break;
      }
      case GST_MESSAGE_WARNING: {
        auto event = describe_bus_message(m);
        if (auto* w = std::get_if<AudioBusEvent::Warning>(&event.event))
          core::log::warn(fmt::format(fmt::runtime(texts::kDecodeWarning), w->text), {{"stream", leg.core.stream}});
        break;
      }
      // The continue belongs to the while loop and skips the unref below, because LastQos now owns
      // the reference.
      case GST_MESSAGE_QOS: qos.keep(m); continue;
      default: break;
    }
    gst_message_unref(m);
  }
  qos.write_to(leg.core.status.last_decoder_event);
}

// One entry per stream, the first of each, by stream id.
void first_per_stream(std::vector<TickFailure>& failures) {
  // The sort must be stable so that failures of one stream keep their arrival order, and unique
  // then keeps the first. (7, a), (3, b), (7, c) becomes (3, b), (7, a).
  std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.stream < b.stream; });
  failures.erase(std::unique(failures.begin(), failures.end(),
                             [](const auto& a, const auto& b) { return a.stream == b.stream; }),
                 failures.end());
}

}  // namespace

// --- Peer --------------------------------------------------------------------------------------

std::optional<rtc::Codec> ClientTickPeer::codec_of_payload(std::uint8_t pt) const { return peer_.codec_of_payload(pt); }
std::optional<rtc::PayloadParams> ClientTickPeer::codec_params(std::uint8_t pt) const { return peer_.codec_params(pt); }
bool ClientTickPeer::request_keyframe() { return peer_.request_keyframe(); }
bool ClientTickPeer::connected() const { return peer_.state().connected; }
bool ClientTickPeer::control_open() const {
  return peer_.state().channels.open_id(client::kControlChannel).has_value();
}
// Stricter than control_open: the lossy channel must be open as well. Pings need just the first
// channel, so they can start before this turns true.
bool ClientTickPeer::control_channels_open() const {
  return control_open() && peer_.state().channels.open_id(client::kControlLossyChannel).has_value();
}
std::expected<bool, std::string> ClientTickPeer::send_control(std::span<const std::uint8_t> bytes) {
  auto sent = peer_.send_data(client::kControlChannel, bytes);
  if (!sent) return std::unexpected(sent.error().to_string());
  // False is passed on as a value and not as an error: the peer reported no fault but did not
  // write the bytes.
  return *sent;
}

// --- Tick --------------------------------------------------------------------------------------

void sync_watched_status(const DecoderStatus& from, session::WatchedStream& to) {
  to.state = from.state;
  to.failure_code = from.failure_reason;
  // An empty label or codec name leaves the old one in place, so viewers still see the last known
  // decoder while a new one is being built. The failure code, by contrast, is cleared along with
  // its source.
  if (!from.decoder_label.empty()) to.decoder = from.decoder_label;
  if (!from.codec_name.empty()) to.codec = from.codec_name;
  to.audio_level = from.audio_level;
  to.decodes_16bit = from.sixteen_bit;
  to.software_notice = from.software_reason;
}

std::optional<std::uint64_t> query_min_latency_ms(GstElement* pipeline) {
  if (!pipeline) return std::nullopt;
  GstQuery* query = gst_query_new_latency();
  std::optional<std::uint64_t> out;
  if (gst_element_query(pipeline, query)) {
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    // An invalid minimum is left out of the result. The division drops the fraction: 33366666 ns
    // gives 33.
    if (GST_CLOCK_TIME_IS_VALID(min)) out = min / GST_MSECOND;
  }
  gst_query_unref(query);
  return out;
}

std::string receive_timeline_record(const TickLeg& leg, core::Instant now) {
  SortedObject o;
  timeline_fields(o, leg, now);
  return o.take();
}

std::string receive_telemetry_sample(const TickLeg& leg, core::Instant now, session::WatchHost& host,
                                     const TickHooks& hooks) {
  const auto& core = leg.core;
  const auto& status = core.status;
  const auto& d = leg.decoder;
  const auto& s = leg.state;
  SortedObject o;
  timeline_fields(o, leg, now);
  o.string("kind", "receive");
  o.integer("stream", core.stream);
  o.string("receive_mode", d.clock.low_latency() ? "low_latency" : "buffered");
  // An empty name means not known yet and is written as null, not as an empty string; the route
  // below is treated the same way.
  o.maybe_string("codec", d.status.codec_name.empty() ? std::nullopt : std::optional<std::string>(d.status.codec_name));
  o.f32("fps", status.decoded_fps);
  o.integer("bitrate_bps", status.video_bitrate_bps);
  o.f32("loss_pct", status.video_loss_pct);
  o.f32("jitter_ms", status.video_jitter_ms);
  o.f32("audio_jitter_ms", status.audio_jitter_ms);
  o.f32("rtt_ms", status.rtt_ms);
  o.maybe_string("route", core.route_label.empty() ? std::nullopt : std::optional<std::string>(core.route_label));
  o.integer("nacks", status.nacks);
  o.integer("plis", status.plis);
  // Unlike the null fields, the "control" key is absent for a leg that has never had control. The
  // "host" key is likewise left out without control or host statistics.
  if (s.control.ever) o.raw("control", control_json(leg, hooks));
  o.integer("av_offset_ms", s.second.av_offset_ms);
  o.integer("audio_backlog_ms", s.second.audio_backlog_ms);
  o.integer("audio_anchor_error_ms", s.second.anchor_error_ms);
  o.integer("audio_anchor_offset_ms", s.anchor.ts_offset_ns / 1'000'000);
  o.integer("audio_anchor_corrections", s.anchor.corrections);
  o.integer("jitter_latency_ms", d.clock.jitter_ms);
  o.integer("playout_ms", playout_ms(d.clock.jitter_ms, d.clock.low_latency()));
  o.raw("audio_jitter_buffer", d.audio ? audio_jitter_json(s.second.audio_jitter) : "null");
  o.integer("video_latency_ms", s.second.video_latency_ms);
  o.integer("audio_latency_ms", s.second.audio_latency_ms);
  o.boolean("awaiting_keyframe", d.video ? std::optional<bool>(d.video->awaiting_keyframe()) : std::nullopt);
  {
    core::JsonWriter w;
    write_json(w, status.latency);
    o.raw("latency", w.take());
  }
  {
    SortedObject frames;
    frames.f32("received", status.received_fps);
    frames.f32("decoded", status.decoded_fps);
    frames.integer("shown", status.latency ? status.latency->frames : 0u);
    o.raw("frames", frames.take());
  }
  if (core.control && status.control_status.host_stats)
    o.raw("host", host.host_stats_json(*status.control_status.host_stats));
  return o.take();
}

void reception_tick(session::WatchHost& host, std::span<const TickLeg> legs, core::Instant now,
                    const TickHooks& hooks) {
  host.prune_own_control_requests();
  // Failures are acted on after the loop, so a leg finishes its own steps before its decoder is
  // stopped or rebuilt, and several messages from one stream lead to one reaction.
  std::vector<TickFailure> audio_failures;
  std::vector<TickFailure> video_failures;
  for (const TickLeg& leg : legs) {
    auto& d = leg.decoder;
    auto& s = leg.state;
    auto& status = leg.core.status;
    // Clamped at zero before the cast, since a start time later than now would otherwise become a
    // huge unsigned count.
    status.seconds_watched = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - leg.core.began).count()));
    control_step(leg, now, host);
    // Done before second_step so that the sample written there carries the newest decode rate. If
    // the pipeline was replaced and the count fell, this window reads 0 and the next one starts
    // from the new count.
    if (d.video && now - d.decoded_sample_at >= kRateWindow) {
      const std::uint64_t count = decoded_count(d);
      status.decoded_fps = per_second(count, d.decoded_sample_frames, seconds_of(now - d.decoded_sample_at));
      d.decoded_sample_frames = count;
      d.decoded_sample_at = now;
    }
    colour_step(leg, now);
    watchdog_step(leg, now);
    // Copied after the watchdog has run, so the status and the records of this tick show the
    // generation it left.
    status.generation = d.watchdog.generation;
    second_step(leg, now, host, hooks);
    // Comes after second_step, so a sample written in this tick carries the bit rates of the
    // previous window. Video and audio share one start time and must be reset together.
    if (now - s.bytes_at >= kRateWindow) {
      const double elapsed = seconds_of(now - s.bytes_at);
      status.video_bitrate_bps = bits_per_second(s.counters.video_bytes, s.video_bytes_then, elapsed);
      status.audio_bitrate_bps = bits_per_second(s.counters.audio_bytes, s.audio_bytes_then, elapsed);
      s.video_bytes_then = s.counters.video_bytes;
      s.audio_bytes_then = s.counters.audio_bytes;
      s.bytes_at = now;
    }
    drain_audio_bus(leg, audio_failures);
    drain_video_bus(leg, video_failures);
    // second_step syncs at most once a second; this one runs each tick and picks up what the
    // drains changed, such as the audio level.
    sync_watched_status(d.status, status);
  }
  first_per_stream(audio_failures);
  for (const auto& f : audio_failures) {
    // Called before the message is posted because the message names the retry delay it returns,
    // cut to whole seconds: 1500 ms is shown as 1. The status is synced again since the loop's own
    // sync came before the stop.
    const core::Duration delay = stop_watch_decoder(f.leg->decoder, now);
    sync_watched_status(f.leg->decoder.status, f.leg->core.status);
    host.post_line(fmt::format(fmt::runtime(texts::kAudioStoppedRetry), host.member_label(session::SessionId{f.stream}),
                               f.text, std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    host.publish_watching_list();
  }
  first_per_stream(video_failures);
  for (const auto& f : video_failures) {
    host.post_line(fmt::format(fmt::runtime(texts::kDecodeFailed), host.member_label(session::SessionId{f.stream}),
                               f.text));
    // A stream that failed on both buses in one tick comes here after its audio failure was
    // handled, so this call must cope with a decoder that is already stopped.
    record_watch_failure(f.leg->decoder, f.leg->peer, kPipelineFailed, true, now);
    sync_watched_status(f.leg->decoder.status, f.leg->core.status);
  }
  // Published once per tick whether or not something failed, after the video failures have changed
  // the statuses.
  host.publish_watching_list();
}

}  // namespace tavimo::decode
