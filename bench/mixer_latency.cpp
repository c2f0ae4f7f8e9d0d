// Latency from a tone burst played on a private PulseAudio server to the first Opus RTP packet that
// carries it: the mixer in Source mode beside a bare pulsesrc ! opusenc ! rtpopuspay chain with the same
// encoder options, on the same bursts, normal and low delay.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/audio_mixer/mixer.hpp"
#include "app/audio_mixer/texts.hpp"
#include "platform/pulse_client.hpp"
#include "tests/support/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace audio_mixer = tavimo::audio_mixer;
namespace platform = tavimo::platform;
namespace settings = tavimo::settings;

// At 1000 ms spacing after the 1500 ms lead, 30 bursts make one run write 31.5 seconds of audio.
constexpr int kBursts = 30;
constexpr auto kBurstLength = 200ms;
// The 800 ms of silence after a burst keeps its tail from being taken for the next burst, as long
// as the latency stays below that gap.
constexpr auto kBurstSpacing = 1000ms;
// Silence written first, so that both chains are already capturing steadily when the first burst
// begins.
constexpr auto kLead = 1500ms;
// Follows from 10^(-30/20) = 0.0316. The bursts peak at 0.5, about 24 dB above it, so a burst
// passes clearly while near-silent codec output does not.
constexpr float kThreshold = 0.0316f;  // -30 dB

struct Packet {
  Clock::time_point at;
  std::vector<std::uint8_t> payload;
};

// Filled by one thread per log: the drain thread for the mixer, the appsink callback for the bare
// chain. run() reads packets without the mutex, which is sound only after both writers have
// stopped.
struct PacketLog {
  std::mutex mutex;
  std::vector<Packet> packets;
  void add(std::vector<std::uint8_t> payload) {
    std::lock_guard l(mutex);
    // The arrival time is taken here, when the packet leaves its chain, so both chains are timed
    // at the same point.
    packets.push_back({Clock::now(), std::move(payload)});
  }
};

// Runs on the pipeline's streaming thread for each new sample. It strips the RTP header, so the
// log holds plain Opus payloads like those from the mixer.
GstFlowReturn bare_sample(GstAppSink* sink, gpointer data) {
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_EOS;
  GstMapInfo map;
  GstBuffer* b = gst_sample_get_buffer(s);
  if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
    // rtpopuspay writes a plain 12-byte header (no CSRC, no extension).
    if (map.size > 12 && (map.data[0] & 0x1f) == 0)
      static_cast<PacketLog*>(data)->add(std::vector<std::uint8_t>(map.data + 12, map.data + map.size));
    gst_buffer_unmap(b, &map);
  }
  // The pulled sample belongs to this function, while the buffer is only borrowed from it, so the
  // unref comes after the last use of the buffer.
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

// The loudest absolute sample decoded from each packet (opusdec gives one buffer per packet).
std::vector<float> packet_peaks(const std::vector<Packet>& packets) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(
      "appsrc name=in format=time caps=audio/x-opus,channel-mapping-family=0,channels=2,rate=48000 ! opusdec ! "
      "audioconvert ! audio/x-raw,format=F32LE ! appsink name=out sync=false",
      &error);
  if (error) {
    std::fprintf(stderr, "decoder: %s\n", error->message);
    g_error_free(error);
    return {};
  }
  GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::vector<float> peaks;
  // Feeding happens on its own thread so that this one can pull decoded buffers meanwhile.
  std::thread pusher([&] {
    for (const auto& k : packets) {
      GstBuffer* b = gst_buffer_new_allocate(nullptr, k.payload.size(), nullptr);
      gst_buffer_fill(b, 0, k.payload.data(), k.payload.size());
      // The push takes ownership of the buffer, so there is no unref here.
      gst_app_src_push_buffer(GST_APP_SRC(in), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));
  });
  // The pull returns null at end of stream or after 5 seconds without a buffer, so a stalled
  // decoder also ends the loop.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    float peak = 0;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
      const auto* f = reinterpret_cast<const float*>(map.data);
      // The samples of both channels are interleaved, so one pass finds the peak over left and
      // right.
      for (std::size_t i = 0; i < map.size / sizeof(float); ++i) peak = std::max(peak, std::fabs(f[i]));
      gst_buffer_unmap(b, &map);
    }
    // A buffer that could not be mapped still adds a peak of 0, which keeps peak i in step with
    // packet i.
    peaks.push_back(peak);
    gst_sample_unref(s);
  }
  pusher.join();
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(p);
  if (peaks.size() != packets.size())
    std::fprintf(stderr, "decoder gave %zu buffers for %zu packets\n", peaks.size(), packets.size());
  return peaks;
}

// Per burst: the arrival of the first loud packet after its start, minus the start, in ms.
std::vector<double> burst_latencies(const std::vector<Packet>& packets, const std::vector<Clock::time_point>& bursts) {
  // The whole log goes through one decoder in arrival order, because Opus decoding carries state
  // from packet to packet.
  const auto peaks = packet_peaks(packets);
  std::vector<double> out;
  for (auto start : bursts) {
    for (std::size_t i = 0; i < packets.size() && i < peaks.size(); ++i) {
      // Both tests must pass: the packet arrived at or after the burst start, and it is loud. A
      // first loud packet 43 ms after the start gives 43.0.
      if (packets[i].at < start || peaks[i] < kThreshold) continue;
      out.push_back(std::chrono::duration<double, std::milli>(packets[i].at - start).count());
      // Only the first match counts. A burst with no match adds nothing, so the result can be
      // shorter than the burst list, which run() checks.
      break;
    }
  }
  return out;
}

// Takes the nearest rank of a sorted copy, leaving the caller's order alone. With 30 values, q =
// 0.95 gives 27.55 + 0.5, cut to index 28, the second largest; q = 0.5 gives index 15.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// Writes silence with kBursts bursts of 1 kHz; the instants at which each burst's first frame was written.
std::vector<Clock::time_point> play_bursts(platform::PulsePlaybackStream& stream) {
  std::vector<Clock::time_point> starts;
  // 48 frames per millisecond at 48 kHz: the lead is 72000 frames, the spacing 48000 and the burst
  // length 9600.
  const std::uint64_t lead = 48 * kLead.count(), spacing = 48 * kBurstSpacing.count(), length = 48 * kBurstLength.count();
  const std::uint64_t total = lead + kBursts * spacing;
  std::uint64_t frame = 0;
  std::vector<float> block;
  while (frame < total) {
    const std::size_t room = std::min<std::uint64_t>(stream.writable_frames(), total - frame);
    // Two interleaved floats per frame, preset to silence, so the loop below only has to fill the
    // burst frames.
    block.assign(room * 2, 0.0f);
    for (std::size_t i = 0; i < room; ++i) {
      const std::uint64_t f = frame + i;
      // The first burst covers frames 72000 to 81599; the second starts at 120000.
      if (f < lead || (f - lead) % spacing >= length) continue;
      // The phase counts from the burst's own start, so the bursts are identical. Frame 1 already
      // reaches 0.065, above kThreshold, so the onset adds almost no delay.
      const auto v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double((f - lead) % spacing) / 48000.0));
      block[2 * i] = block[2 * i + 1] = v;
    }
    auto wrote = stream.write(block);
    if (!wrote) {
      std::fprintf(stderr, "playback: %s\n", wrote.error().c_str());
      break;
    }
    const auto now = Clock::now();
    // Only the frames the stream accepted are searched for a burst start. Frames it did not take
    // are rendered again in the next round, since frame advances by the accepted count.
    for (std::uint64_t f = frame; f < frame + *wrote; ++f)
      if (f >= lead && (f - lead) % spacing == 0) starts.push_back(now);
    frame += *wrote;
    // Without this pause the loop would spin while the stream has no room.
    std::this_thread::sleep_for(2ms);
  }
  return starts;
}

// Both chains record the same playback at the same time, so their latencies can be compared burst
// by burst. The player starts last, after both are listening.
int run(bool low_delay) {
  audio_mixer::MixerRequest request;
  request.config.mode = settings::MixerMode::Source;
  request.target_flag_a = 1;
  request.target_flag_b = 1;
  audio_mixer::MixerRuntime runtime;
  runtime.discovery = false;
  auto mixer = audio_mixer::Mixer::start(request, 128, low_delay, true, runtime);
  if (!mixer) {
    std::fprintf(stderr, "mixer: %s\n", mixer.error().c_str());
    return 1;
  }
  PacketLog ours, bare;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) {
      // The 20 ms limit lets the loop notice done even when no packet comes.
      auto p = (*mixer)->packets().recv_for(20ms);
      if (p && p->payload) ours.add(*p->payload);
    }
  });
  const std::string text = fmt::format(
      "pulsesrc device=main.monitor ! audioconvert ! audioresample ! opusenc bitrate={} {} ! rtpopuspay pt=111 ! "
      "appsink name=rtp sync=false max-buffers=32 drop=true",
      audio_mixer::opus_bitrate(128), low_delay ? audio_mixer::texts::kOpusLowDelay : audio_mixer::texts::kOpusNormal);
  GError* error = nullptr;
  GstElement* chain = gst_parse_launch(text.c_str(), &error);
  if (error) {
    std::fprintf(stderr, "bare chain: %s\n", error->message);
    return 1;
  }
  GstElement* rtp = gst_bin_get_by_name(GST_BIN(chain), "rtp");
  GstAppSinkCallbacks cb{};
  cb.new_sample = bare_sample;
  // Set before the chain goes to PLAYING, so that the first samples already reach the log.
  gst_app_sink_set_callbacks(GST_APP_SINK(rtp), &cb, &bare, nullptr);
  gst_element_set_state(chain, GST_STATE_PLAYING);

  auto pulse = platform::PulseConnection::connect("bench player");
  if (!pulse) {
    std::fprintf(stderr, "player: %s\n", pulse.error().c_str());
    return 1;
  }
  platform::PulsePlaybackOptions po;
  // The bare chain captures main.monitor, the monitor source of this sink, and so hears what is
  // played here.
  po.sink = "main";
  po.target_ms = 20;
  auto stream = (*pulse)->playback(po);
  if (!stream) {
    std::fprintf(stderr, "player: %s\n", stream.error().c_str());
    return 1;
  }
  const auto bursts = play_bursts(**stream);
  // Leaves time for audio still buffered in playback and in the encoders to come out as packets.
  std::this_thread::sleep_for(500ms);
  // The drain thread is joined and the chain set to NULL before the logs are read, so nothing
  // appends to them any more.
  done = true;
  drain.join();
  gst_element_set_state(chain, GST_STATE_NULL);
  gst_object_unref(rtp);
  gst_object_unref(chain);
  mixer->reset();

  const auto a = burst_latencies(ours.packets, bursts);
  const auto b = burst_latencies(bare.packets, bursts);
  const double am = percentile(a, 0.5), ap = percentile(a, 0.95), bm = percentile(b, 0.5), bp = percentile(b, 0.95);
  std::printf("%-10s mixer: median %6.1f ms p95 %6.1f ms (%zu/%zu bursts) | bare chain: median %6.1f ms p95 %6.1f ms "
              "(%zu/%zu) | difference: median %+6.1f ms p95 %+6.1f ms\n",
              low_delay ? "low-delay" : "normal", am, ap, a.size(), bursts.size(), bm, bp, b.size(), bursts.size(),
              am - bm, ap - bp);
  // Success means that both chains delivered a loud packet for each burst; the size of the latency
  // does not affect the exit code.
  return a.size() == bursts.size() && b.size() == bursts.size() ? 0 : 1;
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  auto server = tavimo::testing::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "bench_mixer_latency needs pulseaudio and pactl\n");
    return 1;
  }
  int rc = run(false);
  // The low-delay run takes place even if the normal one failed, and either failure makes the exit
  // code nonzero.
  rc |= run(true);
  return rc;
}
