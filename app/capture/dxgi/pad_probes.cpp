/*
 * Each callback takes a PTS or an event out of the probe info and passes it to a plain function or
 * a flag; all of them return GST_PAD_PROBE_OK, so data flows on unchanged. Frame times join the
 * InFlight queue at the entry probe and leave it at the encoded probe, which also stamps the last
 * output. The age probe collects samples until drain() takes them. GStreamer runs the callbacks on
 * its own threads, so shared state sits behind mutexes or in an atomic.
 */
#include "app/capture/dxgi/pad_probes.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>

#include "app/decode/common/latency_trace.hpp"

namespace tavimo::capture::dxgi {
namespace {

// GStreamer marks a missing PTS with an all-ones value; passed on as a number it would be taken
// for an enormous frame time.
std::optional<std::uint64_t> buffer_pts(GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
  return GST_BUFFER_PTS(buffer);
}

// Deletes the boxed shared_ptr only; the state lives on while another owner holds it.
template <class T>
void free_probe_state(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

// The pointer carries no type, so T must be the one add_probe was called with.
template <class T>
T& probe_state(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

GstPadProbeReturn probe_keyframe_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The video helper accepts force-key-unit events of both directions, hence the test of the
  // type's flags as well.
  if (event && gst_video_event_is_force_key_unit(event) &&
      (gst_event_type_get_flags(GST_EVENT_TYPE(event)) & GST_EVENT_TYPE_UPSTREAM) != 0)
    probe_state<KeyframeRequest>(data).store(true);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn probe_frame_entered(GstPad*, GstPadProbeInfo* info, gpointer data) {
  record_frame_entered(probe_state<InFlight>(data), buffer_pts(info));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn probe_frame_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  record_frame_encoded(probe_state<InFlight>(data), buffer_pts(info));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn probe_element_age(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  std::optional<std::uint64_t> clock_time, base_time;
  if (GstElement* element = gst_pad_get_parent_element(pad)) {
    // Both getters return a new reference, hence the two unrefs. An element without a clock yields
    // no sample.
    if (GstClock* clock = gst_element_get_clock(element)) {
      clock_time = gst_clock_get_time(clock);
      gst_object_unref(clock);
      const GstClockTime base = gst_element_get_base_time(element);
      if (GST_CLOCK_TIME_IS_VALID(base)) base_time = base;
    }
    gst_object_unref(element);
  }
  if (auto age = element_age_ms(buffer_pts(info), clock_time, base_time)) {
    AgeSamples& samples = probe_state<AgeSamples>(data);
    std::lock_guard lock(samples.mutex);
    samples.ages_ms.push_back(*age);
  }
  return GST_PAD_PROBE_OK;
}

template <class T>
bool add_probe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, std::shared_ptr<T> state) {
  if (!pad || !state) return false;
  // The probe API takes one raw pointer, so the reference is boxed on the heap and the pad gets
  // its deleter along with it.
  auto* box = new std::shared_ptr<T>(std::move(state));
  return gst_pad_add_probe(pad, type, callback, box, free_probe_state<T>) != 0;
}

}  // namespace

std::size_t InFlight::queued() {
  std::lock_guard lock(queue_mutex);
  return queue.size();
}

std::optional<std::uint64_t> InFlight::oldest() {
  std::lock_guard lock(queue_mutex);
  if (queue.empty()) return std::nullopt;
  return queue.front();
}

core::Instant InFlight::last_output_at() {
  std::lock_guard lock(output_mutex);
  return last_output;
}

std::vector<float> AgeSamples::drain() {
  std::lock_guard lock(mutex);
  std::vector<float> out;
  out.swap(ages_ms);
  return out;
}

void record_frame_entered(InFlight& in_flight, std::optional<std::uint64_t> pts) {
  if (!pts) return;
  std::lock_guard lock(in_flight.queue_mutex);
  in_flight.queue.push_back(decode::normalize_host_pts(*pts));
  // Bounds the queue when nothing comes out of the encoder: the 65th entry pushes out the oldest.
  if (in_flight.queue.size() > kInFlightLimit) in_flight.queue.pop_front();
}

void record_frame_encoded(InFlight& in_flight, std::optional<std::uint64_t> pts) {
  // Comparing with <= lets a frame the encoder swallowed leave with a later output: of 10, 20 and
  // 30, an output at 20 leaves 30. The queue lock ends with this block, so the two mutexes are
  // never held together.
  if (pts) {
    const std::uint64_t t = decode::normalize_host_pts(*pts);
    std::lock_guard lock(in_flight.queue_mutex);
    while (!in_flight.queue.empty() && in_flight.queue.front() <= t) in_flight.queue.pop_front();
  }
  const core::Instant now = in_flight.clock.now();
  std::lock_guard lock(in_flight.output_mutex);
  in_flight.last_output = now;
}

std::optional<float> element_age_ms(std::optional<std::uint64_t> pts, std::optional<std::uint64_t> clock_time,
                                    std::optional<std::uint64_t> base_time) {
  if (!pts || !clock_time || !base_time) return std::nullopt;
  // Both differences are unsigned and would wrap, so they stop at 0. Clock 5 s and base 2 s give a
  // running time of 3 s; a frame time of 2.96 s is then 40 ms old.
  const std::uint64_t running = *clock_time > *base_time ? *clock_time - *base_time : 0;
  const std::uint64_t frame = decode::normalize_host_pts(*pts);
  const std::uint64_t age = running > frame ? running - frame : 0;
  return static_cast<float>(static_cast<double>(age) / 1'000'000.0);
}

bool add_keyframe_request_probe(GstPad* pad, std::shared_ptr<KeyframeRequest> request) {
  return add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, probe_keyframe_request, std::move(request));
}

bool add_frame_entered_probe(GstPad* pad, std::shared_ptr<InFlight> in_flight) {
  return add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe_frame_entered, std::move(in_flight));
}

bool add_frame_encoded_probe(GstPad* pad, std::shared_ptr<InFlight> in_flight) {
  return add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe_frame_encoded, std::move(in_flight));
}

bool add_element_age_probe(GstPad* pad, std::shared_ptr<AgeSamples> samples) {
  return add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe_element_age, std::move(samples));
}

}  // namespace tavimo::capture::dxgi
