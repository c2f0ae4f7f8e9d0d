// The publish pipeline against a bare encoder pipeline at 1280x720, 60 fps, x264enc at 6000 kbps: encoded
// frames per second (non-live, 600 frames) and per-frame latency (live, 600 frames after 60), five
// alternated runs each, medians printed with the core count.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/session/packet_writer.hpp"
#include "app/capture/encoder_chain.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/percentiles.hpp"
#include "core/clock.hpp"
#include "media/elements.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;

// Frames left out of the latency figures while the encoder settles: one second at 60 fps. Live
// runs produce them on top of kFrames, 660 in total.
constexpr int kWarmup = 60;
constexpr int kFrames = 600;
// An odd count, so the median is a run that really happened: index 2 of 5 sorted values.
constexpr int kRuns = 5;

// A run whose pipeline could not start returns these defaults, which then go into the medians as
// zeros.
struct Result {
  double frames_per_second = 0;
  int frames = 0;  // encoded (marker packets), warm-up included
  std::vector<double> latency_ms;  // per frame after the warm-up
};

// Shared by both pipelines, so that they encode at the same rate and bitrate.
settings::Preset bench_preset() {
  settings::Preset preset;
  preset.fps = 60;
  preset.kbps = 6000;
  preset.audio = false;
  return preset;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns on end of stream, on an error or after 120 seconds without telling which; a short frame
// count in the printed result is the sign of the last two.
void wait_eos(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
    gst_message_unref(m);
  gst_object_unref(bus);
}

// Runs the publish pipeline on a test source with a writer thread taking packets from its queue,
// as a session would. It returns once the source has ended and the queue is empty.
Result run_ours(bool live) {
  capture::ElementProfile profile = capture::kLinuxProfile;
  // The doubled braces come out as a literal {} in the branch text, while the two single pairs are
  // filled in here.
  const std::string source = fmt::format("videotestsrc name=camera_source num-buffers={} is-live={} ! {{}} ! "
                                         "videoconvertscale",
                                         live ? kWarmup + kFrames : kFrames, live ? "true" : "false");
  profile.camera_branch = source;
  capture::PublishEnvironment env;
  // The environment keeps a pointer to the local profile, so the profile must stay alive for as
  // long as env is used.
  env.profile = &profile;
  capture::PublishStart start;
  // Size and rate match the caps of the bare chain, 1280x720 at 60 fps.
  start.target = session::CameraTarget{{"", "bench", {}, {1280, 720, 60, false}}};
  start.request.target = start.target;
  start.request.preset = bench_preset();
  start.encoder = {settings::VideoCodec::H264, "x264enc", false};
  auto pipeline = capture::start_publish_pipeline(start, env);
  if (!pipeline) {
    std::fprintf(stderr, "start: %s\n", pipeline.error().debug_text().c_str());
    return {};
  }
  Result result;
  std::atomic<bool> done{false};
  int frames = 0;
  // The session's writer: media packet per RTP packet, then the sent stamp.
  std::thread writer([&] {
    const core::Clock& clock = core::system_clock();
    std::uint64_t seq = 0;
    // After done is set, the loop goes on until the queue is empty, so that the last frames are
    // still counted.
    while (!done.load() || pipeline->rtp_rx.size() > 0) {
      auto packet = pipeline->rtp_rx.recv_for(20ms);
      // The 20 ms timeout brings the loop back to check done when the queue is idle.
      if (!packet) continue;
      auto media = capture::to_media_packet(*packet, seq++, 96, std::nullopt);
      // The converted time is not used; the call is made so that its cost is part of the measured
      // work.
      if (packet->capture_time) (void)session::ntp_time(*packet->capture_time);
      if (!packet->pts) continue;
      // Each packet with a timestamp is stamped, but the returned record is used only at a frame's
      // last packet.
      auto record = pipeline->latency_trace->stamp_sent(*packet->pts, static_cast<std::uint32_t>(media.payload->size()),
                                                        packet->marker, clock.now(), clock.wall_now());
      // The marker bit is set on the last packet of a frame, so a frame split over several packets
      // counts once.
      if (!packet->marker) continue;
      ++frames;
      // Latency is the frame's age when encoded plus the time from encoded to written: an age of
      // 12 ms and 3 ms more until written give 15 ms. Records lacking one of the stamps are
      // skipped.
      if (record && record->encode_age && record->encoded_at && record->written_at && frames > kWarmup)
        result.latency_ms.push_back(
            std::chrono::duration<double, std::milli>(*record->encode_age + (*record->written_at - *record->encoded_at))
                .count());
    }
  });
  // Taken before PLAYING, as in run_bare, so both throughput figures include the start of the
  // stream.
  const auto began = std::chrono::steady_clock::now();
  (void)capture::set_pipeline_state(pipeline->pipeline, GST_STATE_PLAYING);
  wait_eos(pipeline->pipeline);
  done = true;
  // The writer changes frames and result without a lock, so they may be read only after this join.
  writer.join();
  result.frames_per_second = frames / seconds_since(began);
  result.frames = frames;
  return result;
}

// Filled by the appsink callback. The pipeline pointer is there so that the callback can read its
// clock and base time; run_bare owns the reference.
struct BareCounter {
  GstElement* pipeline = nullptr;
  int frames = 0;
  std::vector<double> latency_ms;
};

// Counts a frame at its marker packet, as the writer in run_ours does, and measures its age there.
GstFlowReturn bare_sample(GstAppSink* sink, gpointer data) {
  auto* counter = static_cast<BareCounter*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    if (gst_rtp_buffer_get_marker(&rtp)) {
      ++counter->frames;
      if (GstClock* clock = gst_element_get_clock(counter->pipeline)) {
        // Clock time minus base time is the running time, the scale in which a live source stamps
        // its frames. A frame stamped 2.000 s and seen at 2.015 s is 15 ms old. With a non-live
        // source the difference says nothing about delay, and main ignores it.
        const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(counter->pipeline);
        // x264enc puts its output 1000 h ahead (room for DTS before PTS); the trace takes it off the same way.
        if (counter->frames > kWarmup && GST_BUFFER_PTS_IS_VALID(buffer))
          counter->latency_ms.push_back(
              (double(running) - double(decode::normalize_host_pts(GST_BUFFER_PTS(buffer)))) / 1e6);
        // gst_element_get_clock hands out a reference, which is given back here.
        gst_object_unref(clock);
      }
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

Result run_bare(bool live) {
  const settings::Preset preset = bench_preset();
  // The chain text comes from the same profile, preset and encoder name as the publish pipeline,
  // so the comparison shows what is added around the encoder rather than different settings.
  const std::string chain = capture::encoder_chain_description(
      capture::kLinuxProfile, preset, {settings::VideoCodec::H264, "x264enc", false}, 6000, 120,
      ",width=1280,height=720,pixel-aspect-ratio=1/1", "", 96, false);
  const std::string text = fmt::format(
      "videotestsrc num-buffers={} is-live={} ! video/x-raw,width=1280,height=720,framerate=60/1 ! {} ! appsink "
      "name=rtp sync=false max-buffers=64 drop=true",
      live ? kWarmup + kFrames : kFrames, live ? "true" : "false", chain);
  BareCounter counter;
  counter.pipeline = gst_parse_launch(text.c_str(), nullptr);
  if (counter.pipeline == nullptr) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(counter.pipeline), "rtp");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = bare_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &counter, nullptr);
  // Only the reference from the name lookup is dropped; the pipeline still holds the sink, and the
  // callback keeps working.
  gst_object_unref(sink);
  const auto began = std::chrono::steady_clock::now();
  gst_element_set_state(counter.pipeline, GST_STATE_PLAYING);
  wait_eos(counter.pipeline);
  Result result;
  // Computed before the pipeline is stopped, so that teardown time does not lower the rate.
  result.frames_per_second = counter.frames / seconds_since(began);
  result.frames = counter.frames;
  gst_element_set_state(counter.pipeline, GST_STATE_NULL);
  gst_object_unref(counter.pipeline);
  // Moved only after the NULL state, when the streaming thread can no longer append.
  result.latency_ms = std::move(counter.latency_ms);
  return result;
}

// Sorts a copy. With an even count it takes the upper of the two middle values, and an empty list
// gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The shared percentile helper works on floats, hence the conversion. When it gives no result,
// both values are 0.
std::pair<double, double> p50_p95(const std::vector<double>& v) {
  std::vector<float> samples(v.begin(), v.end());
  auto p = decode::percentiles(samples);
  if (!p) return {0, 0};
  return {p->p50, p->p95};
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  media::register_elements();
  // Read before the first run, because the encoders raise the load themselves; a high value here
  // means the machine was already busy.
  double load_start[1] = {0};
  if (getloadavg(load_start, 1) != 1) load_start[0] = 0;
  std::vector<double> ours_fps, bare_fps, ours_p50, ours_p95, bare_p50, bare_p95;
  std::vector<double> ours_frames, bare_frames, ours_live_frames, bare_live_frames;
  // The two pipelines take turns within each round, so that slow changes such as heat or other
  // load affect both alike. Only speed and frame counts are kept from these non-live runs.
  for (int run = 0; run < kRuns; ++run) {
    auto ours = run_ours(false);
    auto bare = run_bare(false);
    ours_fps.push_back(ours.frames_per_second);
    bare_fps.push_back(bare.frames_per_second);
    ours_frames.push_back(ours.frames);
    bare_frames.push_back(bare.frames);
  }
  // A live source paces the stream at 60 fps, so the rate says little here; latency and frame
  // counts are kept instead.
  for (int run = 0; run < kRuns; ++run) {
    auto ours = run_ours(true);
    auto bare = run_bare(true);
    auto [o50, o95] = p50_p95(ours.latency_ms);
    auto [b50, b95] = p50_p95(bare.latency_ms);
    ours_p50.push_back(o50);
    ours_p95.push_back(o95);
    bare_p50.push_back(b50);
    bare_p95.push_back(b95);
    ours_live_frames.push_back(ours.frames);
    bare_live_frames.push_back(bare.frames);
  }
  // A ratio of medians, not a median of ratios: 190 against 200 frames per second gives 0.95. The
  // small floor prevents a division by zero when the bare runs gave nothing.
  const double fps_ratio = median(ours_fps) / std::max(median(bare_fps), 1e-9);
  const double p50_ratio = median(ours_p50) / std::max(median(bare_p50), 1e-9);
  const double p95_ratio = median(ours_p95) / std::max(median(bare_p95), 1e-9);
  double load[1] = {0};
  std::printf("cores: %u, load average %.2f at the start, %.2f at the end\n", std::thread::hardware_concurrency(),
              load_start[0], getloadavg(load, 1) == 1 ? load[0] : 0.0);
  std::printf("throughput (600 frames, non-live): ours %.1f frames/s, bare %.1f frames/s, ratio %.3f (goal >= 0.9)\n",
              median(ours_fps), median(bare_fps), fps_ratio);
  std::printf("  frames encoded (median): ours %.0f, bare %.0f of %d\n", median(ours_frames), median(bare_frames), kFrames);
  std::printf("latency p50 (live, 600 frames): ours %.2f ms, bare %.2f ms, ratio %.3f (goal <= 1.2)\n",
              median(ours_p50), median(bare_p50), p50_ratio);
  std::printf("latency p95 (live, 600 frames): ours %.2f ms, bare %.2f ms, ratio %.3f (goal <= 1.5)\n",
              median(ours_p95), median(bare_p95), p95_ratio);
  // Read this beside the latencies: a median below 660 means that frames are missing from them.
  std::printf("  frames encoded (median): ours %.0f, bare %.0f of %d\n", median(ours_live_frames),
              median(bare_live_frames), kWarmup + kFrames);
  // The goals are only printed; missing one does not change the exit code.
  return 0;
}
