// Glass to glass at 1280x720, 60 fps, H.264 (the publish chain's x264enc settings), after 2 s of warm-up,
// on the demo's Xvfb and moving pattern.
//
// Two figures per road. The painted one trusts no stamp: a small X11 painter in this process paints the
// wall clock's milliseconds on the publisher's screen (20 black/white 40 px blocks, repainted every
// millisecond) and each decoded frame is read back; frame ready minus painted value is glass to glass,
// and the distinct values read per second count the screen contents that arrived (repeats do not count).
// The program's own figure is the viewer's end_to_end records (host capture stamp to frame ready).
//
// Roads: ours in remote-control mode (no jitter buffer, unsynchronised sink: the bare pair's conditions)
// and in sharing mode (200 ms jitter buffer, synchronised sink), the demo's road (publisher, room server with
// its forwarder, viewer); a bare GStreamer pair in one process over loopback UDP; a webrtcbin sender and
// receiver in one process on this machine, same capture, encoder, payloader and decoder. The anchors'
// stamped figure runs from a pad probe at ximagesrc's push to the appsink callback.
//
// bench_glass_to_glass [--seconds N] [--only control,sharing,bare,webrtc] [--burst CORE] [--demo-defaults]
//   --burst CORE: the publisher is moved onto CORE and, from 8 s into the measurement, three busy loops share
//   that core for 10 s; the painted figure is printed per second.
//   --demo-defaults: ours in sharing mode only, with the demo's publish defaults (30 fps, the uplink capped at
//   1.5 Mb/s) instead of 60 fps at 6000 kb/s.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/percentiles.hpp"
#include "testing/demo/child_process.hpp"
#include "testing/demo/demo.hpp"

// Last: Xlib's macros stay out of the headers above.
#include <X11/Xlib.h>

namespace {

using namespace tavimo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr auto kWarmup = 2s;
auto g_measure = std::chrono::seconds(20);
// Empty means no burst. Like the other two settings it is written only while main parses its
// arguments, before any thread reads it.
std::optional<int> g_burst_core;
bool g_demo_defaults = false;
constexpr auto kBurstFrom = 8s;  // into the measurement
constexpr auto kBurstFor = 10s;

// Wall time, because the painted value is wall time as well; steady time serves only for intervals
// measured inside this process.
std::uint64_t wall_us_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Wall::now().time_since_epoch()).count());
}

// --- The painter --------------------------------------------------------------------------------------

// An override-redirect window over the blocks' strip, above the test pattern. Each value is drawn into a
// pixmap and copied in one request, so a grab never sees half of one value and half of the next.
class ScreenClock {
public:
  // The thread opens, uses and closes the X connection by itself, so no Xlib call is shared
  // between threads. The display must already be up: if it cannot be opened, the thread ends and
  // nothing is painted.
  explicit ScreenClock(const std::string& display) : display_(display) {
    thread_ = std::thread([this] { run(); });
  }
  // Waits until the thread has closed its connection, so the painter must be destroyed before the
  // X server it draws on goes away.
  ~ScreenClock() {
    stop_ = true;
    thread_.join();
  }
  ScreenClock(const ScreenClock&) = delete;
  ScreenClock& operator=(const ScreenClock&) = delete;

private:
  void run() {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
      std::fprintf(stderr, "painter: no display %s\n", display_.c_str());
      return;
    }
    const int screen = DefaultScreen(d);
    const unsigned width = decode::kPaintedBits * decode::kPaintedBlock;
    const unsigned height = decode::kPaintedBlock;
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the strip; the reader expects the blocks at
    // the top left corner of the picture.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(d, screen);
    const Window window = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, window);
    const Pixmap pixmap = XCreatePixmap(d, window, width, height, static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, window, 0, nullptr);
    // One above the largest possible value, so the first pass always paints.
    std::uint32_t last = decode::kPaintedModulo;
    std::uint64_t raised = 0;
    while (!stop_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Wall::now().time_since_epoch()).count();
      const auto value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) % decode::kPaintedModulo);
      if (value != last) {
        for (std::uint32_t bit = 0; bit < decode::kPaintedBits; ++bit) {
          // The lowest bit is the leftmost block and white stands for 1: value 5 paints blocks 0
          // and 2 white and the rest black.
          XSetForeground(d, gc, (value >> bit) & 1u ? WhitePixel(d, screen) : BlackPixel(d, screen));
          XFillRectangle(d, pixmap, gc, static_cast<int>(bit * decode::kPaintedBlock), 0, decode::kPaintedBlock,
                         decode::kPaintedBlock);
        }
        XCopyArea(d, pixmap, window, gc, 0, 0, width, height, 0, 0);
        // Now and then back on top, should anything have been raised over the strip.
        if (++raised % 1000 == 0) XRaiseWindow(d, window);
        // Waits until the server has carried out the drawing. Without it the requests could sit in
        // Xlib's buffer and the value would reach the screen later than the time it shows.
        XSync(d, False);
        last = value;
      }
      // Shorter than the millisecond step, so a new value is noticed soon after it begins; the
      // comparison with last keeps the extra passes from redrawing.
      std::this_thread::sleep_for(200us);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    XDestroyWindow(d, window);
    XCloseDisplay(d);
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- Figures ------------------------------------------------------------------------------------------

using PaintedSample = demo::FrameRecords::Painted;

// latency stays empty when no frame could be read, whereas the plain numbers are then 0.
struct PaintedFigure {
  std::optional<decode::Percentiles> latency;
  double distinct_per_s = 0;
  double frames_per_s = 0;
  float first_p50 = 0, last_p50 = 0;  // the first and the last 2 s of the measurement
  std::vector<float> per_second_p50;
};

float age_ms(const PaintedSample& s) {
  return decode::painted_age_ms(s.value, Wall::time_point(std::chrono::microseconds(s.ready_us)));
}

// 0 also stands for "no samples", so callers that need to tell the difference check the input or
// the percentiles themselves.
float median(std::vector<float> v) {
  const auto p = decode::percentiles(v);
  return p ? p->p50 : 0;
}

// Samples from `from_us` on, over `span`; ages beyond 60 s are misreads.
PaintedFigure painted_figure(const std::vector<PaintedSample>& all, std::uint64_t from_us, std::chrono::seconds span) {
  PaintedFigure f;
  // The window is half open: with a 20 s span it runs from from_us up to, but not including,
  // from_us + 20,000,000, so a sample on the far edge is left out.
  const std::uint64_t to_us = from_us + static_cast<std::uint64_t>(span.count()) * 1'000'000;
  std::vector<float> ages;
  std::set<std::uint32_t> values;
  std::vector<float> first, last;
  std::map<std::uint64_t, std::vector<float>> seconds;
  for (const auto& s : all) {
    if (s.ready_us < from_us || s.ready_us >= to_us) continue;
    const float age = age_ms(s);
    if (age > 60'000) continue;
    ages.push_back(age);
    // The set keeps one entry per painted value, so a screen content that arrives in several
    // frames counts once.
    values.insert(s.value);
    if (s.ready_us < from_us + 2'000'000) first.push_back(age);
    if (s.ready_us >= to_us - 2'000'000) last.push_back(age);
    // The key is the whole second since from_us: a sample 3.4 s in goes to bucket 3. A second
    // without samples gets no bucket and so no entry in per_second_p50.
    seconds[(s.ready_us - from_us) / 1'000'000].push_back(age);
  }
  f.latency = decode::percentiles(ages);
  const double secs = static_cast<double>(span.count());
  // Both rates divide by the full span, not by the time covered with samples: 1200 frames with 900
  // different values over 20 s give 60 frames/s and 45 distinct/s.
  f.distinct_per_s = static_cast<double>(values.size()) / secs;
  f.frames_per_s = static_cast<double>(ages.size()) / secs;
  f.first_p50 = median(first);
  f.last_p50 = median(last);
  for (auto& [second, v] : seconds) f.per_second_p50.push_back(median(v));
  return f;
}

struct RoadFigures {
  std::optional<decode::Percentiles> stamped;  // the road's own stamps
  PaintedFigure painted;
};

// --- The anchors in this process -----------------------------------------------------------------------

struct AnchorProbe {
  // The capture probe and the appsink callback run on different streaming threads, and
  // start_measuring() and anchor_figures() on the caller's; all of them take this lock.
  std::mutex mutex;
  std::deque<Steady::time_point> captured;  // capture instants of frames still on their way
  // The same start on two clocks: steady time for the stamped latencies, wall time in microseconds
  // for the painted samples.
  Steady::time_point measure_from{};
  std::uint64_t measure_from_us = 0;
  std::vector<float> latency_ms;
  std::vector<PaintedSample> painted;
};

// Notes when a grab leaves ximagesrc; on_sample() takes the instants out again in the same order.
// The cap of 256, a little over 4 s at 60 fps, bounds the queue while nothing arrives at the other
// end.
GstPadProbeReturn on_capture(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* probe = static_cast<AnchorProbe*>(data);
  std::lock_guard lock(probe->mutex);
  probe->captured.push_back(Steady::now());
  if (probe->captured.size() > 256) probe->captured.pop_front();
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* probe = static_cast<AnchorProbe*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  // Both clocks are read before the picture is mapped and searched for the blocks, so that the
  // cost of reading them does not count as latency.
  const auto now = Steady::now();
  const auto now_us = wall_us_now();
  std::optional<std::uint32_t> painted;
  GstVideoInfo info;
  if (GstCaps* caps = gst_sample_get_caps(sample); caps && gst_video_info_from_caps(&info, caps)) {
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      // Plane 0 of the decoder's YUV output is the luma.
      painted = decode::read_painted_clock(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                           static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(&frame)),
                                           static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(&frame)),
                                           static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)), 1);
      // The mapping refers to the sample's buffer and has to be released before the sample is.
      gst_video_frame_unmap(&frame);
    }
  }
  gst_sample_unref(sample);
  std::lock_guard lock(probe->mutex);
  // Kept apart from the stamps: a frame whose blocks could not be read still takes its capture
  // instant off the queue below, or every later frame would be paired with the wrong one.
  if (painted) probe->painted.push_back({*painted, now_us});
  // x264enc with zerolatency keeps frame order and loopback loses nothing: frames leave in capture order.
  if (probe->captured.empty()) return GST_FLOW_OK;
  const auto at = probe->captured.front();
  probe->captured.pop_front();
  // Warm-up frames are taken off the queue like the others but not recorded; what decides is the
  // time of capture, not of arrival.
  if (at >= probe->measure_from) probe->latency_ms.push_back(std::chrono::duration<float, std::milli>(now - at).count());
  return GST_FLOW_OK;
}

// The element name src is what probe_capture() looks up. config-interval=-1 repeats the parameter
// sets with every IDR frame, so a receiver that missed the start can begin at the next one;
// key-int-max=120 puts that at most 2 s away at 60 fps.
constexpr const char* kCaptureAndEncode =
    "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate=60/1 ! "
    "videoconvertscale ! video/x-raw,format=NV12,colorimetry=bt709 ! "
    "x264enc tune=zerolatency speed-preset=veryfast bitrate=6000 key-int-max=120 ! video/x-h264,profile=main ! "
    "rtph264pay config-interval=-1 pt=96 mtu=1200 aggregate-mode=zero-latency";
// sync=false hands over each picture as soon as it is decoded, without waiting for its timestamp;
// the name sink is looked up by both anchors.
constexpr const char* kDecodeToSink =
    "rtph264depay ! h264parse ! avdec_h264 ! appsink name=sink sync=false max-buffers=4 drop=false";

// The sender's capture on `display`, each grab noted by the probe.
void probe_capture(GstElement* sender, const std::string& display, AnchorProbe& probe) {
  // The lookup by name and the pad lookup each return a reference of their own, hence the two
  // unrefs at the end. The display has to be set before the pipeline starts.
  GstElement* src = gst_bin_get_by_name(GST_BIN(sender), "src");
  g_object_set(src, "display-name", display.c_str(), nullptr);
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_capture, &probe, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);
}

// Each decoded picture at the receiver's appsink, measured by the probe.
void take_samples(GstElement* sink, AnchorProbe& probe) {
  // The appsink copies the struct, so it may live on the stack; the probe is only pointed to and
  // must outlive the running pipeline.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &probe, nullptr);
}

void attach_probes(GstElement* sender, GstElement* receiver_sink, const std::string& display, AnchorProbe& probe) {
  probe_capture(sender, display, probe);
  take_samples(receiver_sink, probe);
}

RoadFigures anchor_figures(AnchorProbe& probe) {
  std::lock_guard lock(probe.mutex);
  return {decode::percentiles(probe.latency_ms), painted_figure(probe.painted, probe.measure_from_us, g_measure)};
}

// gst_parse_launch can report an error and still return a partly built element. Any error counts
// as failure here, and the partial element is released so that the caller gets either a usable
// pipeline or null.
GstElement* parse(const std::string& text, const char* what) {
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(text.c_str(), &error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", what, error->message);
    g_error_free(error);
    if (element) gst_object_unref(element);
    return nullptr;
  }
  return element;
}

// Called before the pipelines start, so that the callbacks find the limits set from the first
// frame on. kWarmup / 1us turns the 2 s into 2,000,000.
void start_measuring(AnchorProbe& probe) {
  std::lock_guard lock(probe.mutex);
  probe.measure_from = Steady::now() + kWarmup;
  probe.measure_from_us = wall_us_now() + static_cast<std::uint64_t>(kWarmup / 1us);
}

std::optional<RoadFigures> run_bare_pair(const std::string& display) {
  // Spreads runs over ports 47000 to 47999 by process id, so that two at the same time rarely
  // meet: id 12345 gives 47345.
  const int port = 47000 + static_cast<int>(getpid() % 1000);
  GstElement* sender = parse(
      fmt::format("{} ! udpsink host=127.0.0.1 port={} sync=false async=false", kCaptureAndEncode, port), "bare sender");
  if (!sender) return std::nullopt;
  // Plain UDP carries no description of the stream, so the caps must state what the sender's
  // payloader produces, payload type 96 included.
  GstElement* receiver = parse(fmt::format("udpsrc address=127.0.0.1 port={} caps=\"application/x-rtp,media=video,"
                                           "encoding-name=H264,clock-rate=90000,payload=96\" ! {}",
                                           port, kDecodeToSink),
                               "bare receiver");
  if (!receiver) {
    gst_object_unref(sender);
    return std::nullopt;
  }
  AnchorProbe probe;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(receiver), "sink");
  attach_probes(sender, sink, display, probe);
  gst_object_unref(sink);
  start_measuring(probe);
  // The receiver starts first so that its socket is open when the sender's first packets, with the
  // first keyframe, go out.
  gst_element_set_state(receiver, GST_STATE_PLAYING);
  gst_element_set_state(sender, GST_STATE_PLAYING);
  std::this_thread::sleep_for(kWarmup + g_measure);
  // Going to NULL stops the streaming threads. Only after that may the probe on this stack be read
  // for the result and go out of scope.
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  return anchor_figures(probe);
}

// webrtcbin to webrtcbin: the offer, answer and candidates are handed across directly.
struct WebrtcPair {
  GstElement* sender = nullptr;
  GstElement* receiver = nullptr;
  GstElement* send = nullptr;
  GstElement* recv = nullptr;
  GstElement* sink = nullptr;
  AnchorProbe* probe = nullptr;
  std::string display;
  // Set on the thread that announces the pad and read by the main thread at the end, hence atomic.
  std::atomic<bool> linked{false};
};

// The receiver's answer is its own local description and the sender's remote one. The reply
// belongs to the promise, so the promise is released only after both calls have used it.
void on_answer(GstPromise* promise, gpointer data) {
  auto* pair = static_cast<WebrtcPair*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  const GValue* value = reply ? gst_structure_get_value(reply, "answer") : nullptr;
  if (value) {
    gpointer answer = g_value_get_boxed(value);
    g_signal_emit_by_name(pair->recv, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(pair->send, "set-remote-description", answer, nullptr);
  } else {
    std::fputs("webrtcbin pair: no answer\n", stderr);
  }
  gst_promise_unref(promise);
}

void on_offer(GstPromise* promise, gpointer data) {
  auto* pair = static_cast<WebrtcPair*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  const GValue* value = reply ? gst_structure_get_value(reply, "offer") : nullptr;
  if (value) {
    gpointer offer = g_value_get_boxed(value);
    g_signal_emit_by_name(pair->send, "set-local-description", offer, nullptr);
    g_signal_emit_by_name(pair->recv, "set-remote-description", offer, nullptr);
    // The answer is requested only after the receiver has been given the offer, because it is
    // built from that remote description. The same pair travels on to on_answer().
    g_signal_emit_by_name(pair->recv, "create-answer", nullptr, gst_promise_new_with_change_func(on_answer, pair, nullptr));
  } else {
    std::fputs("webrtcbin pair: no offer\n", stderr);
  }
  gst_promise_unref(promise);
}

// First step of the negotiation: on_offer() and on_answer() follow as promise callbacks, each with
// the same pair as its data.
void on_negotiation_needed(GstElement* send, gpointer data) {
  g_signal_emit_by_name(send, "create-offer", nullptr, gst_promise_new_with_change_func(on_offer, data, nullptr));
}

// Candidates found by one side are added to the other under the same media line, which takes the
// place of a signalling channel; to_sender() is the opposite direction.
void to_receiver(GstElement*, guint mline, gchar* candidate, gpointer data) {
  g_signal_emit_by_name(static_cast<WebrtcPair*>(data)->recv, "add-ice-candidate", mline, candidate);
}

void to_sender(GstElement*, guint mline, gchar* candidate, gpointer data) {
  g_signal_emit_by_name(static_cast<WebrtcPair*>(data)->send, "add-ice-candidate", mline, candidate);
}

void on_receiver_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* pair = static_cast<WebrtcPair*>(data);
  // The direction is tested first, so a sink pad cannot use up the flag. exchange() then lets only
  // the first source pad build a decoder.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || pair->linked.exchange(true)) return;
  GError* error = nullptr;
  // TRUE exposes the unlinked end of the chain as a pad of the new bin. That pad is also named
  // sink, like the appsink inside, so the two lookups below find different things.
  GstElement* decode = gst_parse_bin_from_description(kDecodeToSink, TRUE, &error);
  if (!decode) {
    std::fprintf(stderr, "webrtcbin pair: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  // The bin takes over the decoder here, which is why it is not released in this function.
  gst_bin_add(GST_BIN(pair->receiver), decode);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(decode), "sink");
  // The callback is in place before the decoder starts and is linked, so the first picture is
  // already measured.
  take_samples(sink, *pair->probe);
  gst_object_unref(sink);
  // The receiver is already running, while a newly added element starts out stopped; without this
  // the decoder would not process the data once linked.
  gst_element_sync_state_with_parent(decode);
  GstPad* sink_pad = gst_element_get_static_pad(decode, "sink");
  if (gst_pad_link(pad, sink_pad) != GST_PAD_LINK_OK) std::fputs("webrtcbin pair: link failed\n", stderr);
  gst_object_unref(sink_pad);
}

std::optional<RoadFigures> run_webrtc_pair(const std::string& display) {
  WebrtcPair pair;
  pair.sender = parse(fmt::format("{} ! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! "
                                  "webrtcbin name=send bundle-policy=max-bundle latency=0",
                                  kCaptureAndEncode),
                      "webrtcbin sender");
  if (!pair.sender) return std::nullopt;
  pair.receiver = gst_pipeline_new("receiver");
  GstElement* recv = gst_element_factory_make("webrtcbin", "recv");
  if (!recv) {
    gst_object_unref(pair.sender);
    gst_object_unref(pair.receiver);
    return std::nullopt;
  }
  // Sets the enum property by its text name, which needs no webrtc header for the constant.
  gst_util_set_object_arg(G_OBJECT(recv), "bundle-policy", "max-bundle");
  g_object_set(recv, "latency", 0u, nullptr);
  gst_bin_add(GST_BIN(pair.receiver), recv);
  AnchorProbe probe;
  pair.probe = &probe;
  pair.send = gst_bin_get_by_name(GST_BIN(pair.sender), "send");
  // A reference of its own besides the one the pipeline holds, matched by the unref after the run.
  pair.recv = GST_ELEMENT(gst_object_ref(recv));
  probe_capture(pair.sender, display, probe);
  // The handlers are connected before either pipeline starts, since the request to negotiate and
  // the first candidates can come as soon as the state changes.
  g_signal_connect(pair.send, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), &pair);
  g_signal_connect(pair.send, "on-ice-candidate", G_CALLBACK(to_receiver), &pair);
  g_signal_connect(pair.recv, "on-ice-candidate", G_CALLBACK(to_sender), &pair);
  g_signal_connect(pair.recv, "pad-added", G_CALLBACK(on_receiver_pad), &pair);
  start_measuring(probe);
  gst_element_set_state(pair.receiver, GST_STATE_PLAYING);
  gst_element_set_state(pair.sender, GST_STATE_PLAYING);
  std::this_thread::sleep_for(kWarmup + g_measure);
  // The signal handlers and the probe point into this stack frame, so both pipelines are stopped
  // before anything here is released.
  gst_element_set_state(pair.sender, GST_STATE_NULL);
  gst_element_set_state(pair.receiver, GST_STATE_NULL);
  gst_object_unref(pair.send);
  gst_object_unref(pair.recv);
  gst_object_unref(pair.sender);
  gst_object_unref(pair.receiver);
  if (!pair.linked) std::fputs("webrtcbin pair: no stream arrived\n", stderr);
  return anchor_figures(probe);
}

// --- The load burst -----------------------------------------------------------------------------------

// The publisher moved onto one core, then three busy loops on it for a while.
class Burst {
public:
  // The thread finds the publisher, waits, loads the core and ends by itself. Destroying the
  // object earlier cuts each of these phases short within one of their 100 or 200 ms sleeps.
  explicit Burst(int core) : core_(core) {
    thread_ = std::thread([this] { run(); });
  }
  ~Burst() {
    stop_ = true;
    thread_.join();
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;
  // 0 until the burst has begun, and ended_us() is 0 until it is over; burst_figures() takes a 0
  // as "not measured".
  std::uint64_t started_us() const { return started_us_; }
  std::uint64_t ended_us() const { return ended_us_; }

private:
  // Looks through /proc for a process that is a direct child of this one and was started with
  // --publish. A process that vanishes during the scan yields empty text and is skipped.
  static std::optional<pid_t> publisher() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The program name stands in parentheses and may itself hold spaces or parentheses, so the
      // fields are read from the last one on: "123 (a) b) S 77" gives state S and parent 77.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != getpid()) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), {});
      // Arguments in cmdline each end in a zero byte. The explicit length of 10 keeps that byte in
      // the search text, so a longer option that merely begins with --publish does not match.
      if (args.find(std::string("--publish\0", 10)) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
  }

  // Linux sets affinity per thread, so every entry under task is moved. Threads created later by
  // one not yet moved are caught only by calling this again, as run() does. With the error code, a
  // process that is gone gives an empty listing and no exception.
  void pin(pid_t pid) const {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core_, &set);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
      sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }

  void run() {
    std::optional<pid_t> pid;
    const auto found_by = Steady::now() + 20s;
    // Gives the session up to 20 s to start its publisher; past that the burst is given up and the
    // road goes on without it.
    while (!stop_ && !pid && Steady::now() < found_by) {
      pid = publisher();
      std::this_thread::sleep_for(100ms);
    }
    if (!pid) {
      std::fputs("burst: no publisher found\n", stderr);
      return;
    }
    // The viewer joins after the publisher's first lines and plays about 2 s later; then the warm-up.
    const auto start_at = Steady::now() + 4s + kWarmup + kBurstFrom;
    // The start lies 4 + 2 + 8 = 14 s after the publisher was found. Until then it is already
    // confined to the core, so the "before" figure has the same pinning and lacks only the load.
    while (!stop_ && Steady::now() < start_at) {
      pin(*pid);
      std::this_thread::sleep_for(200ms);
    }
    if (stop_) return;
    pin(*pid);
    started_us_ = wall_us_now();
    std::atomic<bool> spin{true};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i) {
      loops.emplace_back([this, &spin] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core_, &set);
        // Process id 0 means the calling thread, so each loop moves itself.
        sched_setaffinity(0, sizeof set, &set);
        // volatile keeps the counting from being optimised away; the loop has to use up processor
        // time.
        volatile std::uint64_t n = 0;
        while (spin.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
    const auto end_at = Steady::now() + kBurstFor;
    while (!stop_ && Steady::now() < end_at) {
      pin(*pid);
      std::this_thread::sleep_for(200ms);
    }
    // The loops refer to spin on this stack, so they are joined before the function returns, also
    // when the wait was cut short by stop_.
    spin = false;
    for (auto& t : loops) t.join();
    ended_us_ = wall_us_now();
  }

  int core_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> started_us_{0};
  std::atomic<std::uint64_t> ended_us_{0};
  std::thread thread_;
};

struct BurstFigures {
  float before = 0, during_p50 = 0, during_max_second = 0, after_2s = 0;
  bool measured = false;
};

// Compares three stretches: the 6 s before the burst, the burst itself, and the third and fourth
// second after it. With a burst from 14 s to 24 s these are 8 to 14, 14 to 24 and 26 to 28.
BurstFigures burst_figures(const std::vector<PaintedSample>& all, std::uint64_t started, std::uint64_t ended) {
  BurstFigures f;
  if (started == 0 || ended == 0) return f;
  std::vector<float> before, during, after;
  std::map<std::uint64_t, std::vector<float>> seconds;
  for (const auto& s : all) {
    const float age = age_ms(s);
    if (age > 60'000) continue;
    // The 6 s are added on the left and not subtracted from started, since unsigned arithmetic
    // would wrap around for a small start value.
    if (s.ready_us + 6'000'000 >= started && s.ready_us < started) before.push_back(age);
    if (s.ready_us >= started && s.ready_us < ended) {
      during.push_back(age);
      seconds[(s.ready_us - started) / 1'000'000].push_back(age);
    }
    if (s.ready_us >= ended + 2'000'000 && s.ready_us < ended + 4'000'000) after.push_back(age);
  }
  f.before = median(before);
  f.during_p50 = median(during);
  // The worst second is the highest of the per-second medians, so a single slow frame does not set
  // it.
  for (auto& [second, v] : seconds) f.during_max_second = std::max(f.during_max_second, median(v));
  f.after_2s = median(after);
  // An empty stretch has a median of 0, which would pass for a very good figure; the flag marks
  // the result as incomplete instead.
  f.measured = !before.empty() && !during.empty() && !after.empty();
  return f;
}

// --- Ours ---------------------------------------------------------------------------------------------

struct OursRun {
  RoadFigures figures;
  std::vector<std::pair<std::string, decode::Percentiles>> stages;  // the latency trace's, whole run
  std::optional<BurstFigures> burst;
};

std::optional<OursRun> run_ours(bool remote_control) {
  demo::DemoOptions options;
  // The viewer's run counts from its start, its first frame comes later: 3 s more cover the measurement.
  const auto extra = 3s + (g_burst_core ? 6s : 0s);
  // 2 s of warm-up, 20 s of measurement and 3 s more make 25 s by default, and 31 s with a burst.
  options.seconds = std::chrono::duration_cast<std::chrono::seconds>(kWarmup + g_measure + extra).count();
  options.publish_options = {"-", "h264", "mudo", "6000", "camadas", "60"};
  if (g_demo_defaults) options.publish_options = {"-"};
  // The mode has to be set on both ends: one more word for the publisher, the third one for the
  // viewer.
  if (remote_control) {
    options.publish_options.push_back("controle");
    options.watch_options = {"-", "-", "controle"};
  }
  options.viewer_env = {std::string(decode::kPaintedClockEnv) + "=1"};
  options.publisher_env = {std::string(decode::kTraceLatencyEnv) + "=1"};
  std::shared_ptr<Burst> burst;
  // Called with the session's display name. The painter is handed back as an untyped owner, so
  // whoever holds it last stops it; the burst stays in the local variable because its times are
  // read after the session.
  options.on_screen = [&burst](const std::string& display) -> std::shared_ptr<void> {
    if (g_burst_core) burst = std::make_shared<Burst>(*g_burst_core);
    return std::make_shared<ScreenClock>(display);
  };
  options.echo = std::getenv("GLASS_ECHO") != nullptr;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The program is expected one directory above this one's own: from /x/build/bench/name it is
  // /x/build/tavimo-app.
  options.program = (self.parent_path().parent_path() / "tavimo-app").string();
  auto outcome = demo::run_demo_session(options);
  if (!outcome) {
    std::fprintf(stderr, "ours: %s\n", outcome.error().c_str());
    return std::nullopt;
  }
  // Records written in the first two seconds after the first are the warm-up.
  auto& r = outcome->records;
  std::vector<float> measured;
  // Earliest stamp above zero, found by a full pass, so the records need not be in order; entries
  // of 0 are passed over.
  std::int64_t first = 0;
  for (auto t : r.written_ms)
    if (t > 0 && (first == 0 || t < first)) first = t;
  for (std::size_t i = 0; i < r.end_to_end_ms.size(); ++i)
    if (r.written_ms[i] >= first + std::chrono::duration_cast<std::chrono::milliseconds>(kWarmup).count())
      measured.push_back(r.end_to_end_ms[i]);
  const std::vector<PaintedSample>& painted = r.painted;
  // The painted window starts from the earliest picture the viewer had ready, not from the
  // session's start, so connection time does not eat into the warm-up.
  const std::uint64_t first_us =
      painted.empty() ? 0 : std::ranges::min(painted, {}, &PaintedSample::ready_us).ready_us;
  OursRun run;
  for (auto& [stage, values] : r.stages_ms)
    if (auto p = decode::percentiles(values)) run.stages.emplace_back(stage, *p);
  run.figures.stamped = decode::percentiles(measured);
  run.figures.painted =
      painted_figure(painted, first_us + static_cast<std::uint64_t>(kWarmup / 1us), g_measure);
  // Uses all painted samples, not just the measured window, because the stretches around the burst
  // are placed by its own times.
  if (burst) run.burst = burst_figures(painted, burst->started_us(), burst->ended_us());
  burst.reset();
  return run;
}

// Painted and stamped figures are reported independently: a road can have one without the other,
// and a missing one is named instead of printed as zeros.
void show(const char* name, const std::optional<RoadFigures>& f) {
  if (!f) {
    std::printf("%-15s did not run\n", name);
    return;
  }
  const auto& p = f->painted;
  if (p.latency)
    std::printf("%-15s painted p50 %7.1f ms  p95 %7.1f ms  (n=%u)  first 2 s %6.1f  last 2 s %6.1f  "
                "distinct %5.1f/s of %5.1f frames/s\n",
                name, p.latency->p50, p.latency->p95, p.latency->n, p.first_p50, p.last_p50, p.distinct_per_s,
                p.frames_per_s);
  else
    std::printf("%-15s painted: no frame read\n", name);
  if (f->stamped)
    std::printf("%-15s stamped p50 %7.1f ms  p95 %7.1f ms  (n=%u)\n", "", f->stamped->p50, f->stamped->p95,
                f->stamped->n);
  else
    std::printf("%-15s stamped: no frames\n", "");
}

// Differences are ours minus the anchor, so a plus sign means ours is slower: 42 ms against 40 ms
// prints +2.0 and a ratio of 1.05. Nothing is printed unless both sides have painted figures.
void compare(const char* name, const std::optional<RoadFigures>& ours, const std::optional<RoadFigures>& anchor) {
  if (!ours || !anchor || !ours->painted.latency || !anchor->painted.latency) return;
  const auto& a = *ours->painted.latency;
  const auto& b = *anchor->painted.latency;
  std::printf("control vs %-9s painted p50 %+6.1f ms  p95 %+6.1f ms  ratio p50 %.2f  p95 %.2f\n", name, a.p50 - b.p50,
              a.p95 - b.p95, a.p50 / b.p50, a.p95 / b.p95);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes GStreamer's own options out of argv, so the loop below sees only the rest.
  gst_init(&argc, &argv);
  std::string only = "control,sharing,bare,webrtc";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options apply in the order given: an --only after --demo-defaults replaces the road that one
    // selected. An option whose value is missing ends in the usage text.
    if (arg == "--seconds" && i + 1 < argc) g_measure = std::chrono::seconds(std::stoi(argv[++i]));
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else if (arg == "--burst" && i + 1 < argc) g_burst_core = std::stoi(argv[++i]);
    else if (arg == "--demo-defaults") g_demo_defaults = true, only = "sharing";
    else {
      std::fputs("usage: bench_glass_to_glass [--seconds N] [--only control,sharing,bare,webrtc] [--burst CORE] "
                 "[--demo-defaults]\n",
                 stderr);
      return 2;
    }
  }
  // A plain substring search in the list, so the separator does not matter and an unknown name
  // selects nothing.
  const auto wanted = [&](std::string_view road) { return only.find(road) != std::string::npos; };
  const auto xvfb = demo::find_program("Xvfb");
  const auto launch = demo::find_program("gst-launch-1.0");
  if (!xvfb || !launch) {
    std::fputs("glass_to_glass: Xvfb or gst-launch-1.0 not found (scripts/setup installs them)\n", stderr);
    return 1;
  }
  std::optional<RoadFigures> bare, webrtc;
  // Each anchor gets a fresh screen, pattern and painter. They are destroyed in reverse order of
  // declaration, so the painter closes its connection before the X server stops.
  const auto anchor = [&](auto run) -> std::optional<RoadFigures> {
    auto x = demo::start_xvfb(*xvfb, demo::environment_with({}));
    if (!x) {
      std::fprintf(stderr, "glass_to_glass: %s\n", x.error().c_str());
      return std::nullopt;
    }
    auto env = demo::environment_with({"DISPLAY=" + x->display});
    auto pattern = demo::ChildProcess::start(
        *launch, {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!", "ximagesink"}, env, {});
    std::this_thread::sleep_for(500ms);
    // Started after the pattern has had time to open its window, so that the strip is mapped on
    // top of it.
    ScreenClock clock(x->display);
    std::this_thread::sleep_for(100ms);
    return run(x->display);
  };
  if (wanted("bare")) bare = anchor(run_bare_pair);
  std::optional<OursRun> control, sharing;
  if (wanted("control")) control = run_ours(true);
  if (wanted("sharing")) sharing = run_ours(false);
  // Last: once webrtcbin has run in this process, the room server here refuses every offer (both bring up the
  // same SCTP library).
  if (wanted("webrtc")) webrtc = anchor(run_webrtc_pair);
  const auto figures = [](const std::optional<OursRun>& r) -> std::optional<RoadFigures> {
    if (!r) return std::nullopt;
    return r->figures;
  };

  // Only the headline and the distinct goal depend on it: 0.9 x 60 asks for 54 different screen
  // contents a second, 0.9 x 30 for 27.
  const int fps = g_demo_defaults ? 30 : 60;
  if (g_demo_defaults)
    std::printf("glass to glass, the demo's publish defaults (30 fps, uplink 1.5 Mb/s), %u cores, %lld s\n",
                std::thread::hardware_concurrency(), static_cast<long long>(g_measure.count()));
  else
    std::printf("glass to glass, 1280x720 at 60 fps, H.264 (x264enc veryfast zerolatency 6000 kb/s), %u cores, %lld s\n",
                std::thread::hardware_concurrency(), static_cast<long long>(g_measure.count()));
  if (wanted("control")) show("ours, control", figures(control));
  if (wanted("sharing")) show("ours, sharing", figures(sharing));
  if (wanted("bare")) show("bare pair", bare);
  if (wanted("webrtc")) show("webrtcbin pair", webrtc);
  compare("bare", figures(control), bare);
  compare("webrtcbin", figures(control), webrtc);
  if (control && control->figures.painted.latency && bare && bare->painted.latency) {
    const auto& a = *control->figures.painted.latency;
    const auto& b = *bare->painted.latency;
    // The margins are absolute: with the bare pair at p50 30 ms and p95 40 ms, ours may reach 32
    // ms and 44 ms.
    std::printf("goals (quiet): p50 <= bare + 2 ms %s, p95 <= bare + 4 ms %s\n", a.p50 <= b.p50 + 2 ? "met" : "missed",
                a.p95 <= b.p95 + 4 ? "met" : "missed");
  }
  if (control && control->figures.painted.latency && webrtc && webrtc->painted.latency) {
    const auto& a = *control->figures.painted.latency;
    const auto& b = *webrtc->painted.latency;
    std::printf("goal: below the webrtcbin pair p50 %s, p95 %s\n", a.p50 < b.p50 ? "met" : "missed",
                a.p95 < b.p95 ? "met" : "missed");
  }
  if (sharing && sharing->figures.painted.latency) {
    const auto& p = sharing->figures.painted;
    std::printf("goals (sharing): p95 <= p50 + 40 ms %s, p95 within 60 ms of p50 %s, distinct >= %.0f/s %s\n",
                p.latency->p95 <= p.latency->p50 + 40 ? "met" : "missed",
                p.latency->p95 <= p.latency->p50 + 60 ? "met" : "missed", 0.9 * fps,
                p.distinct_per_s >= 0.9 * fps ? "met" : "missed");
  }
  // run points at one of the two optionals, so its address tells which name to print and *run
  // whether that road ran.
  for (const auto* run : {&control, &sharing}) {
    if (!*run) continue;
    std::printf("%s stages p50/p95 ms:", run == &control ? "control" : "sharing");
    for (const auto& [stage, p] : (*run)->stages) std::printf(" %s %.1f/%.1f", stage.c_str(), p.p50, p.p95);
    std::printf("\n");
  }
  for (const auto* run : {&control, &sharing}) {
    if (!*run || !(*run)->burst) continue;
    const auto& b = *(*run)->burst;
    // The rise is the worst second minus the median before the burst, while the return is judged
    // by distance in either direction. From 50 ms before, a worst second of 240 ms meets the first
    // goal and 95 ms afterwards the second.
    std::printf("%s, burst on core %d: %s before %.1f ms, during p50 %.1f ms (worst second %.1f), 2 s after %.1f ms; "
                "rise %s (< 200 ms), back %s (within 50 ms)\n",
                run == &control ? "control" : "sharing", *g_burst_core, b.measured ? "" : "(incomplete)", b.before,
                b.during_p50, b.during_max_second, b.after_2s, b.during_max_second - b.before < 200 ? "met" : "missed",
                std::abs(b.after_2s - b.before) <= 50 ? "met" : "missed");
  }
  for (const auto* run : {&control, &sharing}) {
    if (!*run || !g_burst_core) continue;
    std::printf("%s per second p50:", run == &control ? "control" : "sharing");
    for (float v : (*run)->figures.painted.per_second_p50) std::printf(" %.0f", v);
    std::printf("\n");
  }
  // Fails only when the control road or the bare pair was asked for and did not run. Missed goals,
  // and a sharing or webrtc road that did not run, leave the exit code at 0.
  return (!wanted("control") || control) && (!wanted("bare") || bare) ? 0 : 1;
}
