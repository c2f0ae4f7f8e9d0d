// Glass to glass at 1280x720, 60 fps, H.264 (the publish chain's x264enc settings), 20 s after 2 s of
// warm-up, on the demo's Xvfb and moving pattern. Ours: the demo's road (publisher, room server with its
// forwarder, viewer), p50/p95 of the viewer's end_to_end records, in remote-control mode (no jitter buffer,
// unsynchronised sink: the bare pair's conditions) and in sharing mode (200 ms jitter buffer, synchronised
// sink). Anchor in the same run: a bare GStreamer pair in one process over loopback UDP, per frame from the
// capture buffer (pad probe at ximagesrc) to the appsink callback. Prints all three, the differences and the
// ratios against the remote-control figure.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/decode/common/percentiles.hpp"
#include "testing/demo/child_process.hpp"
#include "testing/demo/demo.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kWarmup = 2s;
constexpr auto kMeasure = 20s;

struct BarePair {
  std::mutex mutex;
  std::deque<Steady::time_point> captured;  // capture instants of frames still on their way
  Steady::time_point measure_from{};
  std::vector<float> latency_ms;
};

GstPadProbeReturn on_capture(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* pair = static_cast<BarePair*>(data);
  std::lock_guard lock(pair->mutex);
  pair->captured.push_back(Steady::now());
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* pair = static_cast<BarePair*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  gst_sample_unref(sample);
  const auto now = Steady::now();
  std::lock_guard lock(pair->mutex);
  // x264enc with zerolatency keeps frame order and loopback loses nothing: frames leave in capture order.
  if (pair->captured.empty()) return GST_FLOW_OK;
  const auto at = pair->captured.front();
  pair->captured.pop_front();
  if (at >= pair->measure_from) pair->latency_ms.push_back(std::chrono::duration<float, std::milli>(now - at).count());
  return GST_FLOW_OK;
}

std::optional<decode::Percentiles> run_bare_pair(const std::string& display) {
  const int port = 47000 + static_cast<int>(getpid() % 1000);
  const std::string sender_text = fmt::format(
      "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate=60/1 ! "
      "videoconvertscale ! video/x-raw,format=NV12,colorimetry=bt709 ! "
      "x264enc tune=zerolatency speed-preset=veryfast bitrate=6000 key-int-max=120 ! video/x-h264,profile=main ! "
      "rtph264pay config-interval=-1 pt=96 mtu=1200 ! udpsink host=127.0.0.1 port={} sync=false async=false",
      port);
  const std::string receiver_text = fmt::format(
      "udpsrc address=127.0.0.1 port={} caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
      "payload=96\" ! rtph264depay ! h264parse ! avdec_h264 ! appsink name=sink sync=false max-buffers=4 drop=false",
      port);
  GError* error = nullptr;
  GstElement* sender = gst_parse_launch(sender_text.c_str(), &error);
  if (!sender) {
    std::fprintf(stderr, "bare sender: %s\n", error ? error->message : "?");
    return std::nullopt;
  }
  GstElement* receiver = gst_parse_launch(receiver_text.c_str(), &error);
  if (!receiver) {
    std::fprintf(stderr, "bare receiver: %s\n", error ? error->message : "?");
    gst_object_unref(sender);
    return std::nullopt;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(sender), "src");
  g_object_set(src, "display-name", display.c_str(), nullptr);
  BarePair pair;
  pair.measure_from = Steady::now() + kWarmup;
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_capture, &pair, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(receiver), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &pair, nullptr);
  gst_object_unref(sink);

  gst_element_set_state(receiver, GST_STATE_PLAYING);
  gst_element_set_state(sender, GST_STATE_PLAYING);
  std::this_thread::sleep_for(kWarmup + kMeasure);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  std::lock_guard lock(pair.mutex);
  return decode::percentiles(pair.latency_ms);
}

std::optional<decode::Percentiles> run_ours(bool remote_control) {
  demo::DemoOptions options;
  options.seconds = std::chrono::duration_cast<std::chrono::seconds>(kWarmup + kMeasure).count();
  options.publish_options = {"-", "h264", "mudo", "6000", "camadas", "60"};
  if (remote_control) {
    options.publish_options.push_back("controle");
    options.watch_options = {"-", "-", "controle"};
  }
  options.echo = false;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.program = (self.parent_path().parent_path() / "tavimo-app").string();
  auto outcome = demo::run_demo_session(options);
  if (!outcome) {
    std::fprintf(stderr, "ours: %s\n", outcome.error().c_str());
    return std::nullopt;
  }
  // Records written in the first two seconds after the first are the warm-up.
  auto& r = outcome->records;
  std::vector<float> measured;
  std::int64_t first = 0;
  for (auto t : r.written_ms)
    if (t > 0 && (first == 0 || t < first)) first = t;
  for (std::size_t i = 0; i < r.end_to_end_ms.size(); ++i)
    if (r.written_ms[i] >= first + std::chrono::duration_cast<std::chrono::milliseconds>(kWarmup).count())
      measured.push_back(r.end_to_end_ms[i]);
  return decode::percentiles(measured);
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  const auto xvfb = demo::find_program("Xvfb");
  const auto launch = demo::find_program("gst-launch-1.0");
  if (!xvfb || !launch) {
    std::fputs("glass_to_glass: Xvfb or gst-launch-1.0 not found (scripts/setup installs them)\n", stderr);
    return 1;
  }
  std::optional<decode::Percentiles> bare;
  {
    auto x = demo::start_xvfb(*xvfb, demo::environment_with({}));
    if (!x) {
      std::fprintf(stderr, "glass_to_glass: %s\n", x.error().c_str());
      return 1;
    }
    auto env = demo::environment_with({"DISPLAY=" + x->display});
    auto pattern = demo::ChildProcess::start(
        *launch, {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!", "ximagesink"}, env, {});
    std::this_thread::sleep_for(500ms);
    bare = run_bare_pair(x->display);
  }
  const auto ours = run_ours(true);
  const auto sharing = run_ours(false);
  const auto show = [](const char* name, const std::optional<decode::Percentiles>& p) {
    if (p) std::printf("%-14s p50 %6.2f ms  p95 %6.2f ms  (n=%u)\n", name, p->p50, p->p95, p->n);
    else std::printf("%-14s no frames\n", name);
  };
  std::printf("glass to glass, 1280x720 at 60 fps, H.264 (x264enc veryfast zerolatency 6000 kb/s), %u cores\n",
              std::thread::hardware_concurrency());
  show("ours, control", ours);
  show("ours, sharing", sharing);
  show("bare pair", bare);
  if (ours && bare) {
    std::printf("difference p50 %+.2f ms  p95 %+.2f ms\n", ours->p50 - bare->p50, ours->p95 - bare->p95);
    std::printf("ratio      p50 %.2f  p95 %.2f\n", ours->p50 / bare->p50, ours->p95 / bare->p95);
    std::printf("goals: ours p50 <= 30 ms %s, p95 <= 45 ms %s, p50 at most 5 ms above the bare pair %s\n",
                ours->p50 <= 30 ? "met" : "missed", ours->p95 <= 45 ? "met" : "missed",
                ours->p50 - bare->p50 <= 5 ? "met" : "missed");
  }
  return ours && bare ? 0 : 1;
}
