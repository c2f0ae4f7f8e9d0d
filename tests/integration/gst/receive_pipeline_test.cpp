// Real receive pipelines: encoded test streams from in-process senders into our video pipeline and
// its FrameSlot, the loss gate, and Opus into the audio pipeline.
#include <gst/gst.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "app/decode/audio_arrival.hpp"
#include "app/decode/bus_message.hpp"
#include "app/decode/decoder_selection.hpp"
#include "app/decode/lipsync.hpp"
#include "core/log.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

using tavimo::testing::have_element;
using tavimo::testing::push_rtp;
using tavimo::testing::record_rtp;
using tavimo::testing::RtpPacket;

using tavimo::testing::eventually;

struct CodecCase {
  const char* name;
  VideoCodec codec;
  const char* encoder;
  const char* payloader;
  const char* decoder;
  const char* raw_format;  // what the encoder is fed
  bool sixteen_bit;
};

const CodecCase kCodecs[] = {
    {"h264", VideoCodec::H264, "x264enc tune=zerolatency key-int-max=10 speed-preset=ultrafast",
     "rtph264pay config-interval=-1 mtu=1200", "avdec_h264", "I420", false},
    {"h265", VideoCodec::H265, "x265enc tune=zerolatency key-int-max=10 speed-preset=ultrafast",
     "rtph265pay config-interval=-1 mtu=1200", "avdec_h265", "I420", false},
    {"h265 main10", VideoCodec::H265, "x265enc tune=zerolatency key-int-max=10 speed-preset=ultrafast",
     "rtph265pay config-interval=-1 mtu=1200", "avdec_h265", "I420_10LE", true},
    {"vp8", VideoCodec::Vp8, "vp8enc deadline=1 keyframe-max-dist=10", "rtpvp8pay mtu=1200", "vp8dec", "I420", false},
    {"vp9", VideoCodec::Vp9, "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=10", "rtpvp9pay mtu=1200", "vp9dec",
     "I420", false},
    {"av1", VideoCodec::Av1, "av1enc usage-profile=realtime cpu-used=10 keyframe-max-dist=10 ! av1parse",
     "rtpav1pay mtu=1200",
     "av1dec", "I420", false},
};

std::string sender(const CodecCase& c, int frames, int width = 160, int height = 96, const char* extra_pay = "") {
  return fmt::format(
      "videotestsrc num-buffers={} pattern=ball ! video/x-raw,width={},height={},framerate=30/1 ! videoconvert ! "
      "video/x-raw,format={} ! {} ! {} pt=96 {} ! appsink name=out",
      frames, width, height, c.raw_format, c.encoder, c.payloader, extra_pay);
}

// Packets grouped by frame (one RTP timestamp each), in order.
std::vector<std::vector<const RtpPacket*>> packets_by_frame(const std::vector<RtpPacket>& packets) {
  std::vector<std::vector<const RtpPacket*>> frames;
  for (const auto& p : packets) {
    if (frames.empty() || tavimo::testing::rtp_timestamp(*frames.back().front()) != tavimo::testing::rtp_timestamp(p))
      frames.emplace_back();
    frames.back().push_back(&p);
  }
  return frames;
}

// Counts the frames out of the pipeline's decoder, before the leaky queue, into `decoded` (which outlives the
// pipeline); the decoder runs one thread so that none waits inside it.
void count_decoded(GstElement* pipeline, std::atomic<int>& decoded) {
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  g_object_set(dec, "max-threads", 1, nullptr);
  GstPad* dec_src = gst_element_get_static_pad(dec, "src");
  gst_pad_add_probe(
      dec_src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer counter) {
        ++*static_cast<std::atomic<int>*>(counter);
        return GST_PAD_PROBE_OK;
      },
      &decoded, nullptr);
  gst_object_unref(dec_src);
  gst_object_unref(dec);
}

class ReceivePipeline : public tavimo::testing::GstCriticalFreeTest {};

TEST_F(ReceivePipeline, FiveCodecsReachTheSlotInBothModes) {
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto first_word = [](const char* s) { return std::string(s).substr(0, std::string(s).find(' ')); };
    bool present = have_element(c.decoder) && have_element(first_word(c.payloader).c_str()) &&
                   have_element(first_word(c.encoder).c_str());
    TAVIMO_REQUIRE_COMPONENT(present, std::string("GStreamer elements for ") + c.name);
    const auto packets = record_rtp(sender(c, 30));
    ASSERT_GT(packets.size(), 12u);
    for (bool low : {true, false}) {
      SCOPED_TRACE(low ? "low latency" : "jitter buffer");
      LegClock clock(low);
      // Room for a slow (sanitizer, loaded) decoder before the synchronised sink calls a frame late.
      if (!low) clock.jitter_ms = 1000;
      std::atomic<int> repaints{0};
      int raised = 0, ended = 0;
      ReceiveHooks hooks;
      hooks.raise_timer_period = [&] { return ++raised > 0; };
      hooks.end_timer_period = [&] { ++ended; };
      {
        auto video = start_video_receive_pipeline(c.codec, 96, {c.decoder, false}, [&] { ++repaints; }, clock,
                                                  c.sixteen_bit, hooks);
        ASSERT_TRUE(video) << video.error().text();
        EXPECT_TRUE(video->timer_raised);
        // The synchronised sink (jitter-buffered mode) drops what was stamped before the pipeline
        // played and what arrives later than its lateness allows, so the second half is pushed at the
        // sender's pace once the pipeline plays.
        const std::size_t half = packets.size() / 2;
        for (std::size_t i = 0; i < half; ++i) ASSERT_TRUE(push_rtp(video->source, packets[i]));
        GstState state = GST_STATE_NULL;
        gst_element_get_state(video->pipeline, &state, nullptr, 5 * GST_SECOND);
        EXPECT_EQ(state, GST_STATE_PLAYING);
        for (std::size_t i = half; i < packets.size(); ++i) {
          if (!low && i > half &&
              tavimo::testing::rtp_timestamp(packets[i]) != tavimo::testing::rtp_timestamp(packets[i - 1]))
            std::this_thread::sleep_for(std::chrono::milliseconds{33});
          ASSERT_TRUE(push_rtp(video->source, packets[i]));
        }
        ASSERT_TRUE(eventually([&] { return video->frame_slot->decoded_frames() >= 1; }, std::chrono::seconds{10}));
        auto frame = video->frame_slot->latest();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 160u);
        EXPECT_EQ(frame->height, 96u);
        EXPECT_EQ(frame->format, c.sixteen_bit ? FramePixelFormat::Rgba16 : FramePixelFormat::Rgba8);
        ASSERT_NE(frame->cpu(), nullptr);
        EXPECT_EQ(frame->cpu()->size(), 160u * 96u * (c.sixteen_bit ? 8 : 4));
        EXPECT_TRUE(frame->pts.has_value());
        EXPECT_GE(repaints.load(), 1);
        EXPECT_FALSE(video->loss_seen());
        EXPECT_TRUE(video->rtp_time->load().has_value());
        const auto jitter = video_jitter_stats(video->pipeline);
        EXPECT_EQ(jitter.has_value(), !low);
        if (jitter) {
          EXPECT_TRUE(jitter_stats_json(*jitter).starts_with("{\"average_jitter_ns\":"));
        }
        GstCaps* caps = decoded_caps(video->pipeline);
        EXPECT_NE(caps, nullptr);
        if (caps) gst_caps_unref(caps);
      }
      EXPECT_EQ(ended, 1);
    }
  }
}

TEST_F(ReceivePipeline, LossHoldsDeltaFramesUntilAKeyframe) {
  const CodecCase& c = kCodecs[0];
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("avdec_h264"), "x264enc and avdec_h264");
  // Keyframes at 0, 30, 60; the sequence starts near the wrap, so 65535 -> 0 passes inside the stream.
  auto packets = record_rtp(std::string(
      "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=160,height=96,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=30 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200 "
      "pt=96 seqnum-offset=65500 ! appsink name=out"));
  ASSERT_GT(packets.size(), 70u);
  (void)c;
  const auto frames = packets_by_frame(packets);
  ASSERT_GE(frames.size(), 60u);
  LegClock clock(true);
  std::atomic<int> decoded = 0;
  auto video = start_video_receive_pipeline(VideoCodec::H264, 96, {"avdec_h264", false}, {}, clock, false);
  ASSERT_TRUE(video) << video.error().text();
  count_decoded(video->pipeline, decoded);
  auto push_frames = [&](std::size_t from, std::size_t to, bool drop_one) {
    for (std::size_t f = from; f < to; ++f)
      for (std::size_t i = 0; i < frames[f].size(); ++i) {
        if (drop_one && f == from && i == 0) continue;
        ASSERT_TRUE(push_rtp(video->source, *frames[f][i]));
      }
  };
  push_frames(0, 10, false);
  ASSERT_TRUE(eventually([&] { return decoded >= 10; }));
  EXPECT_FALSE(video->loss_seen()) << "65535 -> 0 is no gap";
  EXPECT_FALSE(video->awaiting_keyframe());
  // One packet of a delta frame goes missing: the rest of the group is held back.
  push_frames(10, 30, true);
  ASSERT_TRUE(eventually([&] { return video->loss_seen(); }));
  EXPECT_TRUE(video->awaiting_keyframe());
  std::this_thread::sleep_for(std::chrono::milliseconds{300});
  EXPECT_EQ(decoded, 10);
  push_frames(30, 40, false);
  ASSERT_TRUE(eventually([&] { return decoded >= 20; }));
  EXPECT_FALSE(video->awaiting_keyframe());
}

// A keyframe with a packet missing inside it decodes into a broken picture that the frames after it build
// on: it does not end the wait, the next whole keyframe does. The probes are those of both modes; low
// latency takes the packets as fast as they come, without a synchronised sink to pace them for.
TEST_F(ReceivePipeline, AKeyframeMissingAPacketIsNoKeyframe) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("avdec_h264"), "x264enc and avdec_h264");
  // Keyframes at 0, 30 and 60, each over several packets.
  auto packets = record_rtp(std::string(
      "videotestsrc num-buffers=70 pattern=smpte ! video/x-raw,width=320,height=192,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=30 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=400 "
      "pt=96 ! appsink name=out"));
  const auto frames = packets_by_frame(packets);
  ASSERT_EQ(frames.size(), 70u);
  ASSERT_GE(frames[30].size(), 4u);
  {
    LegClock clock(true);
    std::atomic<int> decoded = 0;
    auto video = start_video_receive_pipeline(VideoCodec::H264, 96, {"avdec_h264", false}, {}, clock, false);
    ASSERT_TRUE(video) << video.error().text();
    count_decoded(video->pipeline, decoded);
    auto push_frames = [&](std::size_t from, std::size_t to) {
      for (std::size_t f = from; f < to; ++f)
        for (std::size_t i = 0; i < frames[f].size(); ++i) {
          if (f == 30 && i == frames[f].size() / 2) continue;
          ASSERT_TRUE(push_rtp(video->source, *frames[f][i]));
        }
    };
    push_frames(0, 30);
    ASSERT_TRUE(eventually([&] { return decoded >= 30; }));
    push_frames(30, 60);
    ASSERT_TRUE(eventually([&] { return video->loss_seen(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(decoded, 30) << "the broken keyframe and its group";
    EXPECT_TRUE(video->awaiting_keyframe());
    push_frames(60, 70);
    ASSERT_TRUE(eventually([&] { return decoded >= 40; }));
    EXPECT_FALSE(video->awaiting_keyframe());
  }
}

TEST_F(ReceivePipeline, BadStarts) {
  LegClock clock(true);
  // An element that is not installed fails the parse, with the description at the end of the text.
  auto absent = start_video_receive_pipeline(VideoCodec::H264, 96, {"vah264dec_absent", true}, {}, clock, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, PipelineError::Kind::Invalid);
  EXPECT_TRUE(absent.error().text().starts_with("pipeline inválido: "));
  EXPECT_TRUE(absent.error().text().ends_with("appsink name=frames sync=false max-buffers=1 drop=true"));
  EXPECT_EQ(PipelineError({PipelineError::Kind::MissingElement, "appsink"}).text(), "elemento appsink ausente no pipeline");
  EXPECT_EQ(PipelineError({PipelineError::Kind::StartFailed, "x"}).text(), "não foi possível iniciar o pipeline: x");
}

TEST_F(ReceivePipeline, OpusGivesLevelsAndJitterStats) {
  TAVIMO_REQUIRE_COMPONENT(have_element("opusenc") && have_element("opusdec"), "opusenc and opusdec");
  auto packets = record_rtp(
      "audiotestsrc num-buffers=50 wave=sine samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 ! appsink name=out");
  ASSERT_GT(packets.size(), 40u);
  LegClock clock(true);
  auto audio = start_audio_receive_pipeline(111, clock);
  ASSERT_TRUE(audio) << audio.error().text();
  for (const auto& p : packets) ASSERT_TRUE(push_rtp(audio->source, p));
  ASSERT_TRUE(audio->bus);
  bool level = false;
  eventually([&] {
    while (GstMessage* m = audio->bus->try_receive()) {
      auto event = describe_bus_message(m);
      if (auto* l = std::get_if<AudioBusEvent::Level>(&event.event)) {
        level = true;
        EXPECT_LE(l->values.peak, 0.0f);
        EXPECT_GT(l->values.peak, -60.0f);
      }
      gst_message_unref(m);
    }
    return level;
  }, std::chrono::seconds{5});
  EXPECT_TRUE(level);
  auto stats = audio_jitter_stats(audio->pipeline);
  ASSERT_TRUE(stats);
  ASSERT_TRUE(stats->pushed);
  EXPECT_GT(*stats->pushed, 0u);
  EXPECT_TRUE(audio->rtp_time->load().has_value());
}

// Remote-control audio as a watch leg receives it: the first packets come in a burst, so the rest arrive
// well before they play and the anchor moves the playout earlier; then a stall makes them late. Single
// packets are missing before and after, around a sequence and timestamp wrap. The jitter buffer counts exactly those as lost and
// GStreamer asserts nothing.
TEST_F(ReceivePipeline, OpusGapsAroundAWrapCountExactlyAfterTheAnchorMovesEarlier) {
  TAVIMO_REQUIRE_COMPONENT(have_element("opusenc") && have_element("opusdec"), "opusenc and opusdec");
  auto packets = record_rtp(
      "audiotestsrc num-buffers=150 wave=sine samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 seqnum-offset=65500 timestamp-offset=4294960000 ! appsink name=out");
  ASSERT_GE(packets.size(), 150u);
  ASSERT_EQ(tavimo::testing::rtp_sequence(packets[36]), 0u);
  const std::set<std::size_t> dropped{20, 36, 110, 130};
  {
    LegClock clock(true);
    auto audio = start_audio_receive_pipeline(111, clock);
    ASSERT_TRUE(audio) << audio.error().text();
    AudioAnchor anchor(true);
    std::int64_t earliest = 0;
    constexpr std::size_t kBurst = 5;  // 80 ms of audio at once
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i >= kBurst) {
        next += std::chrono::milliseconds{i == 80 ? 120 : 20};  // the sender's pace, one stall of 100 ms
        std::this_thread::sleep_until(next);
      }
      if (i > 0 && i % 25 == 0) {  // the anchor's second, shortened
        if (anchor.step(clock.jitter_ms).reanchored) set_audio_ts_offset(audio->pipeline, anchor.ts_offset_ns);
        earliest = std::min(earliest, anchor.ts_offset_ns);
      }
      if (dropped.contains(i)) continue;
      ASSERT_TRUE(push_rtp(audio->source, packets[i]));
      if (auto error = audio_clock_offset_ms(*audio, tavimo::testing::rtp_timestamp(packets[i]),
                                             clock.running_time_now()))
        anchor.note_error(*error);
    }
    EXPECT_GT(anchor.corrections, 0u);
    EXPECT_EQ(earliest, -20'000'000) << "earlier by the jitter latency at most";
    const auto total = packets.size();
    EXPECT_TRUE(eventually([&] {
      auto stats = audio_jitter_stats(audio->pipeline);
      return stats && stats->pushed && stats->lost && *stats->pushed + *stats->lost >= total;
    }, std::chrono::seconds{3}));
    auto stats = audio_jitter_stats(audio->pipeline);
    ASSERT_TRUE(stats && stats->pushed && stats->lost);
    EXPECT_EQ(*stats->lost, dropped.size());
    EXPECT_EQ(*stats->pushed, total - dropped.size());
  }
  EXPECT_EQ(criticals(), 0);
}

}  // namespace
}  // namespace tavimo::decode

namespace tavimo::decode {
namespace {

// A hardware decoder that cannot open falls back to the software one, which decodes into the slot.
TEST_F(ReceivePipeline, DecoderChoiceFallsBackToSoftwareThatDecodes) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("avdec_h264"), "x264enc and avdec_h264");
  fakes::register_fake_element({"d3d11h264dec", 0x10, true});
  // The pipeline is built from the Windows profile's download row: its converters pass through here.
  fakes::register_fake_element({"d3d11convert", std::nullopt, false});
  fakes::register_fake_element({"d3d11download", std::nullopt, false});
  auto packets = record_rtp(
      "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,width=160,height=96,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=10 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200 "
      "pt=96 ! appsink name=out");
  ASSERT_GT(packets.size(), 20u);
  fakes::FakeDecoderPeer peer;
  peer.codecs[96] = rtc::Codec::H264;
  GpuFramesMode mode;
  DecoderEnvironment env;
  env.profile = &windows_receive_profile();
  env.mode = &mode;
  core::log::Capture logs;
  VideoDecoderLeg leg(LegClock(true), core::system_clock().now());
  ASSERT_TRUE(start_video_decoder(leg, peer, 96, {}, core::system_clock().now(), env));
  EXPECT_EQ(leg.status.decoder_label, "avdec_h264 (software)");
  EXPECT_EQ(leg.rejected, std::vector<std::string_view>{"d3d11h264dec"});
  auto rejected = logs.find("decoder rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(rejected[0].field("err")->starts_with("não foi possível iniciar o pipeline: ")) << *rejected[0].field("err");
  ASSERT_TRUE(leg.video);
  for (const auto& p : packets) ASSERT_TRUE(push_rtp(leg.video->source, p));
  ASSERT_TRUE(eventually([&] { return leg.status.frame_slot->decoded_frames() >= 1; }));
  EXPECT_EQ(leg.status.frame_slot->latest()->width, 160u);
}

}  // namespace
}  // namespace tavimo::decode
