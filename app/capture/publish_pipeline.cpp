/*
 * Turns a start request into a wired but not yet running GStreamer pipeline and takes it down
 * again. start_publish_pipeline settles size, overlay and colour depth, parses the description
 * text, starts the own capture where it applies, and hands the result to wire. From there buffers
 * pass the source, compositor and payloader probes, which share the latency trace and the keyframe
 * cells, and end in app sinks that feed one packet queue. A failed own capture, or one that turns
 * out not to be HDR, restarts the whole process with changed conditions. Teardown depends on
 * stopping the pipeline before joining the capture worker.
 */
#include "app/capture/publish_pipeline.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/gstvideoaggregator.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/capture/capture_target.hpp"
#include "app/capture/grab_stamp.hpp"
#include "app/capture/rtp_sink.hpp"
#include "app/capture/source_switches.hpp"
#include "app/capture/texts.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "core/log.hpp"

namespace tavimo::capture {

using session::SessionError;

namespace {

// 3.6e15 ns / 1e9 = 3,600,000 s = 1000 h. The own capture's timestamps lie this far ahead, so a
// PTS at or above the value is read as one of them.
constexpr std::uint64_t kOwnCaptureOffsetNs = 3'600'000'000'000'000;  // 1000 h

SessionError gst_error(std::string text) { return SessionError::with_text(SessionError::Kind::Gst, std::move(text)); }

// Releases a reference at scope end.
struct ElementRef {
  // May be null, as by_name answers null for a missing element; the destructor then does nothing.
  // The struct is copyable, and a copy would release the same reference twice.
  GstElement* element;
  ~ElementRef() {
    if (element) gst_object_unref(element);
  }
};

// Returns a new reference that the caller must release, usually by putting it straight into an
// ElementRef.
GstElement* by_name(GstElement* pipeline, const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); }

// Checked before g_object_set because setting an unknown property only logs a warning, and the
// same name may belong to different source elements.
bool has_property(GstElement* element, std::string_view name) {
  // GLib needs a NUL-terminated name, which a string_view does not promise, hence the temporary
  // string.
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), std::string(name).c_str()) != nullptr;
}

// For a pipeline that no PublishPipeline owns yet. An element must be in the NULL state before its
// last reference goes.
void release_pipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Rounds, then drops the lowest bit: 422.4 gives 422, 237 gives 236, and 0 to 3 give 2. Even sizes
// suit 4:2:0 chroma, where one chroma sample covers two pixels each way.
std::uint32_t even_at_least_two(double value) {
  // The clamp comes before the cast, since converting a double outside the integer's range is
  // undefined in C++.
  const double limited = std::clamp(std::round(value), 0.0, double(std::numeric_limits<std::uint32_t>::max()));
  const auto v = static_cast<std::uint32_t>(limited) & ~1u;
  return v < 4 ? 2 : v;
}

// Probe data and probes (streaming threads).
struct TraceProbe {
  std::shared_ptr<decode::HostLatencyTrace> trace;
  const core::Clock* clock;
  // When true, probe_capture_output leaves the buffer's stamp alone and only records the capture
  // time in the trace.
  bool source_stamps = false;  // the source stamps its grabs itself
};

// One per payloader. The cells are shared with PublishPipeline, so its reader sees a keyframe
// without touching the streaming thread.
struct PayloaderProbe {
  core::Instant started_at;
  std::shared_ptr<std::atomic<bool>> keyframe_seen;
  std::shared_ptr<std::atomic<std::uint64_t>> last_keyframe_ms;
  std::shared_ptr<decode::HostLatencyTrace> trace;
  const core::Clock* clock;
  // Only the first layer feeds the latency trace; the others just update their keyframe cells.
  bool first_layer;
};

// Destroy callback for the probe's data. T must be the type that was allocated with new, as the
// pointer arrives untyped.
template <class T>
void delete_probe(gpointer data) {
  delete static_cast<T*>(data);
}

// The source's push dates the grab, unless the source dated it itself (the own capture, at its grab). A
// source's recycled buffer may still hold the stamp of its last use.
GstPadProbeReturn probe_capture_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<TraceProbe*>(data);
  probe->trace->stamp_capture(probe->clock->now());
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer && !probe->source_stamps) {
    // make_writable consumes the reference it is given and may answer a copy, so the result has to
    // be put back into the probe info below; otherwise the pad would go on with a pointer it no
    // longer owns.
    buffer = gst_buffer_make_writable(buffer);
    add_grab_stamp(buffer, probe->clock->wall_now());
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

// The compositor makes a new buffer per output: it takes the grab stamp of the capture's picture it shows,
// which is an old one when it repeats that picture.
GstPadProbeReturn probe_compositor_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<TraceProbe*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // The trace is keyed by the output PTS, the same key the payloader probe uses later, so a buffer
  // without a PTS cannot be recorded.
  if (GST_BUFFER_PTS_IS_VALID(buffer)) probe->trace->stamp_compositor(GST_BUFFER_PTS(buffer), probe->clock->now());
  std::optional<core::WallTime> grabbed;
  if (GstElement* comp = gst_pad_get_parent_element(pad)) {
    // The overlay camera sits on another pad; the age of a frame is that of the screen or window
    // picture, taken here from sink_0.
    if (GstPad* capture = gst_element_get_static_pad(comp, "sink_0")) {
      if (GST_IS_VIDEO_AGGREGATOR_PAD(capture)) {
        // The buffer is borrowed from the pad and is not released here, unlike the pad and the
        // element, which are new references.
        if (GstBuffer* shown = gst_video_aggregator_pad_get_current_buffer(GST_VIDEO_AGGREGATOR_PAD(capture)))
          grabbed = grab_stamp(shown);
      }
      gst_object_unref(capture);
    }
    gst_object_unref(comp);
  }
  // Without a stamp on the shown picture the output goes on unstamped, and probe_payloader_input
  // falls back to the PTS for its age.
  if (grabbed) {
    buffer = gst_buffer_make_writable(buffer);
    add_grab_stamp(buffer, *grabbed);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

// Sees encoded frames just before they are split into packets. It updates the layer's keyframe
// cells first and then, for the first layer, reports the frame's age and size to the trace.
GstPadProbeReturn probe_payloader_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<PayloaderProbe*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // GStreamer marks frames that depend on others as delta units, so a missing flag means a
  // keyframe.
  const bool keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const core::Instant now = probe->clock->now();
  if (keyframe) {
    probe->keyframe_seen->store(true, std::memory_order_relaxed);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - probe->started_at).count();
    // Milliseconds since started_at, not a wall time. A negative difference becomes 0, because the
    // cast to unsigned would turn it into a huge number.
    probe->last_keyframe_ms->store(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), std::memory_order_relaxed);
  }
  // This exit must stay below the keyframe update, which is needed for each layer and also while
  // the trace is inactive.
  if (!probe->first_layer || !probe->trace->active() || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const std::uint32_t size = static_cast<std::uint32_t>(gst_buffer_get_size(buffer));
  if (auto grabbed = grab_stamp(buffer)) {
    const core::WallTime wall_now = probe->clock->wall_now();
    // Wall time can be set back between grab and encode; the age is then reported as zero instead
    // of negative.
    const auto age = std::max(wall_now - *grabbed, core::WallTime::duration::zero());
    probe->trace->stamp_encoded(GST_BUFFER_PTS(buffer), std::chrono::duration_cast<core::Duration>(age), size, keyframe,
                                now, wall_now);
    return GST_PAD_PROBE_OK;
  }
  // A source outside the stamped ones: the frame's age from its PTS.
  GstElement* parent = gst_pad_get_parent_element(pad);
  if (parent == nullptr) return GST_PAD_PROBE_OK;
  // An element has no clock until the pipeline has been given one; the frame then goes untraced.
  if (GstClock* clock = gst_element_get_clock(parent)) {
    const GstClockTime base = gst_element_get_base_time(parent);
    const GstClockTime clock_time = gst_clock_get_time(clock);
    // Running time is clock time minus base time. Both subtractions here are guarded because the
    // values are unsigned and would wrap below zero.
    const std::uint64_t running = clock_time > base ? clock_time - base : 0;
    const std::uint64_t pts = GST_BUFFER_PTS(buffer);
    // Brings an own capture's PTS back to running time. For a PTS of 1000 h + 5.000 s and a
    // running time of 5.012 s, the age is 12 ms.
    const std::uint64_t frame_running = pts >= kOwnCaptureOffsetNs ? pts - kOwnCaptureOffsetNs : pts;
    const std::uint64_t age = running > frame_running ? running - frame_running : 0;
    probe->trace->stamp_encoded(pts, std::chrono::nanoseconds(age), size, keyframe, now, probe->clock->wall_now());
    gst_object_unref(clock);
  }
  gst_object_unref(parent);
  return GST_PAD_PROBE_OK;
}

// Takes ownership of data: the pad deletes it along with the probe, and a missing pad deletes it
// at once. The caller must not use the pointer afterwards.
template <class T>
void add_buffer_probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, T* data) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (pad == nullptr) {
    delete data;
    return;
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, delete_probe<T>);
  gst_object_unref(pad);
}

// Expects an error message. The parsed error and debug text are copies freed here, while the
// message stays the caller's. A message without a source is reported as coming from "pipeline".
std::optional<std::string> error_text(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
  std::string text = fmt::format("{}: {}", source ? source : "pipeline", error ? error->message : "");
  if (debug != nullptr && *debug != '\0') text += fmt::format(" ({})", debug);
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

// What start_publish_pipeline has decided before wiring. Audio has its own flag because the one in
// the preset is cleared.
struct Prepared {
  settings::Preset preset;  // audio cleared
  bool audio = false;
  protocol::ColorSpec color;
  // Set when the own capture runs into the compositor, which is the case where wire has to shift
  // the source pad's timestamps.
  bool own_capture_overlay = false;
};

// Connects the parsed elements by name. An absent preview, source or payloader is skipped, but an
// absent RTP sink is an error, since that stream could not leave the pipeline.
std::expected<PublishPipeline, SessionError> wire(GstElement* parsed, const PublishStart& start,
                                                  const PublishEnvironment& env, Prepared prepared,
                                                  std::unique_ptr<OwnCapture> own) {
  PublishPipeline out;
  // Handing over the pipeline and the capture first means that an early return releases both
  // through the destructor of out.
  out.pipeline = parsed;
  out.own_capture = std::move(own);
  out.color = prepared.color;
  out.audio = prepared.audio;
  out.epoch = start.epoch;
  const ElementProfile& profile = *env.profile;
  const auto& request = start.request;

  if (const auto* camera = std::get_if<session::CameraTarget>(&start.target)) {
    ElementRef source{by_name(parsed, "camera_source")};
    // An empty path leaves the element on its own default device.
    if (source.element && !camera->device.path.empty() && has_property(source.element, profile.camera_device_property))
      g_object_set(source.element, std::string(profile.camera_device_property).c_str(), camera->device.path.c_str(),
                   nullptr);
  }
  if (request.camera_overlay) {
    ElementRef overlay{by_name(parsed, "overlay_camera")};
    if (overlay.element && has_property(overlay.element, profile.camera_device_property))
      g_object_set(overlay.element, std::string(profile.camera_device_property).c_str(),
                   request.camera_overlay->path.c_str(), nullptr);
  }
  if (ElementRef preview{by_name(parsed, "preview")}; preview.element && GST_IS_APP_SINK(preview.element))
    out.preview = install_appsink_callbacks(GST_APP_SINK(preview.element), *env.clock);
  if (ElementRef source{by_name(parsed, "capture_source")}; source.element) {
    // Applies to elements with such a property; the own capture receives the same choice through
    // OwnCaptureStart.
    if (has_property(source.element, profile.cursor_property))
      g_object_set(source.element, std::string(profile.cursor_property).c_str(), gboolean(request.show_cursor), nullptr);
    const auto file = test_source_file();
    // A configured test file replaces the picture for monitor targets only, and only where the
    // source element reads from a location.
    if (file && std::holds_alternative<session::MonitorTarget>(start.target) && has_property(source.element, "location"))
      g_object_set(source.element, "location", file->c_str(), nullptr);
    if (prepared.own_capture_overlay) {
      // The own capture's buffers run 1000 h ahead; the compositor needs them on the running time.
      if (GstPad* pad = gst_element_get_static_pad(source.element, "src")) {
        // The cast to a signed type comes before the minus; negating the unsigned constant would
        // wrap around.
        gst_pad_set_offset(pad, -static_cast<gint64>(kOwnCaptureOffsetNs));
        gst_object_unref(pad);
      }
    }
  }

  // One bounded queue serves all RTP sinks. Each sink gets a copy of the sender, and the layer
  // number in its RtpSinkData tells the streams apart.
  auto [sender, receiver] = core::make_channel<RtpPacket>(kRtpQueueCapacity);
  out.rtp_rx = std::move(receiver);
  out.dropped_packets = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Has to be set before the payloader probes are built below, as they copy it as the zero point
  // of last_keyframe_ms.
  out.started_at = env.clock->now();
  out.latency_trace = std::make_shared<decode::HostLatencyTrace>();

  // Both names are tried, and one that the description does not contain is passed over.
  for (const char* name : {"capture_source", "camera_source"}) {
    if (ElementRef source{by_name(parsed, name)}; source.element)
      add_buffer_probe(source.element, "src", probe_capture_output,
                       new TraceProbe{out.latency_trace, env.clock, out.own_capture != nullptr});
  }
  if (ElementRef comp{by_name(parsed, "comp")}; comp.element)
    add_buffer_probe(comp.element, "src", probe_compositor_output, new TraceProbe{out.latency_trace, env.clock});

  // A single layer counts as no ladder: its elements are called plain "pay" and "rtp", whatever
  // its rid.
  const bool ladder = start.layers.size() >= 2;
  const std::size_t layer_count = ladder ? start.layers.size() : 1;
  const auto fail = [&](std::string name) -> std::expected<PublishPipeline, SessionError> {
    return std::unexpected(gst_error(fmt::format(fmt::runtime(texts::kSinkMissing), name)));
  };
  const auto install_sink = [&](const std::string& name, std::uint64_t layer) {
    ElementRef sink{by_name(parsed, name.c_str())};
    if (sink.element == nullptr || !GST_IS_APP_SINK(sink.element)) return false;
    install_rtp_sink(GST_APP_SINK(sink.element),
                     RtpSinkData{0, layer, sender, out.dropped_packets, start.epoch, out.latency_trace, env.clock,
                                 start.outlet, start.wake});
    return true;
  };
  // The cells are pushed in layer order, so index i in both vectors belongs to start.layers[i].
  // With rids "h" and "l", index 0 covers "pay_h" and "rtp_h", index 1 "pay_l" and "rtp_l".
  for (std::size_t i = 0; i < layer_count; ++i) {
    out.keyframe_seen.push_back(std::make_shared<std::atomic<bool>>(false));
    out.last_keyframe_ms.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
    const std::string pay_name = ladder ? "pay_" + start.layers[i].rid : "pay";
    // Without this payloader the layer's cells exist but keep false and 0.
    if (ElementRef pay{by_name(parsed, pay_name.c_str())}; pay.element) {
      add_buffer_probe(pay.element, "sink", probe_payloader_input,
                       new PayloaderProbe{out.started_at, out.keyframe_seen.back(), out.last_keyframe_ms.back(),
                                          out.latency_trace, env.clock, i == 0});
    }
    const std::string sink_name = ladder ? "rtp_" + start.layers[i].rid : "rtp";
    if (!install_sink(sink_name, i)) return fail(sink_name);
  }
  // The light stream gets a fixed layer number and no keyframe cells, so the vectors' size stays
  // the layer count.
  if (start.light && !install_sink("rtp_light", kLightLayerIndex)) return fail("rtp_light");
  return out;
}

// The size used to place the overlay. None for a window whose size cannot be asked or found; the
// transmission then starts without the camera picture.
std::optional<Size> frame_size(const session::CaptureTarget& target, const WindowSize& window_size) {
  if (const auto* monitor = std::get_if<session::MonitorTarget>(&target)) return Size{monitor->width, monitor->height};
  if (const auto* window = std::get_if<session::WindowTarget>(&target))
    return window_size ? window_size(window->id) : std::nullopt;
  const auto& mode = std::get<session::CameraTarget>(target).device.mode;
  return Size{mode.width, mode.height};
}

}  // namespace

std::optional<Size> system_window_size(std::uint32_t window_id) { return window_size(window_id); }
bool system_target_valid(const session::CaptureTarget& target) { return capture_target_valid(target); }

// --- Own capture ---------------------------------------------------------------------------------

OwnCaptureStarter own_capture_unavailable() {
  return [](const OwnCaptureStart&) -> std::expected<std::unique_ptr<OwnCapture>, std::string> {
    return std::unexpected(std::string(texts::kOwnCaptureUnavailable));
  };
}

// --- The record ----------------------------------------------------------------------------------

PublishPipeline::PublishPipeline(PublishPipeline&& o) noexcept
    : keyframe_seen(std::move(o.keyframe_seen)),
      last_keyframe_ms(std::move(o.last_keyframe_ms)),
      notices(std::move(o.notices)),
      color(o.color),
      started_at(o.started_at),
      pipeline(std::exchange(o.pipeline, nullptr)),
      rtp_rx(std::move(o.rtp_rx)),
      dropped_packets(std::move(o.dropped_packets)),
      preview(std::move(o.preview)),
      latency_trace(std::move(o.latency_trace)),
      epoch(o.epoch),
      bus(std::move(o.bus)),
      own_capture(std::move(o.own_capture)),
      audio(o.audio) {}

// Also runs on a moved-from record, whose pipeline and capture are null, so those steps are
// skipped there.
PublishPipeline::~PublishPipeline() {
  // Setting NULL stops the streaming threads, so the probes and sinks are at rest before the
  // objects they share are dropped below.
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  // The worker is joined only after the pipeline has stopped, and before the pipeline goes: it pushes into
  // the pipeline's appsrc until it is joined.
  if (own_capture) own_capture->stop();
  keyframe_seen.clear();
  last_keyframe_ms.clear();
  if (pipeline) gst_object_unref(std::exchange(pipeline, nullptr));
  bus.reset();
  rtp_rx.close();
  dropped_packets.reset();
  preview.reset();
  latency_trace.reset();
  own_capture.reset();
  notices.clear();
}

// --- Start ---------------------------------------------------------------------------------------

OverlayPlacement overlay_placement(std::uint32_t frame_width, std::uint32_t frame_height,
                                   const settings::CameraOverlay& overlay) {
  // The scale is a share of the frame's width. Medium in 1920x1080 with a 1280x720 camera: 422.4
  // becomes 422 wide, 720 * 422 / 1280 = 237 becomes 236 high. The margin is 1080 * 0.03 = 32, so
  // bottom right puts the picture at x = 1920 - 454 = 1466 and y = 1080 - 268 = 812.
  float scale = 0.15f;
  if (overlay.size == settings::OverlaySize::Medium) scale = 0.22f;
  if (overlay.size == settings::OverlaySize::Large) scale = 0.30f;
  OverlayPlacement out;
  out.camera = overlay;
  out.width = even_at_least_two(static_cast<float>(frame_width) * scale);
  // Keeps the camera's aspect ratio. The product is formed in 64 bits so it cannot overflow, and a
  // mode width of 0 is divided as 1.
  const std::uint64_t height =
      std::uint64_t{overlay.mode.height} * out.width / std::max<std::uint32_t>(overlay.mode.width, 1);
  out.height = even_at_least_two(static_cast<double>(std::min<std::uint64_t>(height, 0xffffffffu)));
  const std::uint32_t margin = even_at_least_two(static_cast<float>(std::min(frame_width, frame_height)) * 0.03f);
  // Distance from the left or top edge for a picture held to the far side. If picture and margin
  // do not fit, it answers 0 rather than wrapping below zero.
  const auto from_end = [](std::uint32_t total, std::uint32_t size, std::uint32_t m) {
    const std::uint64_t used = std::uint64_t{size} + m;
    return used >= total ? 0u : static_cast<std::uint32_t>(total - used);
  };
  const bool right =
      overlay.corner == settings::CameraCorner::TopRight || overlay.corner == settings::CameraCorner::BottomRight;
  const bool bottom =
      overlay.corner == settings::CameraCorner::BottomLeft || overlay.corner == settings::CameraCorner::BottomRight;
  out.x = right ? from_end(frame_width, out.width, margin) : margin;
  out.y = bottom ? from_end(frame_height, out.height, margin) : margin;
  return out;
}

// Used when ten-bit output is not chosen, and as the fixed record of wire_publish_pipeline.
protocol::ColorSpec sdr_color() {
  using namespace protocol;
  return {ColorDepth::Eight, ColorPrimaries::Bt709, ColorTransfer::Bt709, ColorMatrix::Bt709, ColorRange::Limited,
          ChromaSubsampling::C420, std::nullopt, std::nullopt};
}

// The expected record of a ten-bit start. With the own capture it is only the request, as the
// capture's reported colour replaces it.
protocol::ColorSpec hdr_color() {
  using namespace protocol;
  return {ColorDepth::Ten, ColorPrimaries::Bt2020, ColorTransfer::Pq, ColorMatrix::Bt2020, ColorRange::Limited,
          ChromaSubsampling::C420, std::nullopt, std::nullopt};
}

// Either calls itself again with changed conditions or returns a wired record. The parsed pipeline
// is released by hand on the exits before wire, and by the record after that.
std::expected<PublishPipeline, SessionError> start_publish_pipeline(const PublishStart& start,
                                                                    const PublishEnvironment& env) {
  const ElementProfile& profile = *env.profile;
  const auto& request = start.request;
  Prepared prepared;
  // Audio counts as on only if it was requested and its elements exist. The preset's flag is then
  // cleared, so the description is built with audio off and the outcome travels in prepared.audio.
  prepared.audio = request.preset.audio && audio_publish_elements_available(env.lookup, profile);
  prepared.preset = request.preset;
  prepared.preset.audio = false;

  PublishInputs in;
  in.target = start.target;
  in.preset = prepared.preset;
  in.encoder = start.encoder;
  in.video_payload_type = start.video_payload_type;
  in.audio_payload_type = start.audio_payload_type;
  in.layers = start.layers;
  in.light = start.light;
  // A monitor gets no source size here; its geometry is looked up when the text is built.
  if (const auto* window = std::get_if<session::WindowTarget>(&start.target)) {
    in.source_size = env.window_size ? env.window_size(window->id) : std::nullopt;
  } else if (const auto* camera = std::get_if<session::CameraTarget>(&start.target)) {
    in.source_size = Size{camera->device.mode.width, camera->device.mode.height};
  }
  if (request.camera_overlay) {
    // An unknown frame size drops the overlay without failing the start.
    if (auto frame = frame_size(start.target, env.window_size))
      in.overlay = overlay_placement(frame->first, frame->second, *request.camera_overlay);
  }

  const bool own = uses_own_capture(start.target, prepared.preset, env.monitors);
  // Ten bits need HDR support for target, preset and encoder, and also a source that can deliver
  // them: the own capture or a test file.
  bool ten_bit = false;
  if (start.allow_hdr && supports_hdr(start.target, prepared.preset, start.encoder.factory, env.monitors))
    ten_bit = own || test_source_file().has_value();
  prepared.color = ten_bit ? hdr_color() : sdr_color();
  in.hdr = ten_bit;
  prepared.own_capture_overlay = own && in.overlay.has_value();

  // A window closed since it was chosen would end the process inside the X11 capture; refuse it here.
  if (env.target_valid && !env.target_valid(start.target)) return std::unexpected(gst_error(std::string(texts::kSourceGone)));
  const auto description = publish_description_for_target(profile, in, env.monitors);
  if (!description) return std::unexpected(gst_error(std::string(texts::kSourceGone)));
  core::log::debug(texts::kPipelineLog, {{"description", *description}, {"ten_bit", ten_bit ? "true" : "false"}});

  GError* error = nullptr;
  // With the fatal flag, problems the parser could otherwise get past, such as a missing element,
  // are reported as errors. A partial pipeline may still come back with the error, so it is
  // released too.
  GstElement* parsed = gst_parse_launch_full(description->c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error != nullptr) {
    std::string text = error->message;
    g_error_free(error);
    if (parsed) gst_object_unref(parsed);
    return std::unexpected(gst_error(std::move(text)));
  }
  // A text describing a single element parses to that element instead of a pipeline.
  if (parsed == nullptr || !GST_IS_PIPELINE(parsed)) {
    if (parsed) gst_object_unref(parsed);
    return std::unexpected(gst_error(std::string(texts::kNotAPipeline)));
  }

  std::unique_ptr<OwnCapture> capture;
  if (own) {
    // Starts out as an error, so a missing or wrong "capture_source" takes the same fallback as a
    // capture that fails to start.
    std::expected<std::unique_ptr<OwnCapture>, std::string> started = std::unexpected(std::string(texts::kAppsrcMissing));
    ElementRef appsrc{by_name(parsed, "capture_source")};
    if (appsrc.element && g_type_is_a(G_OBJECT_TYPE(appsrc.element), g_type_from_name("GstAppSrc"))) {
      // A preset rate of 0 is passed as 1, which keeps the capture's frame interval finite.
      started = env.own_capture(OwnCaptureStart{start.target, parsed, appsrc.element, std::max<std::uint32_t>(prepared.preset.fps, 1),
                                                request.show_cursor, prepared.color});
    }
    if (!started) {
      // Must come before the repeated start, which asks uses_own_capture anew. The start is
      // repeated in full because text, colour depth and timestamp shift were all chosen for the
      // own capture.
      disable_own_capture();
      core::log::warn(fmt::format(fmt::runtime(texts::kOwnCaptureOff), profile.screen_capture_element),
                      {{"why", started.error()}});
      release_pipeline(parsed);
      return start_publish_pipeline(start, env);
    }
    capture = std::move(*started);
    const auto transfer = capture->color().transfer;
    // The capture reports what the monitor really delivers. A ten-bit start accepts PQ or HLG;
    // anything else is started again in SDR.
    if (ten_bit && transfer != protocol::ColorTransfer::Pq && transfer != protocol::ColorTransfer::Hlg) {
      // The worker is joined before its pipeline is released, as it may still be pushing into the
      // appsrc.
      capture->stop();
      capture.reset();
      release_pipeline(parsed);
      core::log::warn(texts::kMonitorNotHdr);
      PublishStart sdr = start;
      // With this off ten_bit stays false, so the repeated start cannot reach this branch again.
      sdr.allow_hdr = false;
      auto retried = start_publish_pipeline(sdr, env);
      // The notice goes onto a successful retry; a failed one returns its own error.
      if (retried) retried->notices.emplace_back(texts::kMonitorNotHdr);
      return retried;
    }
    // From here the record announces the colour the capture delivers, not the one requested.
    prepared.color = capture->color();
  }

  auto wired = wire(parsed, start, env, prepared, std::move(capture));
  return wired;  // a failed wiring releases the capture (stop, join) and the pipeline with the record
}

// Has no own capture and announces SDR. The record's audio flag stays false, whatever the request
// says.
std::expected<PublishPipeline, SessionError> wire_publish_pipeline(GstElement* parsed, const PublishStart& start,
                                                                   const PublishEnvironment& env) {
  Prepared prepared;
  prepared.preset = start.request.preset;
  prepared.preset.audio = false;
  prepared.color = sdr_color();
  return wire(parsed, start, env, prepared, nullptr);
}

// --- State and bus -------------------------------------------------------------------------------

std::optional<std::string> pipeline_bus_error(GstElement* pipeline) {
  // Does not wait: with no error queued it answers none at once.
  GstBus* bus = gst_element_get_bus(pipeline);
  if (bus == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    out = error_text(message);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return out;
}

std::expected<void, std::string> set_pipeline_state(GstElement* pipeline, int state) {
  // Success can mean that the change is still under way (ASYNC) or that a live source gives no
  // preroll, so the state need not be reached on return.
  if (gst_element_set_state(pipeline, static_cast<GstState>(state)) != GST_STATE_CHANGE_FAILURE) return {};
  if (auto error = pipeline_bus_error(pipeline)) return std::unexpected(*error);
  // Give an error posted from a streaming thread 50 ms to arrive.
  GstBus* bus = gst_element_get_bus(pipeline);
  std::optional<std::string> late;
  if (bus != nullptr) {
    // The wait ends as soon as an error arrives. It is spent only after a failed change with no
    // error queued yet.
    if (GstMessage* message = gst_bus_timed_pop_filtered(bus, 50 * GST_MSECOND, GST_MESSAGE_ERROR)) {
      late = error_text(message);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
  }
  return std::unexpected(late.value_or(std::string(texts::kStateUnchanged)));
}

std::expected<void, SessionError> attach_pipeline_bus(PublishPipeline& pipeline, std::function<void()> wake) {
  // The old stream is dropped before the new one takes the bus, so two never hold it together.
  // After a failure the record has no stream.
  pipeline.bus.reset();
  auto stream = std::make_unique<BusStream>(pipeline.pipeline, std::move(wake));
  if (!stream->attached()) return std::unexpected(gst_error(std::string(texts::kNoBus)));
  pipeline.bus = std::move(stream);
  return {};
}

}  // namespace tavimo::capture
