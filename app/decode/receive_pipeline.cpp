/*
 * Creates, wires, reads and tears down the GStreamer receive pipelines. A start function parses a
 * launch text, hands the references to an owner object, installs callbacks and pad probes, sets
 * the leg's clock and only then goes to PLAYING; an early return lets the owner's destructor undo
 * what exists. Probes run on streaming threads and share their records with the owner through
 * shared pointers: LossGate holds back frames after packet loss, RtpTimeSlot pairs pipeline time
 * with RTP time, and TraceProbe feeds the latency trace. The periodic readers work on the running
 * pipeline and cache the jitter buffer lookup.
 */
#include "app/decode/receive_pipeline.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include "app/decode/common/gpu_frames_mode.hpp"
#include "app/decode/decoded_sample.hpp"
#include "app/decode/gpu_frames.hpp"
#include "app/decode/receive_description.hpp"
#include "app/decode/texts.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"

namespace tavimo::decode {
namespace {

PipelineError missing(std::string name) { return {PipelineError::Kind::MissingElement, std::move(name)}; }

// An owned element reference that is released unless taken.
struct ElementRef {
  GstElement* e = nullptr;
  ElementRef() = default;
  explicit ElementRef(GstElement* el) : e(el) {}
  ElementRef(const ElementRef&) = delete;
  ElementRef& operator=(const ElementRef&) = delete;
  ~ElementRef() {
    if (e) gst_object_unref(e);
  }
  GstElement* take() { return std::exchange(e, nullptr); }
  explicit operator bool() const { return e != nullptr; }
};

// The counterpart of ElementRef for pads. It may hold null, so test it before using p.
struct PadRef {
  GstPad* p = nullptr;
  explicit PadRef(GstPad* pad) : p(pad) {}
  PadRef(const PadRef&) = delete;
  PadRef& operator=(const PadRef&) = delete;
  ~PadRef() {
    if (p) gst_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

GstElement* by_name(GstElement* pipeline, const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); }

// A named element for the periodic readers: looked up once, then kept on the pipeline under its name
// with a reference of its own (a receive pipeline's elements never change). Borrowed.
GstElement* kept_by_name(GstElement* pipeline, const char* name) {
  // GLib keeps the pointer to the name, so callers must pass string literals.
  const GQuark key = g_quark_from_static_string(name);
  if (auto* kept = static_cast<GstElement*>(g_object_get_qdata(G_OBJECT(pipeline), key))) return kept;
  GstElement* found = by_name(pipeline, name);
  // The reference from by_name passes to the pipeline and is dropped with it, so callers must not
  // release the result. A failed lookup is not remembered and is repeated next time.
  if (found) g_object_set_qdata_full(G_OBJECT(pipeline), key, found, gst_object_unref);
  return found;
}

// A shared record handed to a probe; GStreamer drops the probe's share with the pad.
template <class T>
void add_probe(GstPad* pad, GstPadProbeCallback cb, std::shared_ptr<T> data) {
  // GStreamer carries only a raw pointer, so the shared_ptr itself goes on the heap and the
  // destroy callback deletes that copy.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cb, new std::shared_ptr<T>(std::move(data)),
                    [](gpointer p) { delete static_cast<std::shared_ptr<T>*>(p); });
}

template <class T>
T& probe_data(gpointer p) {
  // The pointer has lost its type: T must be the type given to add_probe for the same callback.
  return **static_cast<std::shared_ptr<T>*>(p);
}

// The fixed RTP header fields of a buffer: (sequence, timestamp, marker).
struct RtpHead {
  std::uint16_t sequence;
  std::uint32_t timestamp;
  bool marker;
};

std::optional<RtpHead> rtp_head(GstBuffer* buffer) {
  std::uint8_t b[8];
  // A buffer shorter than eight bytes is copied only in part and yields no header.
  if (gst_buffer_extract(buffer, 0, b, sizeof b) != sizeof b) return std::nullopt;
  // The top two bits are the RTP version; anything but 2 is not read as RTP.
  if ((b[0] >> 6) != 2) return std::nullopt;
  // The fields are big-endian: bytes 0x12 0x34 give sequence 0x1234. The top bit of the second
  // byte is the marker and the other seven are the payload type, so 0xE0 is a marker with type 96.
  return RtpHead{static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                 static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16 |
                     static_cast<std::uint32_t>(b[6]) << 8 | b[7],
                 (b[1] & 0x80) != 0};
}

GstBuffer* probe_buffer(GstPadProbeInfo* info) { return GST_PAD_PROBE_INFO_BUFFER(info); }

// Watches the depayloader's input and raises the gate's flags when a sequence number is not the
// expected one. After packet 100 it expects 101, so 103 is a gap; a repeated or reordered packet
// counts as one too.
GstPadProbeReturn probe_sequence_gap(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& gate = probe_data<LossGate>(data);
  if (auto head = rtp_head(probe_buffer(info))) {
    // Sequence numbers have 16 bits, so 65535 is followed by 0 without a gap.
    std::uint32_t next = (std::uint32_t{head->sequence} + 1) % 65536;
    std::uint32_t previous = gate.expected.exchange(next, std::memory_order_acq_rel);
    // All ones lies outside the 16-bit range, so it can mark that no packet has been expected yet.
    if (previous != ~std::uint32_t{0} && previous != head->sequence) {
      gate.awaiting_keyframe.store(true, std::memory_order_release);
      gate.loss_seen.store(true, std::memory_order_release);
      // Kept apart from awaiting_keyframe because it is used up by the next buffer at the decoder,
      // while the wait lasts until an intact keyframe.
      gate.gap_before_frame.store(true, std::memory_order_release);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Sits on the decoder's input, downstream of probe_sequence_gap. After a gap it drops delta frames
// until a keyframe arrives that had no gap before it.
GstPadProbeReturn probe_drop_until_keyframe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& gate = probe_data<LossGate>(data);
  GstBuffer* buffer = probe_buffer(info);
  // Cleared by whichever buffer comes next, delta or key, so the gap is charged to that one alone.
  // If it is a keyframe, awaiting_keyframe stays set and the delta frames after it are dropped as
  // well.
  const bool gap = gate.gap_before_frame.exchange(false, std::memory_order_acq_rel);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    // A keyframe with packets missing would decode into a broken picture that later frames build on.
    if (gap) return GST_PAD_PROBE_DROP;
    gate.awaiting_keyframe.store(false, std::memory_order_release);
    return GST_PAD_PROBE_OK;
  }
  return gate.awaiting_keyframe.load(std::memory_order_acquire) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn probe_rtp_time(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = probe_buffer(info);
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  // Both values come from the same buffer, which makes the pair a valid anchor for converting
  // between pipeline time and RTP time.
  if (auto head = rtp_head(buffer)) probe_data<RtpTimeSlot>(data).store(GST_BUFFER_PTS(buffer), head->timestamp);
  return GST_PAD_PROBE_OK;
}

// What a trace probe holds: the trace, the clock, and (low latency) the RTP timestamp of the last
// marker packet seen at the depayloader.
struct TraceProbe {
  std::shared_ptr<ReceiverLatencyTrace> trace;
  const core::Clock* clock;
  std::shared_ptr<std::atomic<std::uint64_t>> marker_rtp;  // bit 32 set once a value is stored
};

GstPadProbeReturn probe_depay_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& p = probe_data<TraceProbe>(data);
  // Bit 32 tells a stored timestamp of 0 from an empty cell. Only marker packets count, since for
  // video the marker ends a frame.
  if (auto head = rtp_head(probe_buffer(info)); head && head->marker)
    p.marker_rtp->store((std::uint64_t{1} << 32) | head->timestamp, std::memory_order_release);
  return GST_PAD_PROBE_OK;
}

// The buffer here no longer starts with an RTP header, so the timestamp comes from the marker
// packet that probe_depay_input saw last. Until one has been seen, nothing is stamped.
GstPadProbeReturn probe_decoder_feed(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& p = probe_data<TraceProbe>(data);
  GstBuffer* buffer = probe_buffer(info);
  std::uint64_t cell = p.marker_rtp->load(std::memory_order_acquire);
  if (GST_BUFFER_PTS_IS_VALID(buffer) && (cell >> 32) != 0)
    p.trace->stamp_jitter_output(static_cast<std::uint32_t>(cell), GST_BUFFER_PTS(buffer), true, p.clock->now());
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn probe_jitter_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& p = probe_data<TraceProbe>(data);
  GstBuffer* buffer = probe_buffer(info);
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  if (auto head = rtp_head(buffer))
    p.trace->stamp_jitter_output(head->timestamp, GST_BUFFER_PTS(buffer), head->marker, p.clock->now());
  return GST_PAD_PROBE_OK;
}

// A pad probe must be a plain function, so the trace method is a template argument: each use
// becomes its own callback, and all of them can share one TraceProbe.
template <void (ReceiverLatencyTrace::*Stamp)(std::uint64_t, core::Instant)>
GstPadProbeReturn probe_stamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& p = probe_data<TraceProbe>(data);
  GstBuffer* buffer = probe_buffer(info);
  if (GST_BUFFER_PTS_IS_VALID(buffer)) ((*p.trace).*Stamp)(GST_BUFFER_PTS(buffer), p.clock->now());
  return GST_PAD_PROBE_OK;
}

GstFlowReturn new_sample(GstAppSink* sink, gpointer data) {
  switch (on_decoded_sample(*static_cast<SampleCallbackState*>(data), sink)) {
    case SampleFlow::Ok: return GST_FLOW_OK;
    case SampleFlow::Eos: return GST_FLOW_EOS;
    case SampleFlow::Error: return GST_FLOW_ERROR;
  }
  // Covers a value outside the enumerators.
  return GST_FLOW_ERROR;
}

std::expected<GstElement*, PipelineError> parse(const std::string& description) {
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(description.c_str(), &error);
  // The parser can report an error and still return a partly built element, so the error is
  // checked first and that element released.
  if (error) {
    std::string message = error->message ? error->message : "";
    g_error_free(error);
    if (element) gst_object_unref(element);
    return std::unexpected(PipelineError{PipelineError::Kind::Invalid, fmt::format("{}: {}", message, description)});
  }
  if (!element) return std::unexpected(PipelineError{PipelineError::Kind::Invalid, description});
  // A text describing a single element parses without error but gives no pipeline, which the clock
  // and latency calls need.
  if (!GST_IS_PIPELINE(element)) {
    gst_object_unref(element);
    return std::unexpected(PipelineError{PipelineError::Kind::Invalid, texts::kNotAPipeline});
  }
  return element;
}

// The error GStreamer posted for a failed state change, or a plain text.
std::string state_change_error(GstElement* pipeline) {
  std::string text = "falha na mudança de estado";
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return text;
  // Takes the first queued error without waiting, which also removes it from the bus. Without one,
  // the general text above is returned.
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    if (err && err->message) text = err->message;
    if (err) g_error_free(err);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return text;
}

// A jitter buffer's "stats" structure, read straight into a value of its own type (g_object_get would
// copy it once more). Null when the element gave none.
class StatsValue {
public:
  explicit StatsValue(GstElement* jitter) {
    // g_object_get_property needs a value already initialised to the type it should receive.
    g_value_init(&value_, GST_TYPE_STRUCTURE);
    g_object_get_property(G_OBJECT(jitter), "stats", &value_);
  }
  StatsValue(const StatsValue&) = delete;
  StatsValue& operator=(const StatsValue&) = delete;
  ~StatsValue() { g_value_unset(&value_); }
  // The structure belongs to the value, so the pointer must not be used after this object is gone.
  const GstStructure* get() const { return gst_value_get_structure(&value_); }

private:
  GValue value_ = G_VALUE_INIT;
};

std::optional<JitterStats> jitter_stats(GstElement* pipeline, const char* name) {
  GstElement* jitter = kept_by_name(pipeline, name);
  if (!jitter) return std::nullopt;
  const StatsValue value(jitter);
  const GstStructure* stats = value.get();
  // A jitter buffer without statistics gives a record with empty fields, while a pipeline without
  // the element gives no record at all.
  JitterStats out;
  if (stats) {
    auto read = [&](const char* field) -> std::optional<std::uint64_t> {
      guint64 v = 0;
      // A field that is absent or of another type stays empty, so it can be told from a real 0.
      if (gst_structure_get_uint64(stats, field, &v)) return v;
      return std::nullopt;
    };
    out.pushed = read("num-pushed");
    out.lost = read("num-lost");
    out.late = read("num-late");
    out.duplicates = read("num-duplicates");
    out.average_jitter_ns = read("avg-jitter");
  }
  return out;
}

// Ends a pipeline; the end of stream goes in only once media has flowed (`flowed`): before the first
// buffer its elements have no caps or time segment, and `level` and `rtpjitterbuffer` assert on an end
// of stream then.
void end_of_stream_and_null(GstElement* pipeline, GstElement* source, bool flowed) {
  if (source && flowed) gst_app_src_end_of_stream(GST_APP_SRC(source));
  // Going to NULL stops the streaming threads, so the callers release the shared records only
  // after this.
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
}

// The slot fills with the first buffer that has a valid time, which makes it the sign that media
// has passed.
bool has_flowed(const std::shared_ptr<RtpTimeSlot>& slot) { return slot && slot->load().has_value(); }

}  // namespace

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format(fmt::runtime(texts::kPipelineInvalid), detail);
    case Kind::MissingElement: return fmt::format(fmt::runtime(texts::kElementMissing), detail);
    case Kind::StartFailed: return fmt::format(fmt::runtime(texts::kStartFailed), detail);
  }
  return detail;
}

void RtpTimeSlot::store(std::uint64_t pts, std::uint32_t rtp) {
  // The probe writes from a streaming thread while others read; the lock keeps a time from being
  // paired with another packet's RTP timestamp.
  std::lock_guard lock(mutex);
  value.emplace(pts, rtp);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> RtpTimeSlot::load() const {
  std::lock_guard lock(mutex);
  return value;
}

// --- Owners ------------------------------------------------------------------------------------

VideoReceivePipeline::~VideoReceivePipeline() { release(); }

// The assignment calls release() on this new object first, so its pointers must already have their
// null defaults.
VideoReceivePipeline::VideoReceivePipeline(VideoReceivePipeline&& o) noexcept { *this = std::move(o); }

VideoReceivePipeline& VideoReceivePipeline::operator=(VideoReceivePipeline&& o) noexcept {
  if (this == &o) return *this;
  // The old pipeline is shut down before its members are overwritten, otherwise it would keep
  // running without an owner.
  release();
  frame_slot = std::move(o.frame_slot);
  // Raw pointers are exchanged for null so that the moved-from object's destructor neither stops
  // the pipeline nor drops a reference twice.
  pipeline = std::exchange(o.pipeline, nullptr);
  source = std::exchange(o.source, nullptr);
  gate = std::move(o.gate);
  sink = std::exchange(o.sink, nullptr);
  rtp_time = std::move(o.rtp_time);
  trace = std::move(o.trace);
  decoder = o.decoder;
  payload_type = o.payload_type;
  sixteen_bit = o.sixteen_bit;
  // The duty to end the timer period moves along, so exactly one of the two objects carries it.
  timer_raised = std::exchange(o.timer_raised, false);
  end_timer_period = std::move(o.end_timer_period);
  bus = std::move(o.bus);
  return *this;
}

// Stops the pipeline first and drops references and shared records afterwards; has_flowed reads
// rtp_time, so that slot must still exist at the start. A second call finds only nulls and does
// nothing.
void VideoReceivePipeline::release() {
  end_of_stream_and_null(pipeline, source, has_flowed(rtp_time));
  bus.reset();
  if (pipeline) gst_object_unref(std::exchange(pipeline, nullptr));
  if (source) gst_object_unref(std::exchange(source, nullptr));
  if (sink) gst_object_unref(std::exchange(sink, nullptr));
  frame_slot.reset();
  gate.reset();
  rtp_time.reset();
  trace.reset();
  // Ends the timer period only if raising it had succeeded, and clears the flag first so that it
  // happens once.
  if (std::exchange(timer_raised, false) && end_timer_period) end_timer_period();
  end_timer_period = {};
}

AudioReceivePipeline::~AudioReceivePipeline() { release(); }

AudioReceivePipeline::AudioReceivePipeline(AudioReceivePipeline&& o) noexcept { *this = std::move(o); }

AudioReceivePipeline& AudioReceivePipeline::operator=(AudioReceivePipeline&& o) noexcept {
  if (this == &o) return *this;
  release();
  pipeline = std::exchange(o.pipeline, nullptr);
  source = std::exchange(o.source, nullptr);
  volume = std::exchange(o.volume, nullptr);
  rtp_time = std::move(o.rtp_time);
  bus = std::move(o.bus);
  return *this;
}

void AudioReceivePipeline::release() {
  // The same order as for video: rtp_time decides about the end of stream and therefore goes last.
  end_of_stream_and_null(pipeline, source, has_flowed(rtp_time));
  bus.reset();
  if (pipeline) gst_object_unref(std::exchange(pipeline, nullptr));
  if (source) gst_object_unref(std::exchange(source, nullptr));
  if (volume) gst_object_unref(std::exchange(volume, nullptr));
  rtp_time.reset();
}

// --- Wiring ------------------------------------------------------------------------------------

void apply_leg_clock(const LegClock& leg_clock, GstElement* pipeline, const char* jitter_name) {
  // Must run before PLAYING. A fixed clock keeps the pipeline from choosing its own, and a start
  // time of NONE keeps it from recomputing the base time, so the leg's value set below stays.
  // Pipelines given the same clock and base time share one running time.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), leg_clock.clock());
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline, leg_clock.base_time());
  // A missing jitter buffer is no error here, because the low-latency video pipeline has none.
  if (ElementRef jitter(by_name(pipeline, jitter_name)); jitter)
    g_object_set(jitter.e, "latency", static_cast<guint>(leg_clock.jitter_ms), nullptr);
  if (!leg_clock.low_latency())
    gst_pipeline_set_latency(GST_PIPELINE(pipeline), (std::uint64_t{leg_clock.jitter_ms} + 60) * GST_MSECOND);
}

std::expected<std::shared_ptr<RtpTimeSlot>, PipelineError> install_rtp_time_probe(GstElement* pipeline,
                                                                                  const char* element,
                                                                                  const char* pad) {
  ElementRef e(by_name(pipeline, element));
  if (!e) return std::unexpected(missing(element));
  PadRef p(gst_element_get_static_pad(e.e, pad));
  // A missing pad is reported under the element's name, like a missing element.
  if (!p) return std::unexpected(missing(element));
  auto slot = std::make_shared<RtpTimeSlot>();
  add_probe(p.p, probe_rtp_time, slot);
  return slot;
}

std::expected<void, PipelineError> install_receive_trace_probes(GstElement* pipeline, GstElement* appsink,
                                                                const std::shared_ptr<ReceiverLatencyTrace>& trace,
                                                                bool low_latency, const core::Clock& clock) {
  // No trace, or an inactive one, is a success without probes, so a normal run pays nothing per
  // buffer.
  if (!trace || !trace->active()) return {};
  // One record serves all the probes below. It keeps the trace alive by sharing it but holds the
  // clock as a plain pointer, so the clock must outlive the pipeline.
  auto probe = std::make_shared<TraceProbe>(
      TraceProbe{trace, &clock, std::make_shared<std::atomic<std::uint64_t>>(0)});
  ElementRef dec(by_name(pipeline, "dec"));
  if (!dec) return std::unexpected(missing("dec"));
  PadRef dec_sink(gst_element_get_static_pad(dec.e, "sink"));
  PadRef dec_src(gst_element_get_static_pad(dec.e, "src"));
  if (!dec_sink || !dec_src) return std::unexpected(missing("dec"));
  if (low_latency) {
    ElementRef depay(by_name(pipeline, "depay"));
    if (!depay) return std::unexpected(missing("depay"));
    PadRef depay_sink(gst_element_get_static_pad(depay.e, "sink"));
    if (!depay_sink) return std::unexpected(missing("depay"));
    // The pad that feeds the decoder: the parser's output, or the depayloader's for VP8. A buffer
    // passes it before the decoder's own input pad, so its RTP timestamp is linked to its time
    // before stamp_decoder_input runs.
    PadRef feed(gst_pad_get_peer(dec_sink.p));
    if (!feed) return std::unexpected(missing("dec"));
    add_probe(depay_sink.p, probe_depay_input, probe);
    add_probe(feed.p, probe_decoder_feed, probe);
  } else {
    ElementRef jitter(by_name(pipeline, "video_jitter"));
    if (!jitter) return std::unexpected(missing("video_jitter"));
    PadRef jitter_src(gst_element_get_static_pad(jitter.e, "src"));
    if (!jitter_src) return std::unexpected(missing("video_jitter"));
    add_probe(jitter_src.p, probe_jitter_output, probe);
  }
  add_probe(dec_sink.p, probe_stamp<&ReceiverLatencyTrace::stamp_decoder_input>, probe);
  add_probe(dec_src.p, probe_stamp<&ReceiverLatencyTrace::stamp_decoder_output>, probe);
  // A null appsink gives an empty reference and ends in the same error as a missing pad.
  PadRef sink_pad(appsink ? gst_element_get_static_pad(appsink, "sink") : nullptr);
  if (!sink_pad) return std::unexpected(missing("appsink"));
  add_probe(sink_pad.p, probe_stamp<&ReceiverLatencyTrace::stamp_sink>, probe);
  return {};
}

std::expected<VideoReceivePipeline, PipelineError> start_video_receive_pipeline(
    VideoCodec codec, std::uint8_t payload_type, const DecoderChoice& decoder, RepaintRequest repaint,
    const LegClock& leg_clock, bool sixteen_bit, const ReceiveHooks& hooks) {
  const bool low_latency = leg_clock.low_latency();
  const ReceiveElementProfile& profile = hooks.profile ? *hooks.profile : receive_profile();
  const GpuFramesMode& mode = hooks.mode ? *hooks.mode : gpu_frames_mode();
  const bool gpu_frames = mode.gpu_frames();
  const std::uint64_t ui_luid = mode.ui_luid();
  // This result is passed on as the description's GPU switch, so the caps in the text and the GPU
  // callback below follow one decision. If the row is unavailable, a hardware decoder takes the
  // download row.
  const bool gpu_row = uses_gpu_row(profile, decoder, sixteen_bit, gpu_frames) && gpu_row_available(profile);
  auto parsed = parse(
      video_receive_description(profile, codec, payload_type, decoder, low_latency, sixteen_bit, gpu_row));
  if (!parsed) return std::unexpected(parsed.error());
  // From here on the owner releases whatever has been made when a step fails.
  VideoReceivePipeline video;
  video.pipeline = *parsed;
  video.decoder = decoder;
  video.payload_type = payload_type;
  video.sixteen_bit = sixteen_bit;
  GstElement* src = by_name(video.pipeline, "src");
  // by_name returns a reference of its own. An element of the wrong type is released by hand
  // because the owner has not taken it yet.
  if (!src || !GST_IS_APP_SRC(src)) {
    if (src) gst_object_unref(src);
    return std::unexpected(missing("appsrc"));
  }
  video.source = src;
  GstElement* frames = by_name(video.pipeline, "frames");
  if (!frames || !GST_IS_APP_SINK(frames)) {
    if (frames) gst_object_unref(frames);
    return std::unexpected(missing("appsink"));
  }
  video.sink = frames;
  // Keeps an end of stream from blocking the streaming thread until the queued frames have been
  // pulled.
  g_object_set(frames, "wait-on-eos", FALSE, nullptr);

  const core::Clock& clock = hooks.clock ? *hooks.clock : core::system_clock();
  video.frame_slot = std::make_shared<FrameSlot>();
  video.trace = std::make_shared<ReceiverLatencyTrace>(hooks.trace_emit, true);
  // A bare allocation until gst_app_sink_set_callbacks takes it with its deleter, so no early
  // return may be added in between.
  auto* state = new SampleCallbackState{{}, video.frame_slot, video.trace, std::move(repaint), &clock};
  if (gpu_row) {
    auto source = std::make_shared<GpuSourceState>();
    source->ui_adapter_luid = ui_luid;
    if (hooks.gpu_share) source->share_context = hooks.gpu_share->egl_context;
    // The callback shares ownership of the source state, which therefore lives as long as the
    // sink's callback state.
    state->gpu = [source](GstBuffer* buffer, std::uint32_t width, std::uint32_t height, FramePixelFormat format) {
      return gpu_frame_from_sample(*source, buffer, width, height, format);
    };
    // Has to happen before the state change, because GL elements ask for their context while
    // starting.
    if (hooks.gpu_share) share_gl_contexts(video.pipeline, *hooks.gpu_share);
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, state,
                             [](gpointer p) { delete static_cast<SampleCallbackState*>(p); });

  video.gate = std::make_shared<LossGate>();
  {
    ElementRef depay(by_name(video.pipeline, "depay"));
    if (!depay) return std::unexpected(missing("depay"));
    PadRef depay_sink(gst_element_get_static_pad(depay.e, "sink"));
    if (!depay_sink) return std::unexpected(missing("depay"));
    ElementRef dec(by_name(video.pipeline, "dec"));
    if (!dec) return std::unexpected(missing("dec"));
    PadRef dec_sink(gst_element_get_static_pad(dec.e, "sink"));
    if (!dec_sink) return std::unexpected(missing("dec"));
    // Both pads are found before either probe goes in, and both probes share one gate: the first
    // detects loss at packet level, the second acts on whole frames.
    add_probe(depay_sink.p, probe_sequence_gap, video.gate);
    add_probe(dec_sink.p, probe_drop_until_keyframe, video.gate);
  }
  // Behind the jitter buffer the probe sees the times it hands out. Low latency has no such
  // buffer, so the depayloader's input takes its place.
  auto rtp_time = low_latency ? install_rtp_time_probe(video.pipeline, "depay", "sink")
                              : install_rtp_time_probe(video.pipeline, "video_jitter", "src");
  if (!rtp_time) return std::unexpected(rtp_time.error());
  video.rtp_time = *rtp_time;
  if (auto traced = install_receive_trace_probes(video.pipeline, frames, video.trace, low_latency, clock); !traced)
    return std::unexpected(traced.error());

  // Without the hook the flag stays unset and release() leaves the timer alone. If the start fails
  // below, the owner's destructor ends the period again.
  if (hooks.raise_timer_period) video.timer_raised = hooks.raise_timer_period();
  video.end_timer_period = hooks.end_timer_period;
  apply_leg_clock(leg_clock, video.pipeline, "video_jitter");
  // Only an outright failure counts; an asynchronous change goes on in the background, and its
  // later errors arrive on the bus.
  if (gst_element_set_state(video.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Read before going to NULL, which by default flushes the pipeline's bus and the error with
    // it.
    std::string why = state_change_error(video.pipeline);
    gst_element_set_state(video.pipeline, GST_STATE_NULL);
    return std::unexpected(PipelineError{PipelineError::Kind::StartFailed, std::move(why)});
  }
  video.bus = std::make_unique<media::BusStream>(video.pipeline, nullptr);
  return video;
}

std::expected<AudioReceivePipeline, PipelineError> start_audio_receive_pipeline(std::uint8_t payload_type,
                                                                                const LegClock& leg_clock) {
  auto parsed = parse(audio_receive_description(payload_type, leg_clock.low_latency()));
  if (!parsed) return std::unexpected(parsed.error());
  // Shared by all calls, so the missing sound server is logged once per process however many audio
  // pipelines start.
  static std::once_flag no_sound_server;
  if (audio_sink_element(receive_profile()) == "fakesink")
    std::call_once(no_sound_server, [] { core::log::info(texts::kNoSoundServer); });
  AudioReceivePipeline audio;
  audio.pipeline = *parsed;
  GstElement* src = by_name(audio.pipeline, "src");
  if (!src || !GST_IS_APP_SRC(src)) {
    if (src) gst_object_unref(src);
    return std::unexpected(missing("appsrc"));
  }
  audio.source = src;
  // The owner keeps its own reference to the volume element, so the level can be changed without
  // another lookup.
  audio.volume = by_name(audio.pipeline, "vol");
  if (!audio.volume) return std::unexpected(missing("volume"));
  auto rtp_time = install_rtp_time_probe(audio.pipeline, "audio_jitter", "src");
  if (!rtp_time) return std::unexpected(rtp_time.error());
  audio.rtp_time = *rtp_time;
  // As with video, this comes before PLAYING, so that the first packets already get the leg's base
  // time and latency.
  apply_leg_clock(leg_clock, audio.pipeline, "audio_jitter");
  if (gst_element_set_state(audio.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = state_change_error(audio.pipeline);
    gst_element_set_state(audio.pipeline, GST_STATE_NULL);
    return std::unexpected(PipelineError{PipelineError::Kind::StartFailed, std::move(why)});
  }
  audio.bus = std::make_unique<media::BusStream>(audio.pipeline, nullptr);
  return audio;
}

// --- Readers -----------------------------------------------------------------------------------

std::optional<JitterStats> video_jitter_stats(GstElement* pipeline) { return jitter_stats(pipeline, "video_jitter"); }
std::optional<JitterStats> audio_jitter_stats(GstElement* pipeline) { return jitter_stats(pipeline, "audio_jitter"); }

std::string jitter_stats_json(const JitterStats& stats) {
  core::JsonWriter w;
  w.begin_object();
  auto field = [&](const char* key, const std::optional<std::uint64_t>& v) {
    w.key(key);
    // An unknown counter is written as null rather than 0, which would claim that nothing was lost
    // or late.
    if (v)
      w.integer(*v);
    else
      w.null();
  };
  field("average_jitter_ns", stats.average_jitter_ns);
  field("duplicates", stats.duplicates);
  field("late", stats.late);
  field("lost", stats.lost);
  field("pushed", stats.pushed);
  w.end_object();
  return w.take();
}

GstCaps* decoded_caps(GstElement* pipeline) {
  ElementRef dec(by_name(pipeline, "dec"));
  if (!dec) return nullptr;
  PadRef src(gst_element_get_static_pad(dec.e, "src"));
  if (!src) return nullptr;
  // The caller receives a reference to release, or null while the decoder has not agreed on a
  // format.
  return gst_pad_get_current_caps(src.p);
}

std::uint32_t rtp_time_at(std::uint64_t p, std::uint64_t p0, std::uint32_t r0) {
  __int128 diff = static_cast<__int128>(p) - static_cast<__int128>(p0);
  // 33333333 ns after the anchor gives 2999 ticks, not 3000, because the division truncates.
  __int128 ticks = diff * 90000 / 1'000'000'000;  // truncates toward zero
  // Wraps like an RTP timestamp and works backwards too: with r0 = 100, a time 2 ms before the
  // anchor is -180 ticks and gives 4294967216.
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(static_cast<__int128>(r0) + ticks));
}

std::optional<std::uint32_t> last_sample_rtp_time(const VideoReceivePipeline& video) {
  if (!video.sink || !video.rtp_time) return std::nullopt;
  GstSample* sample = nullptr;
  // The property getter returns a reference of its own, released below once the time has been
  // copied out.
  g_object_get(video.sink, "last-sample", &sample, nullptr);
  if (!sample) return std::nullopt;
  std::optional<std::uint64_t> p;
  if (GstBuffer* b = gst_sample_get_buffer(sample); b && GST_BUFFER_PTS_IS_VALID(b)) p = GST_BUFFER_PTS(b);
  gst_sample_unref(sample);
  // The probe sits upstream and may already hold a newer packet than the sample; rtp_time_at copes
  // with the negative difference.
  auto pair = video.rtp_time->load();
  if (!p || !pair) return std::nullopt;
  return rtp_time_at(*p, pair->first, pair->second);
}

}  // namespace tavimo::decode
