/*
 * Sends hand-made video and audio packets through write_outgoing_packet against scripted peers,
 * then checks what the peers got, which counters moved and what was reported. The usual path is to
 * build a Writer, adjust its tx and the peers' scripts, call write and read the recorded packets.
 * Sequence numbers and counters carry over between writes, so their order within a test is part of
 * what it expects. Time moves only when a test advances the manual clock. The last tests call
 * ntp_time, RtpClockMapper and rtp_clock_ticks directly.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "app/decode/common/latency_trace.hpp"
#include "app/session/packet_writer.hpp"
#include "app/session/rtp_clock.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;

struct Written {
  bool video = true;
  client::MediaPacket packet;
  std::optional<std::uint64_t> abs;
};

// A peer whose connection and refusals the test scripts.
struct ScriptedPeer final : MediaWriteTarget {
  bool up = true;
  std::deque<bool> takes;  // per write, front first; empty: every write is taken
  std::vector<Written> written;

  bool connected() override { return up; }
  // A refused write uses up its entry in takes but is not recorded, so indexes into written count
  // accepted packets only. With takes {false}, the second write becomes written[0].
  bool write(bool video, const client::MediaPacket& packet, std::optional<std::uint64_t> abs) override {
    bool take = true;
    if (!takes.empty()) {
      take = takes.front();
      takes.pop_front();
    }
    if (take) written.push_back({video, packet, abs});
    return take;
  }
};

// Holds everything one write needs. The callbacks in env capture this, so a Writer has to stay
// where it was constructed: a copy would keep counting into the original.
struct Writer {
  core::ManualClock clock;
  TransmissionCore tx;
  ScriptedPeer peer;
  int refreshes = 0;
  std::pair<std::uint64_t, std::uint64_t> last_refresh{};
  std::vector<std::string> telemetry;
  PacketWriterEnv env{clock, 30s,
                      [this](std::uint64_t sent, std::uint64_t dropped) {
                        ++refreshes;
                        last_refresh = {sent, dropped};
                      },
                      [this](std::string r) { telemetry.push_back(std::move(r)); }};

  Writer() {
    tx.route = RouteKind::MediaServer;
    tx.video_negotiated = tx.audio_negotiated = true;
    tx.video_pt = 102;
    tx.audio_pt = 111;
    tx.rids = {"720", "360"};
  }
  // Index i here belongs to tx.direct[i]. add_viewer grows both together and write passes the
  // peers in this order, so neither may be changed alone.
  std::deque<ScriptedPeer> viewers;  // the peers of tx.direct, in order

  // Ladder, light and audio get distinct payload types, so a recorded packet shows which stream it
  // came from.
  DirectConnection& add_viewer(std::uint64_t epoch, std::uint8_t layer) {
    viewers.emplace_back();
    auto& c = tx.direct.emplace_back();
    c.epoch = epoch;
    c.layer = ViewerLayer{layer};
    c.ladder_pt = 96;
    c.light_pt = 98;
    c.audio_pt = 111;
    return c;
  }
  PacketWriteReport write(OutgoingPacket p) {
    std::vector<MediaWriteTarget*> direct;
    for (auto& v : viewers) direct.push_back(&v);
    return write_outgoing_packet(tx, &peer, direct, env, std::move(p));
  }
};

std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::size_t n, std::uint8_t fill = 0x11) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

// The byte counters add 12 per packet, the size of the fixed RTP header: these 100 bytes count as
// 112, and the 40 bytes of audio() as 52.
OutgoingPacket video(std::uint8_t layer, std::uint32_t rtp_time = 0, bool marker = false) {
  OutgoingPacket p;
  p.kind = OutgoingPacket::Kind::Video;
  p.layer = layer;
  p.payload = bytes(100);
  p.rtp_time = rtp_time;
  p.marker = marker;
  return p;
}

OutgoingPacket audio(std::uint32_t rtp_time = 0) {
  OutgoingPacket p;
  p.kind = OutgoingPacket::Kind::Audio;
  p.payload = bytes(40);
  p.rtp_time = rtp_time;
  return p;
}

// A sequence number is the packet count minus its base. Audio starts at 7 - 5 = 2, while layer 0
// starts at 65530 - 65536, which wraps around in 64 unsigned bits and leaves 65530 in the low 16.
TEST(PacketWriter, RidsSequencesAndCountersFollowTheLadder) {
  Writer w;
  w.tx.seq_bases = {65536, 0, 0, 0};
  w.tx.video_packets = {65530, 0, 0, 0};
  w.tx.audio_packets = 7;
  w.tx.audio_seq_base = 5;
  w.write(video(0, 0, false));
  w.write(video(1));
  w.write(video(2));  // beyond the rid list: no rid
  w.write(video(0, 0, true));
  w.write(audio());
  w.write(video(1, 0, true));  // a marker on another layer is no frame

  ASSERT_EQ(w.peer.written.size(), 6u);
  struct Want {
    bool video;
    std::uint64_t seq;
    std::optional<std::string> rid;
    std::uint8_t pt;
  };
  const Want want[] = {{true, 65530 - 65536ull, "720", 102}, {true, 0, "360", 102}, {true, 0, std::nullopt, 102},
                       {true, 65531 - 65536ull, "720", 102}, {false, 2, std::nullopt, 111}, {true, 1, "360", 102}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = w.peer.written[i];
    EXPECT_EQ(got.video, want[i].video) << i;
    EXPECT_EQ(got.packet.seq_no, want[i].seq) << i;
    EXPECT_EQ(got.packet.rid, want[i].rid) << i;
    EXPECT_EQ(got.packet.payload_type, want[i].pt) << i;
  }
  EXPECT_EQ(w.tx.video_packets, (std::array<std::uint64_t, 4>{65532, 2, 1, 0}));
  EXPECT_EQ(w.tx.frames, 1u);
  EXPECT_EQ(w.tx.audio_packets, 8u);
  EXPECT_EQ(w.tx.audio_bytes, 52u);
  EXPECT_EQ(w.tx.video_bytes, 5 * 112u);
  EXPECT_EQ(w.tx.dropped->load(), 0u);
}

TEST(PacketWriter, RefusedWritesNeitherAdvanceNorCountAsDropped) {
  Writer w;
  w.peer.takes = {true, false, true, false, true};
  w.write(video(0, 0, true));
  w.write(video(0, 0, true));  // refused
  w.write(video(0, 0, true));
  w.write(audio());  // refused
  w.write(audio());
  ASSERT_EQ(w.peer.written.size(), 3u);
  EXPECT_EQ(w.peer.written[0].packet.seq_no, 0u);
  // The refused packet used up no number, so the receiver sees no gap: 1 follows 0 although three
  // video writes were made.
  EXPECT_EQ(w.peer.written[1].packet.seq_no, 1u);
  EXPECT_EQ(w.peer.written[2].packet.seq_no, 0u);  // audio
  EXPECT_EQ(w.tx.video_packets[0], 2u);
  EXPECT_EQ(w.tx.frames, 2u);
  EXPECT_EQ(w.tx.audio_packets, 1u);
  EXPECT_EQ(w.tx.dropped->load(), 0u);
}

// Ladder video that the route cannot deliver counts as dropped. Light video without a viewer,
// video of another generation and undeliverable audio disappear without touching the counter.
TEST(PacketWriter, WhatIsNotWrittenAndWhetherItCountsAsDropped) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> setup;
    OutgoingPacket packet;
    std::uint64_t dropped;
  };
  auto stale = video(0);
  stale.generation = 3;
  const Case cases[] = {
      {"peer not connected", [](Writer& w) { w.peer.up = false; }, video(0), 1},
      {"video not negotiated", [](Writer& w) { w.tx.video_negotiated = false; }, video(1), 1},
      {"no media-server peer yet", [](Writer& w) { w.tx.video_pt.reset(); }, video(0), 1},
      {"light layer without direct viewers", [](Writer&) {}, video(kLightLayer), 0},
      {"video of a replaced pipeline", [](Writer&) {}, stale, 0},
      {"audio while not connected", [](Writer& w) { w.peer.up = false; }, audio(), 0},
      {"audio not negotiated", [](Writer& w) { w.tx.audio_negotiated = false; }, audio(), 0},
  };
  for (const auto& c : cases) {
    Writer w;
    c.setup(w);
    w.write(c.packet);
    EXPECT_TRUE(w.peer.written.empty()) << c.name;
    EXPECT_EQ(w.tx.dropped->load(), c.dropped) << c.name;
    EXPECT_EQ(w.tx.video_packets[0] + w.tx.video_packets[1] + w.tx.audio_packets, 0u) << c.name;
  }
}

// Dropped packets count towards the refresh every 50 handled packets: 1000 / 50 = 20. The last
// refresh falls on packet 1000 itself, so it reports the full total.
TEST(PacketWriter, ThousandDroppedPacketsRefreshTheStatusTwentyTimes) {
  Writer w;
  w.peer.up = false;
  for (int i = 0; i < 1000; ++i) w.write(video(0));
  EXPECT_EQ(w.refreshes, 20);
  EXPECT_EQ(w.last_refresh, (std::pair<std::uint64_t, std::uint64_t>{0, 1000}));
}

TEST(PacketWriter, FirstMediaIsReportedOnceAndRefreshesAtOnce) {
  Writer w;
  w.peer.takes = {false};
  EXPECT_FALSE(w.write(video(0)).first_media);  // refused: nothing went out yet
  EXPECT_EQ(w.refreshes, 0);
  EXPECT_TRUE(w.write(video(1)).first_media);
  EXPECT_EQ(w.refreshes, 1);
  EXPECT_EQ(w.last_refresh.first, 1u);
  // These bring the total to 62 writes, past 50 but short of 100, so exactly one periodic refresh
  // joins the immediate one.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(w.write(video(0)).first_media);
  EXPECT_EQ(w.refreshes, 2);  // the 50th handled packet
}

TEST(PacketWriter, ClipBufferSharesPayloadsAndFollowsTheGeneration) {
  Writer w;
  auto first = video(0, 1000, true);
  // Kept for comparing pointers later: the clip buffer and the peer must hold this same buffer,
  // not a copy of its bytes.
  auto shared = first.payload;
  w.write(first);
  w.write(video(1));  // other layers are not kept
  w.write(audio(10));
  w.write(audio(20));
  ASSERT_EQ(w.tx.clip.video.size(), 1u);
  EXPECT_EQ(w.tx.clip.video[0].payload.get(), shared.get());
  EXPECT_EQ(w.peer.written[0].packet.payload.get(), shared.get());
  ASSERT_EQ(w.tx.clip.audio.size(), 2u);
  EXPECT_EQ(w.tx.clip.audio[0].sequence, 0u);
  EXPECT_EQ(w.tx.clip.audio[1].sequence, 1u);

  // The audio counter of the clip wraps at 16 bits.
  w.tx.audio_seq = 65535;
  w.write(audio(30));
  w.write(audio(40));
  EXPECT_EQ(w.tx.clip.audio[2].sequence, 65535u);
  EXPECT_EQ(w.tx.clip.audio[3].sequence, 0u);

  // A new pipeline: its first layer 0 packet empties the buffer.
  w.tx.pipeline_generation = 1;
  auto next = video(0, 5);
  next.generation = 1;
  // Clears the kept audio as well and leaves only this packet, so packets of the two pipelines do
  // not end up in one clip.
  w.write(next);
  EXPECT_EQ(w.tx.clip.video.size(), 1u);
  EXPECT_TRUE(w.tx.clip.audio.empty());
  EXPECT_EQ(w.tx.clip_generation, 1u);
}

TEST(PacketWriter, LayerZeroFramesCarryTheirCaptureTimeAndStampTheTrace) {
  Writer w;
  // This switch is global, so it is turned off again before the first ASSERT, which could
  // otherwise leave the test early with tracing still on.
  decode::set_latency_trace(true);
  w.tx.latency_trace = std::make_shared<decode::HostLatencyTrace>();
  const auto captured = w.clock.now();
  w.tx.latency_trace->stamp_encoded(9000, 1ms, 300, true, captured, w.clock.wall_now());
  w.clock.advance(5ms);
  for (bool marker : {false, true}) {
    auto p = video(0, 0, marker);
    p.frame_time = 9000;
    p.capture_time = captured;
    w.write(p);
    w.clock.advance(1ms);
  }
  auto other = video(1);
  other.frame_time = 9000;
  w.write(other);
  decode::set_latency_trace(false);

  ASSERT_EQ(w.peer.written.size(), 3u);
  // The clock moved 5 ms before the loop and 1 ms after each of its two packets, so 7 ms back is
  // the moment of capture.
  const auto want = ntp_time(w.clock.wall_now() - 7ms);
  EXPECT_EQ(w.peer.written[0].abs, want);
  EXPECT_EQ(w.peer.written[1].abs, want);  // the frame's, not re-read at its second packet
  EXPECT_FALSE(w.peer.written[2].abs);
  // All three packets name frame 9000, yet one record is emitted for it.
  ASSERT_EQ(w.telemetry.size(), 1u);
  EXPECT_NE(w.telemetry[0].find("\"frame_tx\""), std::string::npos);
}

// The leading payload bytes make this a keyframe start; the uniform filler of video() is not taken
// for one.
OutgoingPacket keyframe(std::uint8_t layer) {
  auto p = video(layer);
  p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x65, 0x88, 0x80});
  return p;
}

std::vector<std::uint8_t> layers_written(const ScriptedPeer& peer) {
  std::vector<std::uint8_t> out;
  for (const auto& w : peer.written) out.push_back(w.packet.payload_type);
  return out;
}

TEST(PacketWriter, DirectViewersSwitchLayersOnlyAtAKeyframeOfTheWantedLayer) {
  struct Case {
    const char* name;
    std::uint8_t current, wanted;
    std::vector<OutgoingPacket> packets;
    std::size_t written;    // packets the viewer got
    std::uint8_t ends_on;   // its layer afterwards
  };
  // In the second case the viewer gets the first light packet, misses the plain layer 2 packet,
  // then gets the keyframe and switches. The light packet after it no longer matches, which makes
  // two.
  const Case cases[] = {
      // Layer 1 keeps flowing until a layer 0 packet that starts a keyframe, which is the first of layer 0.
      {"ladder 1 to 0", 1, 0, {video(1), video(0), video(1), keyframe(0), video(1), video(0)}, 4, 0},
      {"light to ladder 2", kLightLayer, 2, {video(kLightLayer), video(2), keyframe(2), video(kLightLayer)}, 2, 2},
      {"no keyframe, no switch", 1, 0, {video(0), video(1), video(0)}, 1, 1},
  };
  for (const auto& c : cases) {
    Writer w;
    w.tx.route = RouteKind::Direct;
    auto& d = w.add_viewer(11, c.current);
    d.wanted_layer = ViewerLayer{c.wanted};
    for (const auto& p : c.packets) w.write(p);
    EXPECT_EQ(w.viewers[0].written.size(), c.written) << c.name;
    EXPECT_EQ(w.tx.direct[0].layer, ViewerLayer{c.ends_on}) << c.name;
    EXPECT_TRUE(w.peer.written.empty()) << c.name;  // a direct route: the media server gets nothing
  }
}

TEST(PacketWriter, DirectViewersDropsCountersAndMixedRoutes) {
  // An unnegotiated entry: the only taker writes nothing and the packet counts as dropped.
  {
    Writer w;
    w.tx.route = RouteKind::Direct;
    // The viewer is on layer 0 but has no payload type for it, so it counts as a taker that could
    // not be served.
    w.add_viewer(3, 0).ladder_pt.reset();
    w.write(video(0));
    w.write(video(1));  // taken by no one: not counted
    EXPECT_TRUE(w.viewers[0].written.empty());
    EXPECT_EQ(w.tx.dropped->load(), 1u);
  }
  // Two viewers: their own sequence numbers; a refused write does not advance one; first media once.
  {
    Writer w;
    w.tx.route = RouteKind::Direct;
    w.add_viewer(3, 0);
    w.add_viewer(4, 0);
    w.viewers[1].takes = {false};
    auto first = w.write(video(0));
    EXPECT_EQ(first.newly_active, (std::vector<std::uint64_t>{3}));
    auto second = w.write(video(0, 0, true));
    EXPECT_EQ(second.newly_active, (std::vector<std::uint64_t>{4}));
    w.write(audio());
    EXPECT_EQ(w.viewers[0].written[1].packet.seq_no, 1u);
    EXPECT_EQ(w.viewers[1].written[0].packet.seq_no, 0u);
    EXPECT_EQ(w.viewers[0].written[2].packet.payload_type, 111);
    // Counted per packet, not per viewer: two packets, though three copies were written. One
    // viewer accepting a packet is enough.
    EXPECT_EQ(w.tx.video_packets[0], 2u);
    EXPECT_EQ(w.tx.frames, 1u);
    EXPECT_EQ(w.tx.audio_packets, 1u);
    // first_media concerns the media-server peer; direct viewers are reported through
    // newly_active.
    EXPECT_FALSE(first.first_media || second.first_media);
    EXPECT_TRUE(w.peer.written.empty());
  }
  // The media-server route in force: its peer keeps the ladder video and the audio beside a direct viewer.
  {
    Writer w;
    w.add_viewer(3, kLightLayer);
    auto r = w.write(video(0));
    w.write(video(kLightLayer));
    w.write(audio());
    EXPECT_TRUE(r.first_media);
    EXPECT_EQ(w.peer.written.size(), 2u);  // ladder video and audio
    EXPECT_EQ(layers_written(w.viewers[0]), (std::vector<std::uint8_t>{98, 111}));
    EXPECT_EQ(w.tx.light_packets, 1u);
  }
}

// The high 32 bits hold seconds since 1900 and the low 32 the fraction. 2'208'988'800 is the
// number of seconds from 1900 to 1970; half a second is 2^31 = 0x80000000 and a quarter is
// 0x40000000.
TEST(PacketWriter, AbsCaptureTimeIsNtpQ32) {
  using namespace std::chrono;
  EXPECT_EQ(ntp_time(core::WallTime{}), 2'208'988'800ull << 32);
  EXPECT_EQ(ntp_time(core::WallTime{seconds{1} + milliseconds{500}}), ((2'208'988'801ull) << 32) | 0x80000000u);
  EXPECT_EQ(ntp_time(core::WallTime{seconds{1'700'000'000} + nanoseconds{250'000'000}}),
            ((1'700'000'000ull + 2'208'988'800ull) << 32) | 0x40000000u);
  // Times before 1970 are clamped to it.
  EXPECT_EQ(ntp_time(core::WallTime{seconds{-5}}), 2'208'988'800ull << 32);
}

TEST(RtpClock, FollowsThePayloaderAndNeverGoesBack) {
  core::ManualClock clock;
  const auto base = clock.now();
  RtpClockMapper m(base);

  // 3000 apart, also across the payloader's 32-bit wrap.
  auto a = m.map(false, 0, base + 1s, 0, 0xFFFFFA00u);
  EXPECT_EQ(a.extended, 90'000);
  // The instant is unchanged, so within a generation the step comes from the payloader. 0xFFFFFA00
  // + 3000 wraps to 1464, and the mapper still has to see +3000.
  auto b = m.map(false, 0, base + 1s, 0, 0xFFFFFA00u + 3000u);
  EXPECT_EQ(b.extended - a.extended, 3000);
  EXPECT_EQ(b.timestamp - a.timestamp, 3000u);

  // A new generation restarts from the clock, never below the mark.
  auto c = m.map(false, 0, base + 1s, 1, 12345);
  EXPECT_EQ(c.extended, b.mark + 1);
  auto d = m.map(false, 0, base + 3s, 2, 7);
  EXPECT_EQ(d.extended, 270'000);
  EXPECT_EQ(d.mark, 270'000);

  // Audio runs on its own 48 kHz stream; each layer has its own entry.
  EXPECT_EQ(m.map(true, 0, base + 1s, 0, 5).extended, 48'000);
  // Generation 0 starts normally here although layer 0 has reached 2, since the state is kept per
  // layer.
  EXPECT_EQ(m.map(false, 1, base + 2s, 0, 5).extended, 180'000);
}

TEST(RtpClock, TicksUseAWideProduct) {
  const core::Instant base{};
  // 2^63 ns times 90000 does not fit 64 bits.
  const auto far = base + std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2);
  EXPECT_EQ(rtp_clock_ticks(base, far, kVideoClockRate),
            static_cast<std::int64_t>(static_cast<__int128>(std::numeric_limits<std::int64_t>::max() / 2) * 90'000 /
                                      1'000'000'000));
  // The first argument is the base, so an instant one second before it gives a negative count
  // instead of wrapping.
  EXPECT_EQ(rtp_clock_ticks(base + 1s, base, kAudioClockRate), -48'000);
}

}  // namespace
}  // namespace tavimo::session
