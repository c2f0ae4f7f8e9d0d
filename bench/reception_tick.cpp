// Cost of one reception tick over 4 legs with real idle pipelines whose buses and traces are filled as in
// a playing stream (a few bus messages per tick, 60 finished trace frames a second), on the ticks with and
// without the once-per-second work, beside an empty tick that only walks the table and publishes the
// watching list (a copy of the 4 entries). Goals: the once-per-second tick within 20x the empty one and
// under 200 us, the ticks in between within 4x.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/decode/reception_tick.hpp"
#include "core/log.hpp"
#include "tests/app/decode/fakes/tick_watch_host.hpp"

using namespace tavimo;
using namespace tavimo::decode;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kLegs = 4;
constexpr int kTicks = 4000;  // 2000 of each kind
constexpr std::uint32_t kFramesPerTick = 30;

struct BenchLeg {
  BenchLeg(std::uint64_t stream, core::Instant now) : decoder(LegClock(false), now), state(false, now) {
    core.stream = stream;
    core.began = now;
    core.status.stream = stream;
  }
  TickLeg view() { return {core, decoder, state, peer}; }

  session::WatchLegCore core;
  VideoDecoderLeg decoder;
  ReceptionTickState state;
  fakes::FakeTickPeer peer;
  std::uint32_t next_frame = 0;
};

void post_qos(GstElement* pipeline, int n) {
  GstBus* bus = gst_element_get_bus(pipeline);
  for (int i = 0; i < n; ++i) {
    GstMessage* m = gst_message_new_qos(GST_OBJECT(pipeline), TRUE, 0, 0, 0, 16'666'667);
    gst_message_set_qos_stats(m, GST_FORMAT_BUFFERS, 100, 1);
    gst_bus_post(bus, m);
  }
  gst_object_unref(bus);
}

// Half a second of a playing stream: finished trace frames, decoded frames in the slot, bus messages.
void play_half_second(BenchLeg& leg, core::ManualClock& clock) {
  auto& video = *leg.decoder.video;
  const core::Instant now = clock.now();
  for (std::uint32_t i = 0; i < kFramesPerTick; ++i) {
    const std::uint32_t f = leg.next_frame++;
    const std::uint32_t rtp = f * 1500;
    const std::uint64_t pts = std::uint64_t{f} * 16'666'667;
    video.trace->stamp_packet(rtp, true, 1200, std::nullopt, now, clock.wall_now());
    video.trace->stamp_jitter_output(rtp, pts, true, now);
    video.trace->stamp_decoder_input(pts, now);
    video.trace->stamp_decoder_output(pts, now);
    video.trace->stamp_sink(pts, now);
    video.trace->stamp_slot(pts, now, false);
    video.trace->stamp_texture(pts, now + 1ms, clock.wall_now());
  }
  video.frame_slot->store({.pts = std::uint64_t{leg.next_frame}, .pixels = CpuPixels(std::make_shared<std::vector<std::uint8_t>>(64)),
                           .width = 4, .height = 4, .format = FramePixelFormat::Rgba8},
                          now);
  leg.state.counters.marker_frames += kFramesPerTick;
  leg.state.counters.video_bytes += kFramesPerTick * 12000;
  leg.state.counters.newest_video_rtp = leg.next_frame * 1500;
  post_qos(video.pipeline, 3);
  post_qos(leg.decoder.audio->pipeline, 2);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  core::ManualClock clock;
  fakes::TickWatchHost host(clock);
  std::vector<std::unique_ptr<BenchLeg>> legs;
  for (int i = 0; i < kLegs; ++i) {
    auto leg = std::make_unique<BenchLeg>(100 + i, clock.now());
    auto video = start_video_receive_pipeline(VideoCodec::H264, 96, {"avdec_h264", false}, {}, leg->decoder.clock, false);
    auto audio = start_audio_receive_pipeline(111, leg->decoder.clock);
    if (!video || !audio) {
      std::fprintf(stderr, "no receive pipelines: %s\n", !video ? video.error().text().c_str() : audio.error().text().c_str());
      return 1;
    }
    leg->decoder.video.emplace(std::move(*video));
    leg->decoder.audio.emplace(std::move(*audio));
    leg->decoder.video->gate->awaiting_keyframe = false;
    // As in a playing stream: the decoded colour is known, so the caps are no longer read.
    leg->core.status.color_decoded = protocol::ColorSpec{.depth = protocol::ColorDepth::Eight,
                                                         .primaries = protocol::ColorPrimaries::Bt709,
                                                         .transfer = protocol::ColorTransfer::Bt709};
    leg->core.status.rtt_ms = 20.0f;
    leg->core.status.video_jitter_ms = 2.0f;
    legs.push_back(std::move(leg));
  }
  std::vector<session::WatchedStream> published;
  host.on_publish = [&] {
    published.clear();
    for (auto& l : legs) published.push_back(l->core.status);
  };
  std::vector<TickLeg> views;
  for (auto& l : legs) views.push_back(l->view());

  std::vector<double> second_ns, between_ns, empty_ns;
  for (int t = 0; t < kTicks; ++t) {
    clock.advance(500ms);
    for (auto& l : legs) play_half_second(*l, clock);
    const bool once_per_second = clock.now() - legs[0]->state.last_second >= 1s;
    auto start = Steady::now();
    reception_tick(host, views, clock.now());
    double ns = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
    (once_per_second ? second_ns : between_ns).push_back(ns);

    start = Steady::now();
    for (const auto& v : views) v.core.status.seconds_watched += 0;
    host.publish_watching_list();
    empty_ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count());
  }
  const double full = median(second_ns), between = median(between_ns), empty = median(empty_ns);
  std::printf("reception tick, %d legs, median ns per call over %zu + %zu ticks\n", kLegs, second_ns.size(),
              between_ns.size());
  std::printf("  once-per-second tick  %10.0f ns   %.1fx empty (goal <= 20x, < 200000 ns)\n", full, full / empty);
  std::printf("  in-between tick       %10.0f ns   %.1fx empty (goal <= 4x)\n", between, between / empty);
  std::printf("  empty tick            %10.0f ns\n", empty);
  std::printf("  fastest calls: once-per-second %.0f ns, in-between %.0f ns\n", fastest(second_ns),
              fastest(between_ns));
  std::printf("  samples recorded %zu, lines %zu\n", host.telemetry.size(), host.lines.size());
  legs.clear();
  return 0;
}
