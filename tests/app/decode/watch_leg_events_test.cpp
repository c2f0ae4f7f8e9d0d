// The drive of a watch leg: scripted peer events through the leg into lines, messages, the status entry
// and the pipelines' sources, on the manual clock.
#include "app/decode/watch_leg_events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/decode/audio_arrival.hpp"
#include "tests/app/decode/fakes/reception_fixture.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Message = protocol::ControlMessage;
using fakes::kIdr;
using fakes::kSlice;
using fakes::rtp;
using fakes::run_on;

// Packs a message as the peer would deliver it on the channel with this id. The encoding result is
// dereferenced unchecked, so pass messages that can be encoded.
rtc::events::ChannelData channel_data(std::uint16_t id, Message message) {
  return rtc::events::ChannelData{id, true, message.encode()->bytes};
}

class WatchLegEvents : public fakes::ReceptionFixture {
protected:
  // Every test starts with a leg on stream 7 already requested. The lines and messages of that
  // request are cleared, so later checks see what the drives produce.
  void SetUp() override {
    ASSERT_TRUE(watch(7));
    host.lines.clear();
    host.sent.clear();
  }
  // Looks the leg up on every call, so it follows a leg that was stopped and watched again. It
  // dereferences the result and must not be called while stream 7 has no leg; a reference taken
  // earlier does not survive a stop.
  WatchLeg& leg() { return *find_watch_leg(reception(), 7); }
  fakes::ScriptedPeer& p() { return peer(7); }
  void drive_ok() { ASSERT_TRUE(drive(7)); }
  // The leg under remote control, with the session's record.
  void control() {
    // Puts in an empty control record before driving. Without one, control messages leave the
    // status untouched, as ControlMessagesByKind checks.
    reception().leg(7)->control.emplace();
    drive_ok();
  }
  // The second RTP byte carries the marker in its top bit and the payload type in the other seven.
  // With the marker set, type 98 is stored as 0xE2, and the mask gives 0x62, which is 98 again.
  static std::uint8_t pt_of(const RtpBytes& packet) { return packet.at(1) & 0x7f; }

};

TEST_F(WatchLegEvents, ANewPayloadTypeWaitsForAKeyframeThenRebuildsTheDecoder) {
  // The new type has the same codec as the old one, so the rebuild below is caused by the payload
  // type alone.
  p().codecs[98] = rtc::Codec::H264;
  p().add(rtp(96, 1, 1000, {kIdr, 1, 2}));
  drive_ok();
  ASSERT_EQ(starter.attempts, Strings{"avdec_h264"});
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(host.lines, Strings{"assistindo Ana: H.264 com avdec_h264 (software)"});

  // A slice cannot start a decoder. It is not pushed into the old pipeline either, which goes on
  // with type 96 until a keyframe of the new type arrives.
  p().add(rtp(98, 2, 2000, {kSlice, 1}));
  drive_ok();
  EXPECT_EQ(starter.attempts.size(), 1u);
  EXPECT_EQ(pushed.size(), 1u);
  EXPECT_EQ(leg().media.video->payload_type, 96);

  p().add(rtp(98, 3, 3000, {kIdr, 3}));
  drive_ok();
  EXPECT_EQ(starter.attempts.size(), 2u);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pt_of(pushed.back()), 98);
  EXPECT_EQ(leg().media.video->payload_type, 98);
  EXPECT_EQ(host.lines.size(), 1u);  // the first start only
  // The slice that was held back counts as received, so this is 3 although two packets were
  // pushed.
  EXPECT_EQ(reception().leg(7)->status.packets, 3u);
}

TEST_F(WatchLegEvents, AGivenUpDecoderStillCountsPacketsFramesAndBytes) {
  // No decoder start is even attempted for this codec, and the leg gives up at once.
  p().codecs[96] = rtc::Codec::H266;
  p().add(rtp(96, 1, 1000, {kIdr, 1, 2}, false));
  p().add(rtp(96, 2, 1000, {kSlice, 1}, true));
  drive_ok();
  // The same payload type now names a codec that other tests decode, and a keyframe follows. The
  // leg must still start nothing, so giving up outlasts the cause.
  p().codecs[96] = rtc::Codec::H264;
  p().add(rtp(96, 3, 4000, {kIdr}, true));
  drive_ok();
  EXPECT_TRUE(starter.attempts.empty());
  EXPECT_TRUE(pushed.empty());
  EXPECT_TRUE(leg().decoder_given_up);
  EXPECT_TRUE(leg().media.watchdog.exhausted);
  const auto& status = reception().leg(7)->status;
  EXPECT_EQ(status.packets, 3u);
  // The first packet was built without the marker, so three packets make two frames.
  EXPECT_EQ(leg().tick.counters.marker_frames, 2u);
  // Payloads of 3, 2 and 1 bytes plus a 12-byte RTP header for each packet, 42 in all.
  EXPECT_EQ(leg().tick.counters.video_bytes, 3u + 2u + 1u + 3u * 12u);
  EXPECT_EQ(leg().tick.counters.newest_video_rtp, 4000u);
  EXPECT_EQ(status.state.debug_text(),
            "Error(\"Não foi possível decodificar este vídeo. Tente novamente ou selecione uma transmissão "
            "compatível.\")");
  EXPECT_EQ(status.failure_code, "decoder_start_failed");
}

TEST_F(WatchLegEvents, ARefusedVideoPushRestartsTheDecoder) {
  // The pipeline starts but refuses the packet. The leg drops it and reports Recovering, not the
  // final error of a decoder given up.
  push_ok = false;
  p().add(rtp(96, 1, 1000, {kIdr}));
  drive_ok();
  EXPECT_FALSE(leg().media.video);
  EXPECT_EQ(reception().leg(7)->status.failure_code, "decoder_flow_failed");
  EXPECT_EQ(reception().leg(7)->status.state.name(), "Recovering");
  push_ok = true;
  // The clock has not moved: for video the next keyframe is enough to start again, while audio
  // waits for a delay, as AudioStartFailuresAndRefusals shows.
  p().add(rtp(96, 2, 2000, {kIdr}));
  drive_ok();
  EXPECT_EQ(starter.attempts, (Strings{"avdec_h264", "avdec_h264"}));  // software: rebuilt
}

TEST_F(WatchLegEvents, VideoTooLateForTheJitterBufferIsLeftOutAndTheNextOnTimePacketGoesOn) {
  // 30 fps, one packet a frame, then a 0.6 s cut after frame 29 whose frames come in one burst at its
  // end: only those at most 260 ms (the playout latency: 200 ms of jitter latency and the sink's 60 ms)
  // late reach the pipeline.
  const core::Instant t0 = clock.now();
  auto frame = [&](std::uint16_t n) {
    // A step of 3000 is one frame at 30 fps on the 90 kHz RTP clock. The arrival times below
    // advance by the same third of 100 ms, so frames outside the cut are on time.
    p().add(rtp(96, n, 1000 + n * 3000u, {n == 0 ? kIdr : kSlice, 1}));
    drive_ok();
  };
  for (std::uint16_t n = 0; n < 30; ++n) {
    clock.advance_to(t0 + std::chrono::microseconds{n * 100'000 / 3});
    frame(n);
  }
  // Taken after the steady part, so requests made while starting up do not count against the
  // single one expected.
  const int asked_before = p().keyframe_requests;
  clock.advance_to(t0 + 1600ms);
  // All 18 frames arrive at 1600 ms. Frame 40 was due at 1333 ms and is 267 ms late, so it is left
  // out; frame 41 was due at 1367 ms and is 233 ms late, so it passes. Frames 30 to 40 are the 11
  // dropped ones.
  for (std::uint16_t n = 30; n < 48; ++n) frame(n);
  for (std::uint16_t n = 48; n < 60; ++n) {
    clock.advance_to(t0 + std::chrono::microseconds{n * 100'000 / 3});
    frame(n);
  }
  std::vector<int> sequences;
  for (const auto& packet : pushed) sequences.push_back(*rtp_sequence_number(packet));
  std::vector<int> expected;
  for (int n = 0; n < 60; ++n)
    if (n < 30 || n >= 41) expected.push_back(n);
  EXPECT_EQ(sequences, expected);
  EXPECT_EQ(leg().media.late.dropped(), 11u);
  EXPECT_EQ(p().keyframe_requests - asked_before, 1) << "asked for at the first frame left out";
}

// A missing element is final, so it gives one line and no retry. A failed start and a refused push
// are retried after a delay that grows, from 1 s to 2 s here.
TEST_F(WatchLegEvents, AudioStartFailuresAndRefusals) {
  struct Case {
    const char* name;
    std::optional<PipelineError> error;
    bool push_ok;
    int starts_after_two;
    Strings lines_after_two;
    Strings lines_after_retry;  // one more packet a second later
  } cases[] = {
      {"missing element", PipelineError{PipelineError::Kind::MissingElement, "opusdec"}, true, 1,
       {"áudio de Ana indisponível: elemento opusdec ausente no pipeline"}, {}},
      {"start failure", PipelineError{PipelineError::Kind::StartFailed, "x"}, true, 1,
       {"áudio de Ana parou: não foi possível iniciar o pipeline: x; nova tentativa em 1 s"},
       {"áudio de Ana parou: não foi possível iniciar o pipeline: x; nova tentativa em 2 s"}},
      {"refused push", std::nullopt, false, 1,
       {"áudio de Ana parou: pipeline parado (pacote recusado); nova tentativa em 1 s"},
       {"áudio de Ana parou: pipeline parado (pacote recusado); nova tentativa em 2 s"}},
      {"plays", std::nullopt, true, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new leg for each row, because the retry delay and the counters belong to the leg
    // and would carry over.
    run_on(io, reception().stop_watching(7, false));
    ASSERT_TRUE(watch(7));
    host.lines.clear();
    audio_starts = 0;
    audio_error = c.error;
    push_ok = c.push_ok;
    // Both packets in one drive: a failure gives one line.
    p().add(rtp(111, 1, 960, {1, 2, 3}));
    // Comes before the retry is due, so it starts nothing and adds no second line.
    p().add(rtp(111, 2, 1920, {4, 5, 6}));
    drive_ok();
    EXPECT_EQ(audio_starts, c.starts_after_two);
    EXPECT_EQ(host.lines, c.lines_after_two);
    // Two packets of 12 header bytes and 3 payload bytes. They are counted, and kept for the clip,
    // even when nothing can be played.
    EXPECT_EQ(leg().tick.counters.audio_bytes, 2u * 15u);
    EXPECT_EQ(leg().core.clip.audio.size(), 2u);
    // Stays true for the refused push: the pipeline did start and failed later.
    EXPECT_EQ(leg().core.status.audio_started, !c.error.has_value());
    host.lines.clear();
    // Exactly the announced delay, so the next packet is the first that may try again.
    clock.advance(1s);
    p().add(rtp(111, 3, 2880, {7}));
    drive_ok();
    EXPECT_EQ(host.lines, c.lines_after_retry);
  }
}

TEST_F(WatchLegEvents, PongsGiveTheRoundTripAndClockOffset) {
  control();
  const std::uint64_t sent_us = 1'700'000'000'000'000;
  // Records a ping with number 5, sent now. The clock moves on before its answer, and that gap is
  // the round trip.
  leg().tick.control.pings.push_back({clock.now(), 5, sent_us});
  const int publications = host.publications;
  // An unknown number changes nothing.
  p().add(channel_data(0, Message{Message::Pong{6, sent_us, sent_us + 1000}}));
  drive_ok();
  auto& control = reception().leg(7)->status.control_status;
  EXPECT_EQ(control.pongs_received, 0u);
  EXPECT_FALSE(control.clock_offset_us);
  EXPECT_EQ(host.publications, publications);
  EXPECT_EQ(leg().tick.control.pings.size(), 1u);

  clock.advance(20ms);
  // The ping is taken to have reached the host after half of the 20 ms round trip. The host clock
  // read 50000 µs past the send time where 10000 µs had gone by, so the offset is 40000 µs.
  p().add(channel_data(0, Message{Message::Pong{5, sent_us, sent_us + 50'000}}));
  drive_ok();
  EXPECT_EQ(control.pongs_received, 1u);
  EXPECT_FLOAT_EQ(*control.ping_rtt_ms, 20.0f);
  EXPECT_EQ(control.clock_offset_us, 40'000);
  // The answered ping is removed, so a repeated answer would count as unknown.
  EXPECT_TRUE(leg().tick.control.pings.empty());
  EXPECT_EQ(host.publications, publications + 1);
}

TEST_F(WatchLegEvents, InjectedInputsCountThenMeasureOnceTheClockOffsetIsKnown) {
  control();
  auto& sent = reception().leg(7)->control->sent_inputs;
  // The clock offset is not known yet. The input numbered 1 will therefore be counted and removed,
  // with no latency and no telemetry.
  sent.push_back({clock.now(), 1, 1'000'000});
  sent.push_back({clock.now(), 2, 2'000'000});
  p().add(channel_data(1, Message{Message::Injected{1, 5'000'000}}));
  p().add(channel_data(1, Message{Message::Injected{9, 5'000'000}}));  // unknown: ignored
  drive_ok();
  auto& control = reception().leg(7)->status.control_status;
  EXPECT_EQ(control.inputs_injected, 1u);
  EXPECT_TRUE(host.telemetry.empty());

  control.clock_offset_us = 3'000'000;  // the host runs 3 s ahead
  // 5012500 µs on the host clock less the offset of 3000000 is 2012500 here. The input left at
  // 2000000, so it took 12500 µs, the 12.5 ms in the record and in the latency list.
  p().add(channel_data(1, Message{Message::Injected{2, 5'012'500}}));
  drive_ok();
  EXPECT_EQ(control.inputs_injected, 2u);
  ASSERT_EQ(host.telemetry.size(), 1u);
  EXPECT_EQ(host.telemetry[0],
            "{\"kind\":\"input_injected\",\"ms\":{\"guest_to_inject\":12.5},\"seq\":2,\"stream\":7,"
            "\"t_inject_host_us\":5012500,\"t_inject_us\":2012500,\"t_sent_us\":2000000}");
  EXPECT_EQ(leg().tick.control.input_latency_ms, std::vector<float>{12.5f});
  EXPECT_TRUE(sent.empty());
}

// The times come from the other side and may hold any 64-bit value. The arithmetic has to stop at
// the limits of the signed type, as overflow there is undefined.
TEST_F(WatchLegEvents, RemoteHostTimesSaturate) {
  struct Case {
    std::uint64_t host_us;
    std::uint64_t sent_us;
    core::Duration rtt;
    std::int64_t offset;
  } cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), 0, 0ms, std::numeric_limits<std::int64_t>::max()},
      {0, std::numeric_limits<std::uint64_t>::max(), 10ms, std::numeric_limits<std::int64_t>::min()},
      {1'000'000, 500'000, 2ms, 499'000},
  };
  // The last row is the plain case: 1000000 less 500000 and less half of the 2 ms round trip gives
  // 499000. The other two lie beyond the signed range on either side.
  for (const auto& c : cases) EXPECT_EQ(control_clock_offset_us(c.host_us, c.sent_us, c.rtt), c.offset);
  // Subtracting the smallest signed value from 0 would give 2^63, one more than the largest, so
  // the result stays at the largest.
  EXPECT_EQ(local_injection_us(0, std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::max());

  control();
  leg().tick.control.pings.push_back({clock.now(), 1, 0});
  // Repeats the limits through a real drive: this answer leaves the offset at its maximum, and the
  // input below is then measured with it. One telemetry record must still come out.
  p().add(channel_data(0, Message{Message::Pong{1, 0, std::numeric_limits<std::uint64_t>::max()}}));
  drive_ok();
  EXPECT_EQ(reception().leg(7)->status.control_status.clock_offset_us, std::numeric_limits<std::int64_t>::max());
  reception().leg(7)->control->sent_inputs.push_back({clock.now(), 3, std::numeric_limits<std::uint64_t>::max()});
  p().add(channel_data(0, Message{Message::Injected{3, 0}}));
  drive_ok();
  ASSERT_EQ(host.telemetry.size(), 1u);
}

TEST_F(WatchLegEvents, ControlMessagesByKind) {
  // Before any control record: status untouched.
  p().add(channel_data(0, Message{Message::InputBlocked{true}}));
  drive_ok();
  EXPECT_FALSE(reception().leg(7)->status.control_status.input_blocked);

  // From here the record exists, and the same kind of message that was ignored above takes effect.
  control();
  p().add(channel_data(0, Message{Message::GamepadUnavailable{protocol::GamepadUnavailableReason::NoDriver}}));
  // The second fault adds no line, and the status ends up with the later reason, NoSlot.
  p().add(channel_data(0, Message{Message::GamepadUnavailable{protocol::GamepadUnavailableReason::NoSlot}}));
  p().add(channel_data(0, Message{Message::InputBlocked{true}}));
  p().add(channel_data(0, Message{Message::InputRefused{protocol::InputRefusal::HostShortcut}}));
  p().add(channel_data(0, Message{Message::Rumble{1, 200, 30}}));
  p().add(channel_data(0, Message{Message::CursorPos{10, 20, true, false}}));
  p().add(channel_data(0, Message{Message::CursorShape{4, 1, 1, 16, 16, {0x89, 'P'}}}));
  // Says the opposite of the message accepted above and comes after it, so the check for
  // input_blocked would fail if this channel were read.
  p().add(channel_data(9, Message{Message::InputBlocked{false}}));  // not a control channel: dropped
  p().add(rtc::events::ChannelData{0, true, {0xEE}});                // does not decode: dropped
  p().add(channel_data(0, Message{Message::KeyDown{1, 30, false}}));  // the host's kind: ignored
  drive_ok();
  const auto& control = reception().leg(7)->status.control_status;
  EXPECT_EQ(host.lines,
            Strings{"Ana não aplica o seu controle de jogo: o host não tem o driver de controle (ViGEmBus); ele "
                    "pode instalar pelo painel do host"});
  EXPECT_EQ(control.controller_fault, "NoSlot");
  EXPECT_TRUE(control.input_blocked);
  EXPECT_EQ(control.input_refusals, 1u);
  EXPECT_EQ(control.last_refusal, "HostShortcut");
  EXPECT_EQ(vibration->calls, (std::vector<std::array<std::uint8_t, 3>>{{1, 200, 30}}));
  // The position said inside the area but hidden. The two facts are kept apart: visible follows
  // the first flag and showing the second.
  EXPECT_TRUE(control.cursor_visible);
  EXPECT_FALSE(control.cursor_showing);
  EXPECT_EQ(control.cursor_shape_id, 4u);
  // Stops the test here if the shape is missing, since the lines below dereference it.
  ASSERT_TRUE(leg().cursor && leg().cursor->shape);
  EXPECT_EQ(leg().cursor->x, 10u);
  EXPECT_EQ(leg().cursor->shape->png.size(), 2u);
}

TEST_F(WatchLegEvents, TheHostCursorReachesTheStatusEntry) {
  drive_ok();
  EXPECT_FALSE(reception().leg(7)->status.host_cursor.position);
  // A shape alone: no position yet.
  p().add(channel_data(0, Message{Message::CursorShape{2, 3, 4, 16, 16, {0x89}}}));
  drive_ok();
  // The reference stays good through the drives below because the leg is not replaced, so each
  // check reads the current entry.
  const auto& cursor = reception().leg(7)->status.host_cursor;
  EXPECT_FALSE(cursor.position);
  ASSERT_TRUE(cursor.shape);
  EXPECT_EQ(cursor.shape->serial, 2u);
  // Shown but outside the captured area.
  p().add(channel_data(0, Message{Message::CursorPos{65535, 12, false, true}}));
  // The third field of the position says whether the cursor is inside the captured area and the
  // fourth whether the host shows it. Off the monitor means shown and not inside, so the hidden
  // cursor at the end is not off it.
  drive_ok();
  EXPECT_EQ(cursor.position, (std::pair<std::uint16_t, std::uint16_t>{65535, 12}));
  EXPECT_TRUE(cursor.shown);
  EXPECT_TRUE(cursor.off_monitor);
  // Inside again.
  p().add(channel_data(0, Message{Message::CursorPos{100, 200, true, true}}));
  drive_ok();
  EXPECT_TRUE(cursor.shown);
  EXPECT_FALSE(cursor.off_monitor);
  // Hidden by the host: neither shown nor off the monitor.
  p().add(channel_data(0, Message{Message::CursorPos{100, 200, false, false}}));
  drive_ok();
  EXPECT_FALSE(cursor.shown);
  EXPECT_FALSE(cursor.off_monitor);
}

TEST_F(WatchLegEvents, TheDecoderFieldsReachTheStatusEntry) {
  // Sets the decoder's own fields directly. A drive without events must copy them to the status
  // entry.
  leg().media.status.sixteen_bit = true;
  leg().media.status.software_reason = "sem decodificador de hardware";
  drive_ok();
  EXPECT_TRUE(reception().leg(7)->status.decodes_16bit);
  EXPECT_EQ(reception().leg(7)->status.software_notice, "sem decodificador de hardware");
  // Going back matters as much: the copy has to clear the flag and the notice too, or a replaced
  // decoder would leave its notice behind.
  leg().media.status.sixteen_bit = false;
  leg().media.status.software_reason.reset();
  drive_ok();
  EXPECT_FALSE(reception().leg(7)->status.decodes_16bit);
  EXPECT_FALSE(reception().leg(7)->status.software_notice);
}

TEST_F(WatchLegEvents, StatisticsByMediaLine) {
  rtc::MediaIngressStats video;
  video.mid = "0";
  video.loss = 0.05f;
  video.lost = 20;
  video.expected = 1000;
  video.jitter = 900;
  video.nacks = 3;
  video.plis = 2;
  video.rtt = 30ms;
  rtc::MediaIngressStats audio;
  audio.mid = "1";
  audio.jitter = 480;
  rtc::events::PeerStats peer_stats;
  peer_stats.rtt = 25ms;
  p().add(video);
  p().add(audio);
  drive_ok();
  const auto& s = reception().leg(7)->status;
  // The loss arrives as a fraction, so 0.05 is shown as 5 percent.
  EXPECT_FLOAT_EQ(*s.video_loss_pct, 5.0f);
  EXPECT_EQ(s.video_lost_packets, 20);
  EXPECT_EQ(s.video_expected_packets, 1000u);
  // Jitter arrives in RTP ticks. 900 ticks at 90 kHz are 10 ms, and the audio's 480 ticks at 48
  // kHz also are 10 ms, so using the wrong rate for either would show.
  EXPECT_FLOAT_EQ(*s.video_jitter_ms, 10.0f);
  EXPECT_EQ(s.nacks, 3u);
  EXPECT_EQ(s.plis, 2u);
  EXPECT_FLOAT_EQ(*s.audio_loss_pct, 0.0f);
  EXPECT_FLOAT_EQ(*s.audio_jitter_ms, 10.0f);
  EXPECT_FLOAT_EQ(*s.rtt_ms, 30.0f);
  // The peer's own round trip replaces the 30 ms taken from the video line.
  p().add(peer_stats);
  drive_ok();
  EXPECT_FLOAT_EQ(*s.rtt_ms, 25.0f);
  EXPECT_EQ(leg().media.round_trip, 25ms) << "kept for the reorder buffer's hold";
  // The new round trip is stored but does not change the hold here, because this leg plays through
  // the jitter buffer and keeps the fixed value.
  EXPECT_EQ(leg().media.reorder.hold(), ReorderBuffer::kJitterBufferHold);
}

TEST_F(WatchLegEvents, ADirectRouteLostAfterVideoAsksForTheMediaServerOnce) {
  // Marks the leg as trying a direct route. The epoch of this record is the one the failure
  // message has to repeat.
  reception().leg(7)->pending_direct.emplace();
  reception().leg(7)->pending_direct->epoch = 4;
  p().add(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  drive_ok();
  EXPECT_TRUE(host.sent.empty());  // before the first frame: nothing from here

  // The keyframe gives the leg its first frame, after which a lost route counts. Two disconnects
  // follow in the same drive, and one message must come of them.
  p().add(rtp(96, 1, 1000, {kIdr}));
  p().add(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  p().add(rtc::events::IceConnectionStateChange{rtc::IceState::Disconnected});
  drive_ok();
  EXPECT_EQ(host.sent_tags(), Strings{"p2p_failed"});
  const auto& failed = std::get<protocol::ClientMessage::P2pFailed>(host.sent.at(0).kind);
  EXPECT_EQ(failed.epoch, 4u);
  EXPECT_EQ(host.lines.at(0), "conexão direta com Ana perdida (época 4): indo para o SFU");
}

// The first decoder start is what confirms a route to the server. The message names a path just
// for a direct route; through the media server it carries the epoch alone.
TEST_F(WatchLegEvents, RouteConnectedAfterTheFirstDecoderStart) {
  struct Case {
    const char* name;
    bool direct;
    bool relayed;
    std::optional<protocol::ConnectedPath> path;
    Strings lines;
  } cases[] = {
      {"media server", false, false, std::nullopt, {"assistindo Ana: H.264 com avdec_h264 (software)"}},
      {"direct", true, false, protocol::ConnectedPath::Direct,
       {"assistindo Ana: H.264 com avdec_h264 (software)", "conexão direta ativa com Ana (época 3)"}},
      {"relayed", true, true, protocol::ConnectedPath::Relay,
       {"assistindo Ana: H.264 com avdec_h264 (software)", "conexão direta ativa com Ana (época 3, por relay)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The confirmation is given on a leg's first start, so each row needs a new leg.
    run_on(io, reception().stop_watching(7, false));
    ASSERT_TRUE(watch(7));
    host.lines.clear();
    host.sent.clear();
    auto* core = reception().leg(7);
    core->epoch = 3;
    // This record is what makes the route direct. The relayed flag then picks between the Direct
    // and Relay paths.
    if (c.direct) core->pending_direct.emplace();
    p().relayed = c.relayed;
    p().add(rtp(96, 1, 1000, {kIdr}));
    drive_ok();
    ASSERT_EQ(host.sent_tags(), Strings{"route_connected"});
    const auto& connected = std::get<protocol::ClientMessage::RouteConnected>(host.sent.at(0).kind);
    EXPECT_EQ(connected.epoch, 3u);
    EXPECT_EQ(connected.path, c.path);
    EXPECT_EQ(host.lines, c.lines);
  }
}

// An error while confirming the route is returned to the caller of the drive unchanged, not turned
// into a line.
TEST_F(WatchLegEvents, AFailedRouteSendEndsTheDrive) {
  reception().leg(7)->epoch = 3;
  host.failing_sends.emplace("route_connected",
                             session::SessionError::with_text(session::SessionError::Kind::Timeout, "enviar"));
  p().add(rtp(96, 1, 1000, {kIdr}));
  auto r = drive(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, session::SessionError::Kind::Timeout);
}

// The end of the peer is not an error of the drive: the result holds a value, the leg is removed,
// and the server is told with an unwatch.
TEST_F(WatchLegEvents, AClosedOrFailedPeerStopsTheLeg) {
  struct Case {
    const char* name;
    fakes::ScriptedPeer::Step step;
    const char* line;
  } cases[] = {
      {"closed", {std::nullopt, true, std::nullopt}, "conexão de mídia com Ana encerrada"},
      {"error", {std::nullopt, false, client::PeerError::rtc("dtls")}, "erro ao assistir Ana: rtc: dtls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row uses the leg from SetUp. That row removes it, so the next has to watch again.
    if (!reception().leg(7)) {
      ASSERT_TRUE(watch(7));
    }
    host.lines.clear();
    host.sent.clear();
    // Queued ahead of the ending step, so its line shows that waiting events are handled before
    // the leg is stopped.
    p().add(rtc::events::Connected{});
    p().script.push_back(c.step);
    auto r = drive(7);
    ASSERT_TRUE(r);
    // The drive that removed the leg still returns a deadline, one second from now.
    EXPECT_EQ(*r, clock.now() + 1s);
    EXPECT_EQ(reception().leg(7), nullptr);
    EXPECT_EQ(host.lines, (Strings{"mídia de Ana conectada", c.line, "parou de assistir Ana"}));
    EXPECT_EQ(host.sent_tags(), Strings{"unwatch"});
  }
  // A stream without a leg: no deadline.
  auto none = drive(7);
  ASSERT_TRUE(none);
  // The outer result is a success, and the inner optional is empty because there is nothing to
  // wake up for.
  EXPECT_FALSE(*none);
}

TEST_F(WatchLegEvents, SenderClocksOfRateZeroAreNotKept) {
  // The rate turns RTP ticks into time by division, so a mapping with rate 0 would be unusable.
  // The video packet with 90000 is the counterpart that must be kept.
  auto with_clock = [](rtc::MediaRtpPacket packet, std::uint32_t rate) {
    packet.sender_clock = rtc::SenderClock{core::WallTime{std::chrono::seconds{5}}, 100, rate};
    return packet;
  };
  p().add(with_clock(rtp(96, 1, 1000, {kIdr}), 90000));
  p().add(with_clock(rtp(111, 1, 960, {1}), 0));
  drive_ok();
  ASSERT_TRUE(leg().tick.video_mapping);
  EXPECT_EQ(leg().tick.video_mapping->clock_rate, 90000u);
  EXPECT_FALSE(leg().tick.audio_mapping);
}

// The error is the media time since the sample less the real time since it, so a positive value is
// an early packet. On the 48 kHz clock, 480 ticks are 10 ms; arriving 30 ms after the sample makes
// that 10 - 30 = -20.
TEST(WatchLegAudioArrival, ArrivalErrorAgainstTheAudioSample) {
  const std::uint64_t t0 = 5'000'000'000;
  struct Case {
    const char* name;
    // The sample pairs a time in nanoseconds with its RTP timestamp. Without one there is nothing
    // to compare with, and the result is empty.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> sample;
    std::uint32_t rtp;
    std::uint64_t arrival;
    std::optional<std::int64_t> error_ms;
  } cases[] = {
      {"early", std::pair{t0, 1000u}, 1000 + 480, t0, 10},
      {"late", std::pair{t0, 1000u}, 1000 + 480, t0 + 30'000'000, -20},
      {"behind the sample", std::pair{t0, 1000u}, 1000 - 960, t0, -20},
      {"across the 32-bit wrap", std::pair{t0, 0xFFFF'FF00u}, 0x0000'0100u, t0, 10},
      {"no sample yet", std::nullopt, 1000, t0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tick difference has to be taken modulo 2^32 and read as signed. From 0xFFFFFF00 to 0x100
    // is 512 ticks, 10.67 ms, reported as 10; 960 ticks back is -20 ms and not a huge step
    // forward.
    EXPECT_EQ(audio_clock_offset_ms(c.sample, c.rtp, c.arrival), c.error_ms);
  }
}

TEST(WatchLegAudioArrival, NtpCaptureTimes) {
  // Zero stands for no time given, not for the year 1900.
  EXPECT_FALSE(ntp_wall_time(0));
  // NTP counts seconds from 1900 in the upper 32 bits, and 1970 lies 2208988800 seconds later. The
  // lower 32 bits are a fraction of a second, so adding 2^31 below is half a second, 500 ms.
  const std::uint64_t unix_epoch = std::uint64_t{2'208'988'800} << 32;
  EXPECT_EQ(ntp_wall_time(unix_epoch), core::WallTime{});
  EXPECT_EQ(ntp_wall_time(unix_epoch + (std::uint64_t{1} << 31)), core::WallTime{std::chrono::milliseconds{500}});
}

}  // namespace
}  // namespace tavimo::decode
