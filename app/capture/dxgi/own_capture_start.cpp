/*
 * Starts the monitor capture thread and waits for it to report that it is ready.
 * start_dxgi_capture attaches probes to the pipeline, gathers everything the worker needs into a
 * WorkerStart, using the system implementation wherever a dependency was not supplied, and moves
 * it into the thread. The worker answers once over a channel: success becomes a DxgiCapture owning
 * the thread, an error is passed on, and silence past the deadline abandons the thread. Stop flag,
 * cursor flag and counters are shared between the worker and the returned object.
 */
#include "app/capture/dxgi/own_capture_start.hpp"

#include <fmt/format.h>
#include <gst/gst.h>

#include <cstring>
#include <system_error>
#include <variant>

#include "app/capture/capture_target.hpp"
#include "app/capture/dxgi/first_frame.hpp"
#include "app/capture/texts.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

namespace tavimo::capture::dxgi {

using namespace std::chrono_literals;

namespace {

// Upper limit on how long a caller of start_dxgi_capture is held waiting for the worker's answer.
constexpr auto kReadinessWait = 10s;

// The first element of a recursive walk of `bin` that `matches` (a reference), or none.
template <typename Match>
GstElement* first_element_where(GstBin* bin, Match matches) {
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GstElement* found = nullptr;
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done && found == nullptr) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        // The reference in `item` goes away with the reset below, so a match takes its own, which
        // the caller must release.
        if (matches(element)) found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
        break;
      }
      // The bin's contents changed during the walk, so it starts again from the beginning. Nothing
      // has been found at this point, so no reference is lost.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      // Covers both the normal end and an iterator error; either way the result is null.
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

GstElement* find_encoder(GstElement* pipeline) {
  if (!GST_IS_BIN(pipeline)) return nullptr;
  // A single encoder named exactly "enc" wins; otherwise the first "enc_" match of the walk is
  // used, so with several layers only that one is returned. The caller owns the reference, and
  // null means no encoder or a pipeline that is not a bin.
  if (GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc")) return enc;
  // A ladder names its encoders "enc_…".
  return first_element_where(GST_BIN(pipeline), [](GstElement* element) {
    gchar* name = gst_element_get_name(element);
    const bool layer = name != nullptr && std::strncmp(name, "enc_", 4) == 0;
    g_free(name);
    return layer;
  });
}

// The first element whose factory is `factory` (a reference), or none.
GstElement* first_of_factory(GstElement* pipeline, const char* factory) {
  if (!GST_IS_BIN(pipeline)) return nullptr;
  return first_element_where(GST_BIN(pipeline), [factory](GstElement* element) {
    GstElementFactory* f = gst_element_get_factory(element);
    return f != nullptr && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0;
  });
}

// Holds a reference to an element's static "src" pad for one scope. A null element and an element
// without such a pad both leave `pad` null, so users test only that.
struct PadRef {
  GstPad* pad = nullptr;
  explicit PadRef(GstElement* element) : pad(element ? gst_element_get_static_pad(element, "src") : nullptr) {}
  ~PadRef() {
    if (pad) gst_object_unref(pad);
  }
  PadRef(const PadRef&) = delete;
  PadRef& operator=(const PadRef&) = delete;
};

// Takes over a reference the caller already owns and drops it at the end of the scope. Passing a
// borrowed element would release it once too often.
struct ElementHold {
  GstElement* element = nullptr;
  explicit ElementHold(GstElement* e) : element(e) {}
  ~ElementHold() {
    if (element) gst_object_unref(element);
  }
  ElementHold(const ElementHold&) = delete;
  ElementHold& operator=(const ElementHold&) = delete;
};

// Samples are kept only if their probe was really installed, so the list handed to the worker has
// no entry that could never fill. A missing element or pad is skipped silently.
void add_age_probe(std::vector<std::shared_ptr<AgeSamples>>& ages, GstElement* element, const char* label) {
  PadRef pad(element);
  if (pad.pad == nullptr) return;
  auto samples = std::make_shared<AgeSamples>(label);
  if (add_element_age_probe(pad.pad, samples)) ages.push_back(std::move(samples));
}

}  // namespace

DxgiCapture::DxgiCapture(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> show_cursor,
                         std::shared_ptr<CaptureCounters> counters, core::WorkerThread thread,
                         protocol::ColorSpec color)
    : stop_(std::move(stop)),
      show_cursor_(std::move(show_cursor)),
      counters_(std::move(counters)),
      thread_(std::move(thread)),
      color_(color) {}

DxgiCapture::~DxgiCapture() { stop(); }

void DxgiCapture::stop() {
  // The flag must be set before joining: it is what tells the worker to finish, as the thread body
  // ignores its stop_token.
  stop_->store(true);
  thread_.join();
}

std::expected<std::unique_ptr<DxgiCapture>, std::string> start_dxgi_capture(
    const session::CaptureTarget& target, GstElement* pipeline, GstElement* appsrc, std::uint32_t fps,
    bool show_cursor, const protocol::ColorSpec& requested, const DxgiCaptureDeps& deps) {
  const auto* monitor = std::get_if<session::MonitorTarget>(&target);
  if (monitor == nullptr) return std::unexpected(std::string(texts::kDxgiOnlyMonitors));
  // The clock must be set and must outlive the worker, not just this call: its address goes into
  // WorkerStart and into the duplicator factory.
  const core::Clock& clock = *deps.clock;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto cursor = std::make_shared<std::atomic<bool>>(show_cursor);
  auto keyframe = std::make_shared<KeyframeRequest>(false);

  ElementHold encoder(find_encoder(pipeline));
  PadRef encoder_src(encoder.element);
  PadRef source_src(appsrc);
  std::shared_ptr<InFlight> in_flight;
  // Counting frames in flight needs both ends, entry at the appsrc and exit at the encoder. If
  // either pad is missing, no probe is added, the keyframe one included, and InFlight is created
  // with false. The warning covers only a missing encoder pad.
  if (encoder_src.pad != nullptr && source_src.pad != nullptr) {
    add_keyframe_request_probe(encoder_src.pad, keyframe);
    in_flight = std::make_shared<InFlight>(clock, true);
    add_frame_entered_probe(source_src.pad, in_flight);
    add_frame_encoded_probe(encoder_src.pad, in_flight);
  } else {
    if (encoder_src.pad == nullptr) core::log::warn(texts::kDxgiNoEncoder);
    in_flight = std::make_shared<InFlight>(clock, false);
  }
  auto counters = std::make_shared<CaptureCounters>();

  std::vector<std::shared_ptr<AgeSamples>> ages;
  // An explicit setting in deps overrides the global latency-trace switch.
  if (deps.latency_trace.value_or(decode::latency_trace_enabled())) {
    add_age_probe(ages, appsrc, "appsrc");
    ElementHold convert(first_of_factory(pipeline, "videoconvertscale"));
    add_age_probe(ages, convert.element, "videoconvertscale");
    // Looks for the exact name only, unlike find_encoder, so "enc_" layers get no age probe.
    ElementHold enc(GST_IS_BIN(pipeline) ? gst_bin_get_by_name(GST_BIN(pipeline), "enc") : nullptr);
    add_age_probe(ages, enc.element, "enc");
  }

  WorkerStart start;
  auto [ready_tx, ready_rx] = core::make_channel<Readiness>(1);
  // The only sender moves into the worker's state. If the worker ends without answering, the
  // channel closes and the wait below stops early instead of running to the deadline.
  start.ready = std::move(ready_tx);
  start.ages = std::move(ages);
  start.monitor = deps.monitor ? deps.monitor(monitor->x, monitor->y) : find_monitor(monitor->x, monitor->y);
  start.source = deps.source ? deps.source(pipeline, appsrc) : appsrc_capture_source(pipeline, appsrc);
  start.wait = deps.wait ? deps.wait() : monotonic_frame_wait();
  // The output, duplicator and first image are passed as callables, to be made later, whereas
  // monitor, source and wait above are created right here. The target is captured by value because
  // these callables can outlive this call and its arguments.
  start.output = [target = *monitor, output = deps.output]() -> std::expected<DxgiOutput, std::string> {
    if (output) return output(target);
    return dxgi_output_for_monitor(target, platform::default_display());
  };
  start.duplicator = [make = deps.duplicator, &clock]() -> std::unique_ptr<platform::Duplicator> {
    return make ? make() : platform::make_x11_duplicator(clock);
  };
  start.first_image = [target = *monitor, display = deps.display] {
    return first_frame_image(target, display ? *display : platform::default_display());
  };
  start.dump_path = core::env_value("TAVIMO_DXGI_DUMP");
  start.clock = &clock;
  start.stop = stop;
  start.show_cursor = cursor;
  start.keyframe = keyframe;
  start.in_flight = in_flight;
  start.counters = counters;
  // A requested rate of 0 becomes 1, so the worker is not handed a zero frame rate.
  start.fps = std::max<std::uint32_t>(fps, 1);
  // Only the transfer function decides: PQ and HLG count as HDR whatever the other colour fields
  // say.
  start.hdr = requested.transfer == protocol::ColorTransfer::Pq || requested.transfer == protocol::ColorTransfer::Hlg;

  // Taken before the thread starts, so the time to launch it counts towards the limit.
  const core::Instant deadline = clock.now() + kReadinessWait;
  core::WorkerThread thread;
  try {
    // The lambda is mutable because the state is moved on into the worker. Thread creation reports
    // failure by throwing, which the catch turns into an error result.
    thread = core::WorkerThread("dxgi-capture", [s = std::move(start)](std::stop_token) mutable {
      raise_worker_priority();
      dxgi_capture_worker(std::move(s));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kDxgiThreadFailed), e.what()));
  }

  for (;;) {
    // Waits in short slices so that the deadline, read from the injected clock, is checked again
    // between them.
    auto value = ready_rx.recv_for(2ms);
    if (value) {
      // Two layers: the outer result says whether a message arrived, the inner one whether the
      // worker started. After a reported failure the thread is joined so that none is left behind;
      // on success the inner value is the colour passed to DxgiCapture.
      if (!*value) {
        thread.join();
        return std::unexpected(std::move(value->error()));
      }
      return std::make_unique<DxgiCapture>(stop, cursor, counters, std::move(thread), **value);
    }
    if (value.error() == core::RecvError::Closed || clock.now() >= deadline) break;
  }
  // Joining here could block for as long as the worker is stuck, so it is told to stop and left to
  // end by itself. It shares ownership of the flags and counters, which therefore stay valid after
  // this return.
  stop->store(true);
  thread.detach();
  return std::unexpected(std::string(texts::kDxgiNoAnswer));
}

std::expected<DxgiOutput, std::string> dxgi_output_for_monitor(const session::MonitorTarget& monitor,
                                                               platform::DisplayFacility& display) {
  const auto found = locate_monitor(monitor, display);
  if (!found)
    return std::unexpected(fmt::format(fmt::runtime(texts::kDxgiNoOutput), monitor.x, monitor.y, monitor.index));
  // Name and geometry come from the monitor located now; the requested position and index appear
  // only in the error.
  return DxgiOutput{found->name, {found->x, found->y, found->width, found->height}, 0};
}

OwnCaptureStarter dxgi_capture_starter(DxgiCaptureDeps deps) {
  // The deps are stored in the returned callable and reused for every start, so whatever they
  // point to must live as long as the callable and the captures it starts.
  return [deps = std::move(deps)](const OwnCaptureStart& s) -> std::expected<std::unique_ptr<OwnCapture>, std::string> {
    auto started = start_dxgi_capture(s.target, s.pipeline, s.appsrc, s.fps, s.show_cursor, s.color, deps);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<OwnCapture>(std::move(*started));
  };
}

}  // namespace tavimo::capture::dxgi

namespace tavimo::capture {
// Default dependencies, so start_dxgi_capture falls back to the system implementations.
OwnCaptureStarter system_own_capture() { return dxgi::dxgi_capture_starter(); }
}  // namespace tavimo::capture
