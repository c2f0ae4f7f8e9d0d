// The reception tick over real receive pipelines fed nothing: counters and flags set through their
// shared records, bus messages posted by the test, on the manual clock and a GstTestClock.
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "app/decode/reception_tick.hpp"
#include "app/decode/texts.hpp"
#include "core/log.hpp"
#include "protocol/control.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"
#include "tests/app/decode/fakes/tick_watch_host.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::have_element;

// Expected inside `Error("...")` once a leg's watchdog is exhausted, so it has to match the
// production text to the letter.
constexpr const char* kGaveUp = "Não foi possível retomar o vídeo. Tente novamente.";

// One watch leg as the viewing side holds it.
struct TickTestLeg {
  // The decoder and the tick state are built from the same instant and the same mode; elapsed
  // times in the tests count from that instant. The GStreamer clock passed in must outlive the
  // leg, which is why the fixture releases it after the legs.
  TickTestLeg(std::uint64_t stream, bool low_latency, GstClock* gst_clock, core::Instant now)
      : decoder(LegClock(gst_clock, low_latency), now), state(low_latency, now) {
    core.stream = stream;
    core.began = now;
    core.status.stream = stream;
    core.status.low_latency = low_latency;
  }
  // Lends the leg's parts to one tick. What the tick changes shows up in these same members, and
  // the tests read their results there.
  TickLeg view() { return {core, decoder, state, peer}; }

  session::WatchLegCore core;
  VideoDecoderLeg decoder;
  ReceptionTickState state;
  fakes::FakeTickPeer peer;
};

// Fixture that drives the tick by hand. Tests add legs, set counters, flags or bus messages, move
// the manual clock and tick, then read the leg's status, the fake peer and the recording host.
// Nothing happens between ticks as far as the tick is concerned, so a message posted on a bus
// stays there until the next one drains it.
class ReceptionTick : public tavimo::testing::GstCriticalFreeTest {
protected:
  void SetUp() override {
    GstCriticalFreeTest::SetUp();
    gst_clock = gst_test_clock_new();
  }
  // The order matters: clearing the legs stops their pipelines while the GStreamer clock they were
  // given is still held and before the base class finishes its own check.
  void TearDown() override {
    legs.clear();
    gst_object_unref(gst_clock);
    GstCriticalFreeTest::TearDown();
  }

  // Legs sit behind unique_ptr so that the returned reference stays good when a later add_leg
  // grows the vector. It ends with legs.clear(), which some tests call themselves.
  TickTestLeg& add_leg(std::uint64_t stream, bool low_latency) {
    legs.push_back(std::make_unique<TickTestLeg>(stream, low_latency, gst_clock, clock.now()));
    return *legs.back();
  }

  void require_h264() {
    TAVIMO_REQUIRE_COMPONENT(have_element("avdec_h264") && have_element("rtph264depay"), "avdec_h264");
  }

  // A real video pipeline fed nothing, as the first packet would start it.
  void start_video(TickTestLeg& leg, DecoderChoice decoder) {
    // Built on the leg's own clock, so its jitter setting applies to the pipeline. The last
    // argument asks for the 8-bit pipeline, which the ten-bit test relies on.
    auto video = start_video_receive_pipeline(VideoCodec::H264, 96, decoder, {}, leg.decoder.clock, false);
    // A fatal assertion returns from this helper only, not from the test that called it; callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_TRUE(video) << video.error().text();
    // Same label form that start_video_decoder gives, for example "avdec_h264 (software)"; the
    // telemetry record repeats it word for word.
    leg.decoder.status.decoder_label = std::string(decoder.name) + (decoder.hardware ? " (hardware)" : " (software)");
    leg.decoder.status.codec_name = "H.264";
    // Emplacing replaces a pipeline still held from before, and the new one brings a new frame
    // slot whose count starts at 0.
    leg.decoder.video.emplace(std::move(*video));
  }

  void start_audio(TickTestLeg& leg) {
    TAVIMO_REQUIRE_COMPONENT(have_element("opusdec") && have_element("rtpopusdepay"), "opusdec");
    auto audio = start_audio_receive_pipeline(111, leg.decoder.clock);
    ASSERT_TRUE(audio) << audio.error().text();
    leg.decoder.audio.emplace(std::move(*audio));
    // Stamped from the manual clock, the same time the tick is given, so that the backoff compares
    // times of one clock.
    leg.decoder.audio_backoff.last_start = clock.now();
  }

  // A decoded frame as the appsink callback would store it.
  static void decode_frames(TickTestLeg& leg, int n, core::Instant now) {
    // Each store adds one to the slot's decoded count, and all n frames carry the same arrival
    // instant. A frame is 16 x 16 pixels of 4 bytes, 1024 bytes of zeros, which is where the width
    // of 16 in the status comes from.
    for (int i = 0; i < n; ++i)
      leg.decoder.video->frame_slot->store({.pts = std::uint64_t(i), .pixels = CpuPixels(std::make_shared<std::vector<std::uint8_t>>(16 * 16 * 4)),
                                            .width = 16, .height = 16, .format = FramePixelFormat::Rgba8},
                                           now);
  }

  // Ticks every 500 ms until `until`; video arrives (a new timestamp per tick) when asked.
  void tick_until(core::Instant until, bool video_arrives) {
    // The clock moves before the tick, so the first tick comes 500 ms after the call and the last
    // one falls on `until`: 9500 ms gives 19 ticks. An `until` that is no multiple of 500 ms away
    // is overshot by the last step.
    while (clock.now() < until) {
      clock.advance(500ms);
      // The timestamp only has to differ from the one before: the change tells the tick that
      // packets still come in. A leg without a timestamp yet goes from none to 3000.
      for (auto& l : legs)
        if (video_arrives) l->state.counters.newest_video_rtp = l->state.counters.newest_video_rtp.value_or(0) + 3000;
      tick();
    }
  }

  // One tick over all legs together, at the present time of the manual clock. It does not move
  // that clock; a test that calls it directly advances first.
  void tick() {
    std::vector<TickLeg> views;
    for (auto& l : legs) views.push_back(l->view());
    reception_tick(host, views, clock.now(), hooks);
  }

  // Reads the status in the core, which the tick brings up to date, not the decoder's own status.
  static std::string state_of(const TickTestLeg& leg) { return leg.core.status.state.debug_text(); }

  // Declared before the host, which is constructed from it. The legs come last and so are
  // destroyed first.
  core::ManualClock clock;
  // The fixture owns one reference, released in TearDown. A test may swap in another clock, but
  // must do so before add_leg, since a leg takes the pointer when it is built.
  GstClock* gst_clock = nullptr;
  fakes::TickWatchHost host{clock};
  TickHooks hooks;
  std::vector<std::unique_ptr<TickTestLeg>> legs;
};

// Checks both sides of the limit: 19 ticks reach 9.5 s and the leg still connects, the twentieth
// reaches 10 s and it waits for media.
TEST_F(ReceptionTick, WaitingMediaTenSecondsAfterTheLastReset) {
  TickTestLeg& leg = add_leg(7, false);
  tick_until(clock.now() + 9500ms, false);
  EXPECT_EQ(state_of(leg), "Connecting");
  // One prune and one publish for each tick, even when nothing about the leg changed.
  EXPECT_EQ(host.prunes, 19);
  EXPECT_EQ(host.published, 19);
  tick_until(clock.now() + 500ms, false);
  EXPECT_EQ(state_of(leg), "WaitingMedia");
  EXPECT_EQ(leg.core.status.seconds_watched, 10u);
}

// Follows the watchdog over three stalls. Each takes 8 s: 5 s without a new frame until the
// keyframe request, then 3 s until the restart. With progress last seen at 1 s, the restarts fall
// due at 9, 17 and 25 s, all within the 60 s window, so the third one gives up instead.
TEST_F(ReceptionTick, StalledVideoAsksForAKeyframeRestartsAndGivesUpAtTheThirdRestart) {
  require_h264();
  // Gives the registry an element of this name, so the pipeline description parses on a machine
  // without the real decoder. This one opens without failing; the test wants it to stall, not to
  // be refused at the start.
  fakes::register_fake_element({"d3d11h264dec", std::nullopt, false});
  TickTestLeg& leg = add_leg(7, false);
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"d3d11h264dec", true}));
  // No packet passes the gate in these tests, so no keyframe can end the wait; the flag is cleared
  // by hand in its place.
  leg.decoder.video->gate->awaiting_keyframe = false;
  decode_frames(leg, 3, clock.now());
  tick_until(clock.now() + 1s, true);
  EXPECT_EQ(state_of(leg), "Playing");
  ASSERT_TRUE(leg.core.status.frame_slot);
  EXPECT_EQ(leg.core.status.frame_slot, leg.decoder.video->frame_slot);
  EXPECT_EQ(leg.core.status.latency_trace->stream.load(), 7u);
  EXPECT_EQ(leg.core.status.width, 16u);

  // Frames stop while packets keep coming: after three stalled checks and 5 s, one keyframe request.
  const core::Instant progress = clock.now();
  // One tick short of the limit: at 4.5 s without progress nothing has been asked for and the
  // state still reads Playing.
  tick_until(progress + 4500ms, true);
  EXPECT_EQ(leg.peer.keyframe_requests, 0);
  EXPECT_EQ(state_of(leg), "Playing");
  tick_until(progress + 5s, true);
  EXPECT_EQ(leg.peer.keyframe_requests, 1);
  EXPECT_EQ(state_of(leg), "Recovering");
  // 3 s later the decoder is restarted: the hardware decoder is rejected.
  tick_until(progress + 7500ms, true);
  EXPECT_TRUE(leg.decoder.video);
  tick_until(progress + 8s, true);
  EXPECT_FALSE(leg.decoder.video);
  // The restart asks for a keyframe of its own, on top of the one from the stall, because a new
  // decoder has nothing to build delta frames on.
  EXPECT_EQ(leg.peer.keyframe_requests, 2);
  EXPECT_EQ(leg.core.status.failure_code, "decode_stalled");
  EXPECT_EQ(leg.decoder.rejected, std::vector<std::string_view>{"d3d11h264dec"});
  // The generation counts the restarts carried out. It goes to 2 with the next one and stays there
  // when the watchdog gives up.
  EXPECT_EQ(leg.core.status.generation, 1u);

  // The next packet starts the software decoder; it stalls too and is rebuilt as it was.
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  leg.decoder.video->gate->awaiting_keyframe = false;
  // A new pipeline gets the full 5 s plus 3 s again, counted from the restart that took the old
  // one away.
  tick_until(clock.now() + 8s, true);
  EXPECT_EQ(leg.core.status.generation, 2u);
  // Only the hardware decoder is put on the rejected list. The software one is the last choice, so
  // a stall rebuilds it without rejecting it.
  EXPECT_EQ(leg.decoder.rejected, std::vector<std::string_view>{"d3d11h264dec"});
  EXPECT_EQ(state_of(leg), "Recovering");

  // A third restart within 60 s gives up for good.
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  leg.decoder.video->gate->awaiting_keyframe = false;
  tick_until(clock.now() + 8s, true);
  EXPECT_EQ(state_of(leg), std::string("Error(\"") + kGaveUp + "\")");
  EXPECT_TRUE(leg.decoder.watchdog.exhausted);
  // Giving up is not a restart, so the count stays at 2 although a third one was due.
  EXPECT_EQ(leg.core.status.generation, 2u);
  // Frames decoded later do not bring Playing back.
  decode_frames(leg, 5, clock.now());
  tick_until(clock.now() + 20s, true);
  EXPECT_EQ(state_of(leg), std::string("Error(\"") + kGaveUp + "\")");
  EXPECT_EQ(leg.core.status.generation, 2u);
}

// Once the watchdog is exhausted, an ordinary error text gives way to the one asking the viewer to
// try again. An unsupported codec keeps its own state and text, since another try would meet the
// same codec. The failure code is passed on unchanged in both cases.
TEST_F(ReceptionTick, GivenUpLegsShowTheGaveUpTextExceptForAnUnsupportedCodec) {
  struct Case {
    session::ViewerState::Value before;
    std::optional<std::string_view> failure;
    std::string after;
  } cases[] = {
      {session::ViewerState::Error{"Não foi possível decodificar este vídeo. Tente novamente ou selecione uma "
                                   "transmissão compatível."},
       "decoder_start_failed", std::string("Error(\"") + kGaveUp + "\")"},
      {session::ViewerState::UnsupportedCodec{"codec não suportado no payload 98: H266"}, "decoder_unavailable",
       "UnsupportedCodec(\"codec não suportado no payload 98: H266\")"},
  };
  std::uint64_t stream = 1;
  for (const auto& c : cases) {
    TickTestLeg& leg = add_leg(stream++, false);
    // Set by hand to stand for a leg that ran out of decoders; no pipeline is ever started in this
    // test.
    leg.decoder.watchdog.exhausted = true;  // no decoder could be started
    leg.decoder.status.state.value = c.before;
    leg.decoder.status.failure_reason = c.failure;
  }
  tick_until(clock.now() + 1s, false);
  // The legs were added in the order of the cases, so one index serves both.
  for (std::size_t i = 0; i < legs.size(); ++i) {
    EXPECT_EQ(state_of(*legs[i]), cases[i].after);
    EXPECT_EQ(legs[i]->core.status.failure_code, cases[i].failure);
  }
}

// Both errors are queued before a single tick, so one drain meets them together. The first stops
// the pipeline and gives the line; the second must not count as another failure. The second leg
// shows that a failure stays with the stream it came from.
TEST_F(ReceptionTick, TwoBusErrorsOfOneStreamGiveOneLineAndOneRestart) {
  require_h264();
  TickTestLeg& leg = add_leg(7, false);
  TickTestLeg& other = add_leg(9, false);
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  ASSERT_NO_FATAL_FAILURE(start_video(other, {"avdec_h264", false}));
  // Returns a new reference, as gst_element_get_bus does below. Both are given back before the
  // tick, so the test holds nothing of the pipeline when the tick takes it down.
  GstElement* dec = gst_bin_get_by_name(GST_BIN(leg.decoder.video->pipeline), "dec");
  GstBus* bus = gst_element_get_bus(leg.decoder.video->pipeline);
  for (const char* text : {"primeiro", "segundo"}) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, text);
    // gst_bus_post takes the message over, while the message keeps its own copy of the error, so
    // the original is freed right after.
    gst_bus_post(bus, gst_message_new_error(GST_OBJECT(dec), error, "depuração"));
    g_error_free(error);
  }
  // Posted behind the two errors and still expected in the log: the drain goes on to the end of
  // the queue after an error has been found.
  GError* warning = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "quadro ruim");
  gst_bus_post(bus, gst_message_new_warning(GST_OBJECT(dec), warning, nullptr));
  g_error_free(warning);
  gst_object_unref(bus);
  gst_object_unref(dec);
  core::log::Capture logs;
  clock.advance(500ms);
  tick();
  // The line names the stream and carries the first error's text with its debug string in
  // brackets; "segundo" appears nowhere.
  EXPECT_EQ(host.lines, std::vector<std::string>{"decodificação de m7 falhou: primeiro (depuração)"});
  EXPECT_EQ(logs.find("decodificação: quadro ruim").size(), 1u);
  EXPECT_FALSE(leg.decoder.video);
  EXPECT_EQ(leg.decoder.watchdog.generation, 1u);
  EXPECT_EQ(leg.core.status.failure_code, "decoder_pipeline_failed");
  EXPECT_EQ(leg.core.status.last_decoder_event,
            R"({"code":"decoder_pipeline_failed","element":"dec","kind":"error"})");
  EXPECT_EQ(state_of(leg), "Recovering");
  EXPECT_EQ(leg.peer.keyframe_requests, 1);
  EXPECT_TRUE(other.decoder.video);
  EXPECT_EQ(other.decoder.watchdog.generation, 0u);

  // An end of stream of the other leg's video.
  GstBus* other_bus = gst_element_get_bus(other.decoder.video->pipeline);
  // A live stream is not supposed to end, so an end of stream on the video bus is handled as a
  // failure and the pipeline is taken down.
  gst_bus_post(other_bus, gst_message_new_eos(GST_OBJECT(other.decoder.video->pipeline)));
  gst_object_unref(other_bus);
  host.lines.clear();
  clock.advance(500ms);
  tick();
  EXPECT_EQ(host.lines, std::vector<std::string>{"decodificação de m9 falhou: fim do vídeo"});
  EXPECT_FALSE(other.decoder.video);
}

// Two end-of-stream messages in one drain must give one stop, one line and one retry delay, not
// two steps of the backoff.
TEST_F(ReceptionTick, AudioEndOfStreamStopsTheAudioAndRetriesWithBackoff) {
  TickTestLeg& leg = add_leg(7, true);
  ASSERT_NO_FATAL_FAILURE(start_audio(leg));
  GstBus* bus = gst_element_get_bus(leg.decoder.audio->pipeline);
  gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(leg.decoder.audio->pipeline)));
  gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(leg.decoder.audio->pipeline)));
  gst_object_unref(bus);
  // A level left from before the stop. The tick has to clear it, or the viewer would go on seeing
  // sound from a pipeline that is gone.
  leg.decoder.status.audio_level = session::AudioLevel{-20.0f, -10.0f};
  clock.advance(500ms);
  tick();
  EXPECT_EQ(host.lines, std::vector<std::string>{"áudio de m7 parou: fim do áudio; nova tentativa em 1 s"});
  EXPECT_FALSE(leg.decoder.audio);
  EXPECT_FALSE(leg.core.status.audio_level);
  EXPECT_EQ(leg.core.status.last_audio_event, R"({"kind":"eos"})");
  EXPECT_EQ(host.published, 2);  // after the stop, and at the end
}

// Within one drain each QoS, error or end-of-stream message replaces the event before it.
TEST_F(ReceptionTick, EachBusKeepsTheEventOfItsLastMessage) {
  require_h264();
  // Stop means an error on a video bus and an end of stream on an audio bus, the two ways the
  // pipelines end in this test.
  enum class Post { Qos10, Qos20, Stop };
  struct Case {
    bool video;
    std::vector<Post> posts;
    const char* expected;  // a QoS record's "processed" field, or the stop event
  };
  // Each order is tried both ways. With {Stop, Qos20} the later QoS record wins even though the
  // stop has been acted on; with {Qos10, Stop} the stop event wins.
  const std::vector<Case> cases = {
      {true, {Post::Qos10, Post::Qos20}, R"("processed":20)"},
      {true, {Post::Qos10, Post::Stop}, R"({"code":"decoder_pipeline_failed","element":"dec","kind":"error"})"},
      {true, {Post::Stop, Post::Qos20}, R"("processed":20)"},
      {false, {Post::Qos20, Post::Qos10}, R"("processed":10)"},
      {false, {Post::Qos10, Post::Stop}, R"({"kind":"eos"})"},
      {false, {Post::Stop, Post::Qos10}, R"("processed":10)"},
  };
  std::uint64_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << stream);
    TickTestLeg& leg = add_leg(stream++, false);
    if (c.video) {
      ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
    } else {
      ASSERT_NO_FATAL_FAILURE(start_audio(leg));
    }
    GstElement* pipeline = c.video ? leg.decoder.video->pipeline : leg.decoder.audio->pipeline;
    // The element the message claims to come from: its name ends up in the "element" field of an
    // error event, so the lookup decides what the expected text says.
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), c.video ? "dec" : "audio_jitter");
    GstBus* bus = gst_element_get_bus(pipeline);
    for (Post post : c.posts) {
      if (post == Post::Stop && c.video) {
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "falhou");
        gst_bus_post(bus, gst_message_new_error(GST_OBJECT(dec), error, nullptr));
        g_error_free(error);
      } else if (post == Post::Stop) {
        gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(pipeline)));
      } else {
        GstMessage* m = gst_message_new_qos(GST_OBJECT(dec), TRUE, 0, 0, 0, 16'666'667);
        // Sets processed to 10 or 20 and dropped to 1. The processed count is what tells the two
        // records apart.
        gst_message_set_qos_stats(m, GST_FORMAT_BUFFERS, post == Post::Qos10 ? 10 : 20, 1);
        gst_bus_post(bus, m);
      }
    }
    gst_object_unref(bus);
    gst_object_unref(dec);
    clock.advance(500ms);
    tick();
    const auto& event = c.video ? leg.core.status.last_decoder_event : leg.core.status.last_audio_event;
    ASSERT_TRUE(event);
    // An expectation that starts with a brace is a whole event and is compared in full. The others
    // are a fragment, looked for in a QoS record whose other fields are not spelled out here.
    if (std::string_view(c.expected).starts_with('{'))
      EXPECT_EQ(*event, c.expected);
    else
      EXPECT_TRUE(event->starts_with(R"({"dropped":1,)") && event->find(c.expected) != std::string::npos) << *event;
    // Drops this case's pipeline so that the next tick sees one leg only. The reference `leg` is
    // dead from here on.
    legs.clear();
  }
}

// An 8-bit pipeline that turns out to carry a 10-bit signal is rebuilt once per leg. The helper
// builds 8 bits again in the second round, so the mismatch is still there; only
// ten_bit_rebuild_done keeps the tick from rebuilding without end.
TEST_F(ReceptionTick, TenBitSignalOnAnEightBitPipelineRebuildsExactlyOnce) {
  require_h264();
  TickTestLeg& leg = add_leg(7, false);
  const protocol::ColorSpec ten{.depth = protocol::ColorDepth::Ten, .primaries = protocol::ColorPrimaries::Bt2020,
                                .transfer = protocol::ColorTransfer::Pq};
  // Set by hand, as if decoding had found it; the pipeline itself never sees a frame.
  leg.core.status.color_decoded = ten;
  core::log::Capture logs;
  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
    clock.advance(500ms);
    tick();
  }
  EXPECT_EQ(logs.find("sinal de 10 bits sem anúncio").size(), 1u);
  EXPECT_TRUE(leg.decoder.ten_bit_rebuild_done);
  EXPECT_TRUE(leg.decoder.video) << "the second pipeline is kept";
  EXPECT_EQ(leg.decoder.watchdog.generation, 1u);
  EXPECT_EQ(leg.core.status.failure_code, "ten_bit_rebuild");
}

// Covers when a ping goes out, how many wait for an answer, and what a write that does not succeed
// changes. No pong ever comes, so the pending list only grows until its limit.
TEST_F(ReceptionTick, PingsOnceASecondOnlyWhileControlIsOpenAtMostEightPending) {
  TickTestLeg& leg = add_leg(7, true);
  leg.core.control.emplace();
  // The leg is a control leg by now, but the peer's channel is still closed: four ticks and no
  // ping.
  tick_until(clock.now() + 2s, false);
  EXPECT_TRUE(leg.peer.sent.empty());
  EXPECT_TRUE(leg.state.control.ever);
  leg.peer.control = true;
  leg.peer.both = true;
  const auto wall = clock.wall_now();
  tick_until(clock.now() + 12s, false);
  ASSERT_EQ(leg.peer.sent.size(), 12u);
  for (std::uint32_t i = 0; i < 12; ++i) {
    auto message = protocol::ControlMessage::decode(leg.peer.sent[i]);
    ASSERT_TRUE(message);
    auto* ping = std::get_if<protocol::ControlMessage::Ping>(&message->body);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->seq, i);
    // The first ping goes out on the first tick after the channel opens, 500 ms in, and the others
    // follow a second apart: ping 11 carries 11.5 s. The time sent is wall time in microseconds.
    EXPECT_EQ(ping->sent_us, wall_micros(wall + std::chrono::milliseconds{500 + 1000 * i}));
  }
  // Twelve pings went unanswered and eight are kept, so 0 to 3 were dropped and the oldest is 4.
  EXPECT_EQ(leg.state.control.pings.size(), 8u);
  EXPECT_EQ(leg.state.control.pings.front().seq, 4u);
  EXPECT_EQ(leg.core.status.control_status.pings_sent, 12u);
  EXPECT_TRUE(leg.core.status.control_status.channels_open);

  // A failed or refused write is not counted; the next ping waits a second all the same.
  core::log::Capture logs;
  // An error from the write is logged, while the plain false set below is a refusal without a log
  // line; hence one line for two pings that were not written.
  leg.peer.write_answer = std::unexpected(std::string("rtc: fechado"));
  tick_until(clock.now() + 1s, false);
  leg.peer.write_answer = false;
  tick_until(clock.now() + 1s, false);
  // The fake peer records attempts, so it has 14, while the status counts the 12 writes that
  // succeeded.
  EXPECT_EQ(leg.peer.sent.size(), 14u);
  EXPECT_EQ(leg.core.status.control_status.pings_sent, 12u);
  EXPECT_EQ(logs.find("ping not written").size(), 1u);
  leg.peer.control = false;
  tick_until(clock.now() + 3s, false);
  EXPECT_EQ(leg.peer.sent.size(), 14u);
}

TEST_F(ReceptionTick, PlayoutLatencyFollowsTheNetworkOnBothPipelines) {
  require_h264();
  TickTestLeg& leg = add_leg(7, false);
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  ASSERT_NO_FATAL_FAILURE(start_audio(leg));
  // The controller's present value and the leg clock's jitter are set together, so that the tick
  // starts from one agreed latency of 120 ms and the change to 200 comes from the round trip and
  // jitter given below.
  leg.state.playout.current_ms = 120;
  leg.decoder.clock.jitter_ms = 120;
  leg.core.status.rtt_ms = 100.0f;
  leg.core.status.video_jitter_ms = 10.0f;
  core::log::Capture logs;
  tick_until(clock.now() + 1s, false);
  EXPECT_EQ(leg.decoder.clock.jitter_ms, 200u);
  EXPECT_EQ(leg.core.status.jitter_latency, std::chrono::milliseconds{200});
  for (auto [pipeline, name] : {std::pair{leg.decoder.video->pipeline, "video_jitter"},
                                std::pair{leg.decoder.audio->pipeline, "audio_jitter"}}) {
    GstElement* jitter = gst_bin_get_by_name(GST_BIN(pipeline), name);
    // g_object_get writes through this pointer without checking its type, so the variable must
    // have the property's own type, guint here.
    guint latency = 0;
    g_object_get(jitter, "latency", &latency, nullptr);
    gst_object_unref(jitter);
    EXPECT_EQ(latency, 200u) << name;
    // A buffered pipeline runs 60 ms behind its jitter buffer's latency: 200 + 60 = 260. Both
    // pipelines must agree, or sound and picture would play apart.
    EXPECT_EQ(gst_pipeline_get_latency(GST_PIPELINE(pipeline)), 260 * GST_MSECOND) << name;
  }
  auto adjusted = logs.find("latência de reprodução ajustada");
  // Two ticks and two pipelines, but one adjustment and so one line.
  ASSERT_EQ(adjusted.size(), 1u);
  EXPECT_EQ(*adjusted[0].field("playout_ms"), "260");
  EXPECT_EQ(*adjusted[0].field("trouble"), "false");
}

// Pipelines started but fed nothing yet (the audio one waits for its first packet): a second's work on
// them asks GStreamer nothing it asserts against.
TEST_F(ReceptionTick, IdlePipelinesGiveNoGStreamerCriticals) {
  require_h264();
  // Must come before add_leg. The reference taken here is the one TearDown gives back.
  gst_object_unref(gst_clock);
  gst_clock = gst_system_clock_obtain();  // as the program runs them
  for (bool low_latency : {false, true}) {
    TickTestLeg& leg = add_leg(low_latency ? 9 : 8, low_latency);
    ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
    ASSERT_NO_FATAL_FAILURE(start_audio(leg));
  }
  tick_until(clock.now() + 3s, false);
  legs.clear();  // their pipelines stop while the count still runs
  EXPECT_EQ(criticals(), 0);
}

TEST(PlayoutPipelines, SetPlayoutLatencyAndAudioTsOffsetOnRealPipelines) {
  // A plain TEST without the fixture, so it starts GStreamer itself; calling gst_init again in the
  // same process does nothing.
  gst_init(nullptr, nullptr);
  TAVIMO_REQUIRE_COMPONENT(have_element("opusdec"), "opusdec");
  LegClock clock(false);
  auto audio = start_audio_receive_pipeline(111, clock);
  ASSERT_TRUE(audio) << audio.error().text();
  GstElement* jitter = gst_bin_get_by_name(GST_BIN(audio->pipeline), "audio_jitter");
  // The buffered clock starts at 200 ms, and the pipeline adds its 60 on top.
  EXPECT_EQ(gst_pipeline_get_latency(GST_PIPELINE(audio->pipeline)), 260 * GST_MSECOND);
  set_playout_latency(140, audio->pipeline, "audio_jitter");
  guint latency = 0;
  g_object_get(jitter, "latency", &latency, nullptr);
  EXPECT_EQ(latency, 140u);
  EXPECT_EQ(gst_pipeline_get_latency(GST_PIPELINE(audio->pipeline)), 200 * GST_MSECOND);
  // A name the pipeline lacks still sets the pipeline's latency.
  set_playout_latency(100, audio->pipeline, "video_jitter");
  EXPECT_EQ(gst_pipeline_get_latency(GST_PIPELINE(audio->pipeline)), 160 * GST_MSECOND);
  // In nanoseconds, and negative plays earlier: 30 ms here.
  set_audio_ts_offset(audio->pipeline, -30'000'000);
  gint64 offset = 0;
  g_object_get(jitter, "ts-offset", &offset, nullptr);
  EXPECT_EQ(offset, -30'000'000);
  gst_object_unref(jitter);
}

}  // namespace
}  // namespace tavimo::decode

namespace tavimo::decode {
namespace {

// Pins the whole telemetry record of a leg that has everything: both pipelines, control, host
// statistics. The values set first are distinct, so that a field filled from the wrong source
// shows in the comparison.
TEST_F(ReceptionTick, SampleOfABufferedLegInRemoteControl) {
  require_h264();
  TickTestLeg& leg = add_leg(42, false);
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  ASSERT_NO_FATAL_FAILURE(start_audio(leg));
  leg.core.attempt = 3;
  leg.core.route_label = "sfu";
  leg.core.control.emplace();
  leg.peer.control = true;
  leg.peer.both = true;
  auto& s = leg.core.status;
  s.packets = 900;
  s.nacks = 2;
  s.plis = 1;
  s.video_loss_pct = 0.5f;
  s.video_jitter_ms = 3.25f;
  s.audio_jitter_ms = 1.5f;
  s.rtt_ms = 24.0f;
  s.control_status.ping_rtt_ms = 12.5f;
  s.control_status.clock_offset_us = -1500;
  s.control_status.pongs_received = 0;
  s.control_status.inputs_sent = 30;
  s.control_status.inputs_injected = 28;
  s.control_status.input_refusals = 1;
  s.control_status.cursor_visible = true;
  s.control_status.cursor_shape_id = 4;
  s.control_status.host_stats.emplace();
  s.control_status.host_stats->window_ms = 1000;
  leg.state.control.cursor_known = true;
  leg.state.counters.newest_video_rtp = 90000;
  leg.state.counters.marker_frames = 60;
  leg.state.counters.video_bytes = 250000;
  // The hook's text is put into the record as JSON, not as a quoted string; it appears as the
  // object under "keyhook".
  hooks.keyhook_counters_json = [] { return std::string(R"({"armings":1})"); };
  leg.decoder.video->gate->awaiting_keyframe = false;
  // A first second, then one with 60 more frames received, 30 decoded and 500 kB of video.
  clock.advance(500ms);
  tick();
  decode_frames(leg, 30, clock.now());
  clock.advance(500ms);
  tick();
  leg.state.counters.marker_frames += 60;
  leg.state.counters.video_bytes += 500'000;
  leg.state.counters.audio_bytes += 4000;
  leg.state.counters.newest_video_rtp = 180000;
  // Out of order on purpose of the check: sorted they are 2, 3, 4, which gives n 3, p50 3 and p95
  // 4 in the second record.
  leg.state.control.input_latency_ms = {4.0f, 2.0f, 3.0f};
  leg.state.anchor.note_error(12);
  clock.advance(500ms);
  tick();
  decode_frames(leg, 30, clock.now());
  clock.advance(500ms);
  tick();
  // Four ticks of 500 ms, a sample on every second one.
  ASSERT_EQ(host.telemetry.size(), 2u);
  // Some fields count the last second and others the whole run: frames has 60 received and 30
  // decoded, while decoded at the top level is 60. The last frames were stored at 1.5 s and the
  // sample is taken at 2 s, so their age is 500 ms. Two pings went out, at 0.5 and 1.5 s. The
  // anchor reports its error of 12 ms but has made no correction.
  EXPECT_EQ(host.telemetry[1],
            R"json({"attempt":3,"audio_anchor_corrections":0,"audio_anchor_error_ms":12,"audio_anchor_offset_ms":0,"audio_backlog_ms":null,"audio_event":null,"audio_jitter_buffer":{"late":0,"lost":0,"pushed":0},"audio_jitter_ms":1.5,"audio_latency_ms":0,"av_offset_ms":null,"awaiting_keyframe":false,"bitrate_bps":2000000,"codec":"H.264","connected":true,"control":{"channels_open":true,"clock_offset_us":-1500,"cursor_shape_id":null,"cursor_showing":false,"cursor_visible":true,"gamepad_fault":null,"gamepads":0,"input_blocked":false,"input_latency":{"n":3,"p50":3,"p95":4},"input_refused":1,"inputs_injected":28,"inputs_sent":30,"keyhook":{"armings":1},"pings_sent":2,"pongs_received":0,"rtt_ms":12.5},"decoded":60,"decoder":"avdec_h264 (software)","decoder_event":null,"elapsed_ms":2000,"failure":null,"fps":30,"frames":{"decoded":30,"received":60,"shown":0},"generation":0,"host":{"window_ms":1000},"jitter_buffer":{"average_jitter_ns":0,"duplicates":0,"late":0,"lost":0,"pushed":0},"jitter_latency_ms":200,"jitter_ms":3.25,"kind":"receive","last_decoded_age_ms":500,"latency":null,"loss_pct":0.5,"nacks":2,"packets":900,"playout_ms":260,"plis":1,"receive_mode":"buffered","route":"sfu","rtt_ms":24,"stream":42,"video_latency_ms":0,"video_timestamp":180000})json");
  // The status keeps the same samples and the video buffer's counts.
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[1], host.telemetry[1]);
  EXPECT_EQ(s.video_buffer, (session::VideoBufferCounts{0, 0}));
}

// Without pipelines, what was never measured is null and not 0, while plain counters read 0. The
// control and host objects are left out altogether. In low latency the playout equals the jitter
// latency, 20 ms.
TEST_F(ReceptionTick, SampleOfALowLatencyLegWithoutPipelines) {
  TickTestLeg& leg = add_leg(5, true);
  clock.advance(1s);
  tick();
  ASSERT_EQ(host.telemetry.size(), 1u);
  EXPECT_EQ(host.telemetry[0],
            R"json({"attempt":null,"audio_anchor_corrections":0,"audio_anchor_error_ms":null,"audio_anchor_offset_ms":0,"audio_backlog_ms":null,"audio_event":null,"audio_jitter_buffer":null,"audio_jitter_ms":null,"audio_latency_ms":null,"av_offset_ms":null,"awaiting_keyframe":null,"bitrate_bps":0,"codec":null,"connected":true,"decoded":0,"decoder":null,"decoder_event":null,"elapsed_ms":1000,"failure":null,"fps":0,"frames":{"decoded":0,"received":0,"shown":0},"generation":0,"jitter_buffer":null,"jitter_latency_ms":20,"jitter_ms":null,"kind":"receive","last_decoded_age_ms":null,"latency":null,"loss_pct":null,"nacks":0,"packets":0,"playout_ms":20,"plis":0,"receive_mode":"low_latency","route":null,"rtt_ms":null,"stream":5,"video_latency_ms":null,"video_timestamp":null})json");
  EXPECT_EQ(leg.core.status.timeline.size(), 1u);
  EXPECT_EQ(leg.core.status.timeline[0],
            R"json({"attempt":null,"audio_event":null,"connected":true,"decoded":0,"decoder":null,"decoder_event":null,"elapsed_ms":1000,"failure":null,"generation":0,"jitter_buffer":null,"last_decoded_age_ms":null,"packets":0,"video_timestamp":null})json");
  // The history keeps the last 60.
  tick_until(clock.now() + 70s, false);
  EXPECT_EQ(leg.core.status.timeline.size(), 60u);
  // There are 71 samples by now, at 1 to 71 s. The last 60 start at 12 s.
  EXPECT_NE(leg.core.status.timeline.front().find(R"("elapsed_ms":12000)"), std::string::npos);
  // The receive samples as the telemetry log got them, the last 60; no video buffer without a pipeline.
  ASSERT_EQ(leg.core.status.history.size(), 60u);
  EXPECT_EQ(leg.core.status.history.back(), host.telemetry.back());
  // The host keeps all 71 records, so the front of the history is its record at index 11.
  EXPECT_EQ(leg.core.status.history.front(), host.telemetry[host.telemetry.size() - 60]);
  EXPECT_FALSE(leg.core.status.video_buffer);
}

}  // namespace
}  // namespace tavimo::decode

namespace tavimo::decode {
namespace {

// The sign of the error tells the direction: +30 is audio arriving 30 ms early, answered by an
// offset of -30 ms; -250 is audio arriving late.
TEST_F(ReceptionTick, ArrivalErrorsReanchorTheAudioJitterBufferAndLateAudioWarns) {
  TickTestLeg& leg = add_leg(7, false);
  ASSERT_NO_FATAL_FAILURE(start_audio(leg));
  core::log::Capture logs;
  // The same error has to last: two seconds of it give exactly one correction.
  for (int second = 0; second < 2; ++second) {
    leg.state.anchor.note_error(30);
    tick_until(clock.now() + 1s, false);
  }
  GstElement* jitter = gst_bin_get_by_name(GST_BIN(leg.decoder.audio->pipeline), "audio_jitter");
  gint64 offset = 0;
  g_object_get(jitter, "ts-offset", &offset, nullptr);
  gst_object_unref(jitter);
  EXPECT_EQ(offset, -30'000'000);
  auto reanchored = logs.find("áudio reancorado na chegada");
  ASSERT_EQ(reanchored.size(), 1u);
  EXPECT_EQ(*reanchored[0].field("offset_ms"), "-30");
  EXPECT_EQ(*reanchored[0].field("corrections"), "1");
  EXPECT_EQ(*reanchored[0].field("error_ms"), "30");
  EXPECT_NE(host.telemetry.back().find(R"("audio_anchor_corrections":1,"audio_anchor_error_ms":30,"audio_anchor_offset_ms":-30)"),
            std::string::npos)
      << host.telemetry.back();
  // Audio later than the 200 ms jitter latency for ten seconds in a row.
  for (int second = 0; second < 10; ++second) {
    // 250 ms late is more than the 200 ms the buffer can absorb. Noted again each second, since a
    // second within the limit would break the row of ten.
    leg.state.anchor.note_error(-250);
    tick_until(clock.now() + 1s, false);
  }
  auto late = logs.find("áudio chegando atrasado além do jitter buffer");
  // One warning when the tenth late second in a row is reached, not one per second.
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(*late[0].field("late_seconds"), "10");
  EXPECT_EQ(*late[0].field("jitter_ms"), "200");
}

}  // namespace
}  // namespace tavimo::decode

namespace tavimo::decode {
namespace {

TEST_F(ReceptionTick, RatesOverTheirWindowsNeverWrap) {
  require_h264();
  TickTestLeg& leg = add_leg(7, false);
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  // The byte fields are totals, as the counters hold them, and the rates come from the difference
  // with the row before; frames are added to the slot. The first row gives 125,000 bytes in one
  // second, 1,000,000 bits per second. In the last row the difference times 8 no longer fits 64
  // bits, and the rate stops at the maximum instead of wrapping to a small number.
  struct Window {
    std::uint64_t video_bytes;
    std::uint64_t audio_bytes;
    int frames;
    std::uint64_t video_bps;
    std::uint64_t audio_bps;
    float fps;
  } windows[] = {
      {125'000, 6'000, 30, 1'000'000, 48'000, 30.0f},
      {125'000, 6'000, 0, 0, 0, 0.0f},
      {100, 7'000, 0, 0, 8'000, 0.0f},  // a counter that went back gives 0
      {std::numeric_limits<std::uint64_t>::max(), 7'000, 0, std::numeric_limits<std::uint64_t>::max(), 0, 0.0f},
  };
  // The rows depend on each other and must run in this order: each leaves its totals as the start
  // of the next window.
  for (const auto& w : windows) {
    leg.state.counters.video_bytes = w.video_bytes;
    leg.state.counters.audio_bytes = w.audio_bytes;
    decode_frames(leg, w.frames, clock.now());
    tick_until(clock.now() + 1s, false);
    EXPECT_EQ(leg.core.status.video_bitrate_bps, w.video_bps) << w.video_bytes;
    EXPECT_EQ(leg.core.status.audio_bitrate_bps, w.audio_bps) << w.audio_bytes;
    EXPECT_FLOAT_EQ(leg.core.status.decoded_fps, w.fps) << w.frames;
  }
  // A new pipeline counts its frames from 0: no rate from the difference with the old count.
  ASSERT_NO_FATAL_FAILURE(start_video(leg, {"avdec_h264", false}));
  decode_frames(leg, 2, clock.now());
  tick_until(clock.now() + 1s, false);
  // The old slot had counted 30 frames and the new one has 2. The count went back, so the rate is
  // 0 for this window and not a huge unsigned difference.
  EXPECT_FLOAT_EQ(leg.core.status.decoded_fps, 0.0f);
}

}  // namespace
}  // namespace tavimo::decode
