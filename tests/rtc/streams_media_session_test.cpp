/*
 * Tests media sessions in two ways. Some join a sender and a receiver by a simulated link with
 * loss or delay, let a packet source write into the sender as the clock runs, and then compare the
 * receiver's events with the counters of both ends. The others drive one session by hand: set the
 * lines, write or feed packets, poll what comes out and inspect the result. In both, the lines
 * must be set before a stream can be looked up or written to, and time moves only when the test
 * moves it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "media_link.hpp"
#include "rtc/rtcp/compound.hpp"

namespace tavimo::rtc {
namespace {
using testing::MediaLink;
using testing::PacketSource;

// As the program configures its peers: statistics every second, a receive window of 4096 packets.
MediaSessionConfig stats_config() {
  MediaSessionConfig c;
  c.stats_interval = std::chrono::seconds(1);
  c.stream_packet_count = 4096;
  return c;
}

// Side a gets the sending line and side b the receiving one, so media flows from a to b and
// feedback from b to a. Tests look up streams only after this call, which creates them.
void connect(MediaLink& link, std::vector<std::string> rids = {}, bool signal_ssrcs = true) {
  auto [send, recv] = testing::video_lines(rids, signal_ssrcs);
  link.a.set_media({send}, true);
  link.b.set_media({recv}, true);
}

// Extended numbers of the received packets, checking each payload carries its own number.
std::map<std::uint64_t, int> received(const MediaLink& link, std::optional<std::string> rid = std::nullopt) {
  // The value counts deliveries, so a packet that came both directly and as a repair would show as
  // 2.
  std::map<std::uint64_t, int> seen;
  for (const auto& p : MediaLink::of<MediaRtpPacket>(link.b_events)) {
    // Without a rid argument only packets that carry no rid are taken, not the packets of all
    // rids.
    if (p.rid != rid) continue;
    EXPECT_EQ(p.payload.size(), 1200u);
    EXPECT_EQ(p.payload[0], std::uint8_t(p.extended_sequence >> 8));
    EXPECT_EQ(p.payload[1], std::uint8_t(p.extended_sequence));
    EXPECT_EQ(p.payload_type, 96);
    ++seen[p.extended_sequence];
  }
  return seen;
}

TEST(StreamsMediaSession, RecoversEveryPacketByNackAndRtxAtFivePercentLoss) {
  MediaLink link(stats_config());
  connect(link);
  // Loss in both directions also drops NACKs and reports, so recovery has to survive lost requests
  // as well as lost repairs.
  link.ab.loss = link.ba.loss = 0.05;
  PacketSource src;
  // At 500 packets a second, 2000 packets fill the four seconds of the first run.
  src.limit = 2000;
  link.source = [&](core::Instant now) { src(link.a, now); };
  link.run_for(std::chrono::seconds(4));
  src.limit = 2100;  // a tail so the last gaps of the first 2000 are seen
  link.run_for(std::chrono::seconds(2));

  auto seen = received(link);
  // Only the first 2000 are required; a loss at the very end of the tail has no later packet to
  // reveal it.
  for (std::uint64_t s = 0; s < 2000; ++s) {
    ASSERT_EQ(seen.count(s), 1u) << "packet " << s << " missing";
    EXPECT_EQ(seen[s], 1) << "packet " << s << " delivered twice";
  }
  const auto* out = link.a.send_stream("0", std::nullopt);
  ASSERT_NE(out, nullptr);
  // Five percent of 2000 packets is about 100 losses, so 50 leaves room for chance while showing
  // that repair did the work.
  EXPECT_GT(out->counters().rtx_packets, 50u);
  EXPECT_GT(out->counters().nacks, 0u);
  auto repaired = MediaLink::of<MediaRtpPacket>(link.b_events);
  EXPECT_GT(std::count_if(repaired.begin(), repaired.end(), [](const auto& p) { return p.repaired; }), 50);

  // Statistics once a second on both sides, and they agree with the streams.
  auto egress = MediaLink::of<MediaEgressStats>(link.a_events);
  auto ingress = MediaLink::of<MediaIngressStats>(link.b_events);
  // Six seconds at one report a second; one fewer is allowed for the edges of the run.
  ASSERT_GE(egress.size(), 5u);
  ASSERT_GE(ingress.size(), 5u);
  EXPECT_EQ(egress.back().ssrc, 0x1111u);
  EXPECT_GT(egress.back().nacks, 0u);
  EXPECT_EQ(ingress.back().packets, link.b.receive_stream("0", std::nullopt)->counters().packets);
  EXPECT_GT(ingress.back().nacks, 0u);
  // Loss is what the network dropped, before repair: about the link's 5% over the stream's life.
  const auto* in = link.b.receive_stream("0", std::nullopt);
  // About 105 of 2100 packets are expected to be lost, and the tolerance accepts roughly 63 to
  // 147. Repaired packets still count as lost here.
  EXPECT_NEAR(double(in->cumulative_lost()) / 2100.0, 0.05, 0.02);
  EXPECT_EQ(ingress.back().lost, in->cumulative_lost());
  EXPECT_EQ(ingress.back().expected, in->expected_packets());
  EXPECT_GT(ingress.back().lost, 0);
  double reported = 0;
  int intervals = 0;
  // Averages only the first four seconds, when the source sends steadily; the short tail would
  // give intervals with few or no packets. Entries without a loss figure are left out.
  for (const auto& e : egress)
    if (e.loss && e.at < core::Instant{} + std::chrono::seconds(4)) {
      reported += *e.loss;
      ++intervals;
    }
  ASSERT_GT(intervals, 0);
  EXPECT_NEAR(reported / intervals, 0.05, 0.025);
  // The receiver's own figure is the same loss per statistics interval, however often NACKs send reports.
  double seen_loss = 0;
  int seconds = 0;
  for (const auto& e : ingress)
    if (e.at < core::Instant{} + std::chrono::seconds(4)) {
      // Unlike the sender's average above, an interval without a figure counts here as zero loss.
      seen_loss += e.loss.value_or(0);
      ++seconds;
    }
  ASSERT_GT(seconds, 0);
  EXPECT_NEAR(seen_loss / seconds, 0.05, 0.025);
}

// Runs the same lossy stream with a cap and without. The lower bound of 0.2 shows that the cap
// limits repairs instead of stopping them, and the uncapped run shows that demand really exceeds
// 0.3. Repairs are lost too: 0.4 + 0.16 + 0.064 and so on tends to about 0.67.
TEST(StreamsMediaSession, RetransmissionRatioCapHolds) {
  struct Case {
    std::optional<double> cap;
    double min_ratio, max_ratio;
  };
  // At 40% loss the repairs would need far more than 0.3 of the media bytes.
  const Case cases[] = {{0.3, 0.2, 0.3}, {std::nullopt, 0.35, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap ? *c.cap : -1);
    MediaLink link(stats_config());
    connect(link);
    link.ab.loss = 0.4;
    // Set after the line has created the stream and before any packet is written, so the cap
    // covers the whole run.
    link.a.send_stream("0", std::nullopt)->set_retransmission({4096, std::chrono::seconds(3), c.cap});
    PacketSource src;
    link.source = [&](core::Instant now) { src(link.a, now); };
    link.run_for(std::chrono::seconds(5));
    const auto& k = link.a.send_stream("0", std::nullopt)->counters();
    const double ratio = double(k.rtx_bytes) / double(k.bytes);
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
    if (c.cap) {
      // A ratio under the cap could also come from too few requests; refused resends prove that
      // the cap was what held it down.
      EXPECT_GT(k.resend_refused, 0u);
    }
  }
}

TEST(StreamsMediaSession, KeyframeRequestsRoundTrip) {
  for (auto kind : {KeyframeKind::Pli, KeyframeKind::Fir}) {
    // A new link for each kind, so the counters below start at zero and must read exactly 1.
    MediaLink link;
    connect(link);
    PacketSource src;
    link.source = [&](core::Instant now) { src(link.a, now); };
    link.run_for(std::chrono::milliseconds(200));
    // No line has this mid, so the request is refused and must add nothing to the count of one
    // checked below.
    EXPECT_FALSE(link.b.request_keyframe("9", std::nullopt, kind));
    EXPECT_FALSE(link.a.request_keyframe("0", std::nullopt, kind));  // a only sends
    ASSERT_TRUE(link.b.request_keyframe("0", std::nullopt, kind));
    link.run_for(std::chrono::milliseconds(100));
    auto requests = MediaLink::of<KeyframeRequest>(link.a_events);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mid, "0");
    EXPECT_FALSE(requests[0].rid);
    EXPECT_EQ(requests[0].kind, kind);
    const auto& sent = link.b.receive_stream("0", std::nullopt)->counters();
    const auto& got = link.a.send_stream("0", std::nullopt)->counters();
    // The receiver counts the request it sent and the sender the one it got, each under the
    // counter of its kind.
    EXPECT_EQ(kind == KeyframeKind::Pli ? sent.plis : sent.firs, 1u);
    EXPECT_EQ(kind == KeyframeKind::Pli ? got.plis : got.firs, 1u);
  }
}

TEST(StreamsMediaSession, DemultiplexesThreeSimulcastRids) {
  MediaLink link(stats_config());
  const std::vector<std::string> rids{"0", "1", "2"};
  connect(link, rids);
  link.ab.loss = link.ba.loss = 0.05;
  std::vector<PacketSource> sources(3);
  for (std::size_t i = 0; i < 3; ++i) {
    sources[i].rid = rids[i];
    // Rates of 100, 200 and 300 packets a second finish 300 packets in 3, 1.5 and 1 seconds, all
    // within the first run. The number ranges start at 0, 1000 and 2000 and do not overlap, so a
    // packet sorted under the wrong rid leaves a hole in its own range.
    sources[i].packets_per_second = 100.0 * double(i + 1);
    sources[i].next_seq = 1000 * i;
    sources[i].limit = 1000 * i + 300;
  }
  link.source = [&](core::Instant now) {
    for (auto& s : sources) s(link.a, now);
  };
  link.run_for(std::chrono::seconds(5));
  // Twenty later packets on each stream reveal any gap at the end of the 300, and take 0.2 seconds
  // at the slowest rate.
  sources[0].limit += 20;
  sources[1].limit += 20;
  sources[2].limit += 20;
  link.run_for(std::chrono::seconds(1));

  std::set<std::uint32_t> ssrcs;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rids[i]);
    auto* r = link.b.receive_stream("0", rids[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ssrc(), link.a.send_stream("0", rids[i])->ssrc());
    EXPECT_EQ(r->rtx_ssrc(), link.a.send_stream("0", rids[i])->rtx_ssrc());
    ssrcs.insert(r->ssrc());
    auto seen = received(link, rids[i]);
    // The receiver extends each stream from its first number: compare the low 16 bits.
    std::set<std::uint16_t> got;
    for (const auto& [s, n] : seen) got.insert(std::uint16_t(s));
    for (std::uint64_t s = 1000 * i; s < 1000 * i + 300; ++s) EXPECT_TRUE(got.count(std::uint16_t(s))) << s;
  }
  // Three distinct SSRCs prove that the rids did not collapse into one stream.
  EXPECT_EQ(ssrcs.size(), 3u);
  // On a line with rids, looking up a stream without one finds nothing.
  EXPECT_EQ(link.b.receive_stream("0", std::nullopt), nullptr);
}

TEST(StreamsMediaSession, ReportsGiveTheRoundTrip) {
  struct Case {
    int one_way_ms;
  };
  for (const auto& c : {Case{10}, Case{45}}) {
    MediaLink link;
    connect(link);
    // The delay applies each way, so 10 ms should measure as 20 and 45 ms as 90, within 3 ms.
    link.ab.delay = link.ba.delay = std::chrono::milliseconds(c.one_way_ms);
    PacketSource src;
    link.source = [&](core::Instant now) { src(link.a, now); };
    link.run_for(std::chrono::seconds(4));
    auto rtt = link.a.rtt();
    ASSERT_TRUE(rtt);
    const double ms = std::chrono::duration<double, std::milli>(*rtt).count();
    EXPECT_NEAR(ms, 2.0 * c.one_way_ms, 3.0);
    // With one stream on the link, the session's figure and the stream's must be the same value.
    EXPECT_EQ(link.a.send_stream("0", std::nullopt)->rtt(), rtt);
  }
}

TEST(StreamsMediaSession, SenderReportsGiveTheClockMapping) {
  MediaLink link;
  connect(link);
  PacketSource src;
  link.source = [&](core::Instant now) { src(link.a, now); };
  link.run_for(std::chrono::milliseconds(1500));
  auto packets = MediaLink::of<MediaRtpPacket>(link.b_events);
  ASSERT_FALSE(packets.empty());
  // The first packet arrives before a sender report has, so it carries no mapping; the last one
  // comes after at least one report.
  EXPECT_FALSE(packets.front().sender_clock);
  ASSERT_TRUE(packets.back().sender_clock);
  const auto& clock = *packets.back().sender_clock;
  EXPECT_EQ(clock.clock_rate, 90000u);
  // The source writes 300 RTP units per packet at 500 packets a second: 150000 units per second.
  const double wall_s = std::chrono::duration<double>(clock.wall - link.clock.wall_now()).count() + 1.5;
  // The wall time of the mapping, measured back from now, plus the 1.5 seconds of the run gives
  // the seconds since the start. A report made 0.5 seconds before the end gives 1.0, so 150000
  // units. The tolerance of 3000 units is 20 ms.
  EXPECT_NEAR(double(clock.rtp_time), wall_s * 150000.0, 3000.0);
}

TEST(StreamsMediaSession, StreamsWithoutSignalledSsrcsAreFoundByMid) {
  MediaLink link(stats_config());
  // The receiver is given no SSRCs here, so it must tie the stream to its line by the mid in the
  // packets.
  connect(link, {}, false);
  link.ab.loss = 0.05;
  PacketSource src;
  src.limit = 500;
  link.source = [&](core::Instant now) { src(link.a, now); };
  link.run_for(std::chrono::seconds(2));
  // The first 500 packets take one second; twenty more reveal losses among the last of them.
  src.limit = 520;
  link.run_for(std::chrono::seconds(1));
  auto seen = received(link);
  for (std::uint64_t s = 0; s < 500; ++s) EXPECT_EQ(seen.count(s), 1u) << s;
  EXPECT_EQ(link.b.receive_stream("0", std::nullopt)->rtx_ssrc(), 0x2222u);
}

// Uses one session without a link, so packets stay queued until the test polls them.
TEST(StreamsMediaSession, SendQueueCountsWrittenButUnsentPackets) {
  core::ManualClock clock;
  MediaSession s({}, clock.now(), clock.wall_now());
  auto [send, recv] = testing::video_lines();
  s.set_media({send}, true);
  auto* stream = s.send_stream("0", std::nullopt);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->send_queue_state().queued_bytes, 0u);
  EXPECT_FALSE(stream->send_queue_state().oldest);
  // Taken before the clock moves, as the oldest entry must keep the time of the first write and
  // not that of the latest.
  const core::Instant first = clock.now();
  for (int i = 0; i < 3; ++i) {
    RtpWrite w;
    w.payload_type = 96;
    w.seq = std::uint64_t(i);
    // Payloads of 100, 101 and 102 bytes add up to the 303 checked below, so headers are not part
    // of the queued size.
    w.payload.assign(100 + std::size_t(i), 0);
    ASSERT_TRUE(s.write_rtp("0", std::nullopt, std::move(w), clock.now()));
    clock.advance(std::chrono::milliseconds(5));
  }
  // The line has no such rid, so the write is refused and must leave the queued bytes unchanged.
  EXPECT_FALSE(s.write_rtp("0", "h", RtpWrite{}, clock.now()));
  EXPECT_EQ(stream->send_queue_state().queued_bytes, 303u);
  EXPECT_EQ(stream->send_queue_state().oldest, first);
  int rtp = 0;
  // Polling can also return RTCP, which is drained here but not counted.
  while (auto p = s.poll_packet(clock.now()))
    if (!p->rtcp) ++rtp;
  EXPECT_EQ(rtp, 3);
  EXPECT_EQ(stream->send_queue_state().queued_bytes, 0u);
  EXPECT_FALSE(stream->send_queue_state().oldest);
}

// A sender that could not send for a while (a starved thread, a slow link) drops what is already late
// instead of sending minutes of backlog; what was written since goes out.
TEST(StreamsMediaSession, PacketsQueuedBeyondTheSendDelayAreDroppedUnsent) {
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited);
    MediaSessionConfig config = stats_config();
    if (limited) config.max_send_delay = std::chrono::milliseconds(500);
    MediaLink link(config);
    connect(link);
    const core::Instant t0 = link.clock.now();
    // The time is passed in, so the test can date packets without moving the link's clock.
    // ASSERT_TRUE in here returns only from the lambda.
    auto write = [&](std::uint64_t seq, core::Instant at) {
      RtpWrite w;
      w.payload_type = 96;
      w.seq = seq;
      w.payload.assign(1200, std::uint8_t(seq));
      ASSERT_TRUE(link.a.write_rtp("0", std::nullopt, std::move(w), at));
    };
    for (std::uint64_t seq = 0; seq < 100; ++seq) write(seq, t0);
    for (std::uint64_t seq = 100; seq < 110; ++seq) write(seq, t0 + std::chrono::milliseconds(600));
    std::size_t sent = 0;
    // At 650 ms the first hundred packets have waited 650 ms, over the 500 ms limit, and the last
    // ten only 50 ms.
    while (auto out = link.a.poll_packet(t0 + std::chrono::milliseconds(650)))
      if (!out->rtcp) ++sent;
    const auto& k = link.a.send_stream("0", std::nullopt)->counters();
    EXPECT_EQ(sent, limited ? 10u : 110u);
    EXPECT_EQ(k.stale_drops, limited ? 100u : 0u);
    EXPECT_EQ(k.packets, sent);
    // Dropped packets must leave the queue as well, or the queued size would never return to zero.
    EXPECT_EQ(link.a.send_stream("0", std::nullopt)->send_queue_state().queued_bytes, 0u);
  }
}

// Covers both limits on the history. Writing 5000 packets with room for 4096 keeps 4096, and 300
// with room for 100 keeps 100. Ten packets left for 3001 ms with an age limit of 3 seconds are all
// gone.
TEST(StreamsMediaSession, HistoryKeepsItsCountAndAge) {
  struct Case {
    RetransmissionSettings settings;
    std::uint64_t written;
    core::Duration wait;
    std::size_t kept;
  };
  const Case cases[] = {
      {{4096, std::chrono::seconds(3), std::nullopt}, 5000, {}, 4096},
      {{100, std::chrono::seconds(3), std::nullopt}, 300, {}, 100},
      {{4096, std::chrono::seconds(3), std::nullopt}, 10, std::chrono::milliseconds(3001), 0},
  };
  for (const auto& c : cases) {
    core::ManualClock clock;
    MediaSession s({}, clock.now(), clock.wall_now());
    auto [send, recv] = testing::video_lines();
    s.set_media({send}, true);
    auto* stream = s.send_stream("0", std::nullopt);
    stream->set_retransmission(c.settings);
    for (std::uint64_t i = 0; i < c.written; ++i) {
      RtpWrite w;
      w.seq = i;
      w.payload.assign(10, 0);
      s.write_rtp("0", std::nullopt, std::move(w), clock.now());
    }
    // Polls until the queue is empty, so that all packets have been sent before the history is
    // measured.
    while (s.poll_packet(clock.now())) {
    }
    clock.advance(c.wait);
    // A NACK for the oldest packet prunes by age before it looks.
    Nack n{1, stream->ssrc(), {0}};
    std::vector<std::uint8_t> bytes;
    write_nack(n, bytes);
    s.handle_rtcp(bytes, clock.now());
    EXPECT_EQ(stream->history_size(), c.kept);
  }
}

TEST(StreamsMediaSession, NonRetransmittablePacketsAreNotResent) {
  core::ManualClock clock;
  MediaSession s({}, clock.now(), clock.wall_now());
  auto [send, recv] = testing::video_lines();
  s.set_media({send}, true);
  for (std::uint64_t i = 0; i < 4; ++i) {
    RtpWrite w;
    w.payload_type = 96;
    w.seq = i;
    // Packets 0 and 2 may be resent, 1 and 3 may not, though the NACK below asks for all four.
    w.retransmittable = i % 2 == 0;
    w.payload.assign(10, 0);
    s.write_rtp("0", std::nullopt, std::move(w), clock.now());
  }
  // Takes the originals out first, so the RTP polled after the NACK consists of resends alone.
  while (s.poll_packet(clock.now())) {
  }
  std::vector<std::uint8_t> bytes;
  write_nack(Nack{1, 0x1111, {0, 1, 2, 3}}, bytes);
  s.handle_rtcp(bytes, clock.now());
  std::vector<std::uint16_t> resent;
  while (auto p = s.poll_packet(clock.now())) {
    if (p->rtcp) continue;
    auto v = parse_rtp(p->bytes, s.extensions());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.ssrc, 0x2222u);
    EXPECT_EQ(v->header.payload_type, 97);
    // An RTX payload begins with the original sequence number in two bytes, high byte first, which
    // tells which packet was repaired.
    resent.push_back(std::uint16_t(v->payload[0] << 8 | v->payload[1]));
  }
  EXPECT_EQ(resent, (std::vector<std::uint16_t>{0, 2}));
}

TEST(StreamsMediaSession, MalformedInputIsCountedAndIgnored) {
  core::ManualClock clock;
  MediaSession s({}, clock.now(), clock.wall_now());
  auto [send, recv] = testing::video_lines();
  s.set_media({recv}, true);
  // Three bytes are too short for an RTP or an RTCP header, so each handler must count one
  // rejection.
  const std::vector<std::uint8_t> junk{0x80, 96, 0};
  s.handle_rtp(junk, clock.now());
  s.handle_rtcp(junk, clock.now());
  // Well-formed RTP of a payload type no line has.
  RtpHeader h;
  h.payload_type = 50;
  h.ssrc = 99;
  // This packet parses correctly, so it must count as unrouted and not add to the rejected ones.
  s.handle_rtp(write_rtp(h, {}, s.extensions()), clock.now());
  EXPECT_EQ(s.stats().rtp_rejected, 1u);
  EXPECT_EQ(s.stats().rtcp_rejected, 1u);
  EXPECT_EQ(s.stats().rtp_unrouted, 1u);
  EXPECT_FALSE(s.poll_event());
}

}  // namespace
}  // namespace tavimo::rtc

namespace tavimo::rtc {
namespace {

// With reduced-size RTCP a PLI may travel alone. Without it the packet must be a full compound
// that opens with a report and an SDES, so the same request comes out as three parts.
TEST(StreamsMediaSession, ReducedSizeDecidesWhetherFeedbackTravelsAlone) {
  for (bool rsize : {false, true}) {
    SCOPED_TRACE(rsize);
    core::ManualClock clock;
    MediaSession s({}, clock.now(), clock.wall_now());
    auto [send, recv] = testing::video_lines();
    s.set_media({recv}, rsize);
    clock.advance(std::chrono::milliseconds(30));
    // Runs the timers at 30 ms before the request is made, so the deadline checked below is the
    // one set by the request.
    s.handle_timeout(clock.now());
    ASSERT_TRUE(s.request_keyframe("0", std::nullopt, KeyframeKind::Pli));
    EXPECT_EQ(s.next_timeout(), clock.now());  // due at once, never in the past
    auto p = s.poll_packet(clock.now());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->rtcp);
    auto packets = parse_rtcp(p->bytes);
    ASSERT_TRUE(packets);
    if (rsize) {
      ASSERT_EQ(packets->size(), 1u);
      EXPECT_TRUE(std::holds_alternative<Pli>(packets->front()));
    } else {
      ASSERT_EQ(packets->size(), 3u);
      EXPECT_TRUE(std::holds_alternative<ReceiverReport>((*packets)[0]));
      EXPECT_TRUE(std::holds_alternative<Sdes>((*packets)[1]));
      EXPECT_TRUE(std::holds_alternative<Pli>((*packets)[2]));
    }
    // The request must go out once; a second poll at the same instant yields nothing.
    EXPECT_FALSE(s.poll_packet(clock.now()));
  }
}

}  // namespace
}  // namespace tavimo::rtc

namespace tavimo::rtc {
namespace {

TEST(StreamsMediaSession, AudioStreamsKeepTheAudioSendBuffer) {
  core::ManualClock clock;
  // Goes through PeerConfig to check that the audio buffer setting survives the conversion and
  // reaches the stream.
  MediaSessionConfig config = MediaSessionConfig::from([] {
    PeerConfig pc;
    (void)pc.set_audio_send_buffer(100);
    return pc;
  }());
  MediaSession s(config, clock.now(), clock.wall_now());
  auto [video, unused] = testing::video_lines();
  MediaLine audio;
  audio.mid = "1";
  audio.kind = MediaKind::Audio;
  audio.direction = Direction::SendRecv;
  PayloadParams opus;
  opus.pt = 111;
  opus.resend = 112;
  opus.codec = Codec::Opus;
  opus.clock_rate = 48000;
  opus.fb_nack = true;
  audio.payloads = {opus};
  // Reuses the extension map of the video line, so both lines of the session agree on the ids.
  audio.extensions = video.extensions;
  audio.ssrc = 0x3333;
  audio.rtx_ssrc = 0x4444;
  s.set_media({video, audio}, true);
  auto* a = s.send_stream("1", std::nullopt);
  ASSERT_NE(a, nullptr);
  // The history limit of the audio stream must be the 100 packets configured above.
  EXPECT_EQ(a->retransmission().max_packets, 100u);
  EXPECT_TRUE(a->nack_enabled());
  EXPECT_EQ(a->rtx_ssrc(), 0x4444u);
  // Dropping the audio line drops its stream and keeps the video one.
  s.set_media({video}, true);
  // The stream is looked up again by mid, as the pointer taken earlier must not be used once its
  // line is gone.
  EXPECT_EQ(s.send_stream("1", std::nullopt), nullptr);
  EXPECT_NE(s.send_stream("0", std::nullopt), nullptr);
}

}  // namespace
}  // namespace tavimo::rtc

namespace tavimo::rtc {
namespace {

// A rid the line did not negotiate must not create a stream, nor may a missing rid on a line that
// has some. A line without rids ignores whatever rid the packet carries and files it under its
// single stream.
TEST(StreamsMediaSession, OnlyNegotiatedRidsMakeReceiveStreams) {
  struct Case {
    std::vector<std::string> recv_rids;
    std::optional<std::string> packet_rid;
    bool routed;
    std::optional<std::string> stream_rid;
  };
  const Case cases[] = {
      {{"a", "b"}, "a", true, "a"},
      {{"a", "b"}, "zz", false, std::nullopt},
      {{"a", "b"}, std::nullopt, false, std::nullopt},
      {{}, "zz", true, std::nullopt},  // a line without rids has one stream
      {{}, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet_rid.value_or("-"));
    core::ManualClock clock;
    MediaSession s({}, clock.now(), clock.wall_now());
    // No SSRCs are signalled, so routing rests on what each packet carries.
    auto [send, recv] = testing::video_lines({}, false);
    recv.recv_rids = c.recv_rids;
    s.set_media({recv}, true);
    // Fifty SSRCs with the same mid and rid must end in one stream at most, so a sender that keeps
    // changing its SSRC cannot make the number of streams grow.
    for (std::uint32_t ssrc = 1; ssrc <= 50; ++ssrc) {
      RtpHeader h;
      h.payload_type = 96;
      h.ssrc = ssrc;
      h.ext.mid = "0";
      h.ext.rid = c.packet_rid;
      s.handle_rtp(write_rtp(h, std::vector<std::uint8_t>{1, 2}, s.extensions()), clock.now());
    }
    EXPECT_EQ(s.receive_streams().size(), c.routed ? 1u : 0u);
    if (c.routed) {
      EXPECT_EQ(s.receive_streams()[0]->rid(), c.stream_rid);
      EXPECT_EQ(s.receive_streams()[0]->ssrc(), 50u);  // the newest SSRC of the stream wins
    }
  }
}

}  // namespace
}  // namespace tavimo::rtc
