// Receive pipeline cost: 600 frames of 720p H.264 recorded once in memory, then fed as fast as they
// are taken (a) through the reorder buffer into our low-latency receive pipeline and its FrameSlot,
// and (b) into a bare depay/parse/decode/convert pipeline that pulls every sample. Alternated three
// times; prints process CPU time per frame and the ratio b/a. Then the same packets replayed at
// 60 fps for 10 s per mode, with the p50/p95 of each receive stage of the latency trace.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "app/decode/common/reorder_buffer.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "media/elements.hpp"

using namespace tavimo;
using namespace std::chrono_literals;

namespace {

// Must agree with num-buffers in record(). It is the divisor for the cost per frame, whatever
// number of frames came through.
constexpr int kFrames = 600;

using Packet = std::vector<std::uint8_t>;

// Encodes once, before anything is measured, so encoding cost stays out of the comparison and both
// pipelines get identical bytes. Each entry is a complete RTP packet with its header, in sending
// order.
std::vector<Packet> record() {
  std::vector<Packet> out;
  GstElement* p = gst_parse_launch(
      "videotestsrc num-buffers=600 pattern=ball ! video/x-raw,width=1280,height=720,framerate=60/1 ! "
      "x264enc tune=zerolatency key-int-max=120 ! rtph264pay mtu=1200 pt=96 config-interval=-1 ! "
      "appsink name=out sync=false",
      nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  // The pull blocks until a sample is ready and returns null at end of stream, which ends the
  // recording.
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      // Copies the bytes, since the mapped memory is not valid after the unmap.
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return out;
}

// Duplicates the packet into a new buffer, which the push then owns, so the recorded packets stay
// intact for later rounds.
void push(GstElement* src, const Packet& p) {
  gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(p.data(), p.size()));
}

// The receive pipeline's messages go to its bus stream.
void wait_eos(media::BusStream& bus) {
  // Gives up after 60 seconds, so a pipeline that never reports its end cannot hang the benchmark.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
  while (std::chrono::steady_clock::now() < until) {
    if (GstMessage* m = bus.try_receive()) {
      const bool done = GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
      gst_message_unref(m);
      if (done) return;
    } else {
      // Sleeps only when the bus is empty; waiting messages are drained without a pause. Sleeping
      // uses hardly any CPU time, so it barely touches the measurement.
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
  }
}

// (a) reorder buffer, then our pipeline into the slot.
double run_ours(const std::vector<Packet>& packets, std::uint64_t& frames) {
  // The clock and the reorder buffer below are both given true, the same value as in the
  // low-latency replay.
  decode::LegClock clock(true);
  auto video = decode::start_video_receive_pipeline(decode::VideoCodec::H264, 96, {"avdec_h264", false}, {}, clock,
                                                    false);
  if (!video) {
    std::fprintf(stderr, "start failed: %s\n", video.error().text().c_str());
    std::exit(1);
  }
  decode::ReorderBuffer reorder(true);
  std::vector<decode::RtpBytes> out;
  // Process CPU time adds up the work of all threads, including the pipeline's own, and does not
  // grow while they wait. It starts after the pipeline is set up, as in run_bare.
  const double start = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (const auto& p : packets) {
    out.clear();
    reorder.push(p, core::system_clock().now(), out);
    // Only what the reorder buffer has put in out goes on to the pipeline; out is emptied before
    // each push so that no packet is fed twice.
    for (const auto& r : out) push(video->source, r);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(video->source));
  wait_eos(*video->bus);
  // Read before the pipeline is torn down on return, so teardown is not charged to the frames.
  const double used = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  frames = video->frame_slot->decoded_frames();
  return used;
}

// (b) the bare pipeline, every sample pulled.
double run_bare(const std::vector<Packet>& packets, std::uint64_t& frames) {
  GstElement* p = gst_parse_launch(
      "appsrc name=src is-live=true format=time do-timestamp=true "
      "caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96\" ! rtph264depay ! "
      "h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGBA ! appsink name=out sync=false",
      nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  const double start = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  // Packets are fed from a second thread so that this one can pull frames at the same time.
  std::thread feeder([&] {
    for (const auto& packet : packets) push(src, packet);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
  });
  frames = 0;
  // Null comes at end of stream, after the last decoded frame has been pulled.
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    ++frames;
    gst_sample_unref(s);
  }
  feeder.join();
  const double used = bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(p);
  return used;
}

// Packets grouped per frame, replayed at 60 fps; the UI side is a texture stamp right after the slot.
void replay(const std::vector<Packet>& packets, bool low_latency) {
  // Holds pointers into packets, so the caller's vector must stay alive and unchanged during the
  // replay.
  std::vector<std::vector<const Packet*>> frames;
  std::uint32_t last_ts = 0;
  for (const auto& p : packets) {
    // Bytes 4 to 7 of an RTP header are the timestamp, high byte first. Packets of one frame share
    // it, so a change of value starts a new group.
    std::uint32_t ts = static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
                       static_cast<std::uint32_t>(p[6]) << 8 | p[7];
    // The check for empty is needed because a first timestamp of 0 would equal the initial last_ts
    // and leave no group to append to.
    if (frames.empty() || ts != last_ts) frames.emplace_back();
    frames.back().push_back(&p);
    last_ts = ts;
  }
  decode::LegClock clock(low_latency);
  std::shared_ptr<decode::ReceiverLatencyTrace> trace;
  std::shared_ptr<decode::FrameSlot> slot;
  auto repaint = [&] {
    // The callback is handed over before trace and slot are known, so it does nothing until both
    // have been assigned below.
    if (!slot || !trace) return;
    if (auto f = slot->latest(); f && f->pts)
      trace->stamp_texture(*f->pts, core::system_clock().now(), core::system_clock().wall_now());
  };
  auto video = decode::start_video_receive_pipeline(decode::VideoCodec::H264, 96, {"avdec_h264", false}, repaint,
                                                    clock, false);
  if (!video) std::exit(1);
  trace = video->trace;
  slot = video->frame_slot;
  decode::ReorderBuffer reorder(low_latency);
  std::vector<decode::RtpBytes> out;
  std::map<std::string_view, std::pair<std::vector<float>, std::vector<float>>> stages;
  const auto begin = std::chrono::steady_clock::now();
  auto next_summary = begin + 1s;
  // The sender's 600 frames are looped for 10 s; RTP timestamps and sequence numbers keep going.
  std::uint32_t ts_step = 1500;
  // Sixteen bits wide like the RTP field, so it wraps from 65535 to 0 as a real sender's does.
  std::uint16_t seq = 0;
  for (int i = 0; i < 600; ++i) {
    // Each due time is counted from the beginning, not from the previous frame, so late wake-ups
    // do not add up. Frame 60 is due after 1.00002 seconds.
    const auto at = begin + std::chrono::microseconds{16'667} * i;
    std::this_thread::sleep_until(at);
    // The modulo starts over when fewer than 600 frames were recorded.
    for (const Packet* p : frames[static_cast<std::size_t>(i) % frames.size()]) {
      // The header is rewritten in a copy, because the recorded packets are replayed again in the
      // other mode.
      Packet copy = *p;
      // A step of 1500 is one frame at 60 fps on the 90 kHz video clock; frame 2 gets 3000.
      const std::uint32_t ts = static_cast<std::uint32_t>(i) * ts_step;
      // Network byte order: sequence number 258 is written as 1, then 2.
      copy[2] = static_cast<std::uint8_t>(seq >> 8);
      copy[3] = static_cast<std::uint8_t>(seq);
      ++seq;
      copy[4] = static_cast<std::uint8_t>(ts >> 24);
      copy[5] = static_cast<std::uint8_t>(ts >> 16);
      copy[6] = static_cast<std::uint8_t>(ts >> 8);
      copy[7] = static_cast<std::uint8_t>(ts);
      const auto now = core::system_clock().now();
      // Stamped before the packet enters the reorder buffer. The top bit of header byte 1 is the
      // marker, which is set on a frame's last packet.
      trace->stamp_packet(ts, (copy[1] & 0x80) != 0, static_cast<std::uint32_t>(copy.size()), std::nullopt, now,
                          core::system_clock().wall_now());
      out.clear();
      // The copy is moved away here, so its size and marker had to be read before this point.
      reorder.push(std::move(copy), now, out);
      for (const auto& r : out) push(video->source, r);
    }
    // The last frame is due at about 9.98 seconds, so a replay on schedule takes nine summaries.
    // Each one adds a p50 and a p95 value per reported stage.
    if (std::chrono::steady_clock::now() >= next_summary) {
      next_summary += 1s;
      if (auto s = decode::receive_stage_summary(*trace, core::system_clock().now(), std::nullopt))
        for (const auto& st : s->stages) {
          stages[st.name].first.push_back(st.value.p50);
          stages[st.name].second.push_back(st.value.p95);
        }
    }
  }
  std::printf("%s, 60 fps for 10 s (median over the per-second summaries, ms):\n",
              low_latency ? "low latency" : "jitter buffer");
  // Goes through the stage list rather than the map, whose order is alphabetical.
  for (auto name : decode::kReceiveStages) {
    auto it = stages.find(name);
    // A stage that was never reported is left out, so the median below does not get an empty list.
    if (it == stages.end()) continue;
    auto median = [](std::vector<float> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("  %-22s p50 %7.2f  p95 %7.2f\n", std::string(name).c_str(), median(it->second.first),
                median(it->second.second));
  }
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  media::register_elements();
  const auto packets = record();
  std::printf("recorded %zu packets of %d frames (1280x720 H.264)\n", packets.size(), kFrames);
  double ours = 0, bare = 0;
  std::uint64_t ours_frames = 0, bare_frames = 0;
  // The two pipelines alternate, so that a slow change in the machine's speed falls on both.
  for (int round = 0; round < 3; ++round) {
    std::uint64_t f = 0;
    double a = run_ours(packets, f);
    ours += a;
    ours_frames += f;
    double b = run_bare(packets, f);
    bare += b;
    bare_frames += f;
    std::printf("round %d: (a) ours %.3f ms/frame (%llu frames reached the slot), (b) bare %.3f ms/frame (%llu frames)\n",
                round + 1, a * 1e3 / kFrames, static_cast<unsigned long long>(ours_frames), b * 1e3 / kFrames,
                static_cast<unsigned long long>(bare_frames));
    // Cleared so that the next line shows the frames of its own round only, while the CPU totals
    // keep growing.
    ours_frames = 0;
    bare_frames = 0;
  }
  // The totals cover 3 x 600 frames: 5.4 seconds make 3.0 ms per frame. A ratio b/a above 1 means
  // that the receive pipeline used less CPU than the bare one.
  std::printf("CPU per frame: (a) ours %.3f ms, (b) bare %.3f ms, b/a = %.2f (goal >= 0.9)\n", ours * 1e3 / (3 * kFrames),
              bare * 1e3 / (3 * kFrames), bare / ours);
  replay(packets, true);
  replay(packets, false);
  return 0;
}
