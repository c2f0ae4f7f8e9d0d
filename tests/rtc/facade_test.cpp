// Two facades over an in-memory network on the manual clock: ICE, DTLS, data channels and media.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>

#include "core/clock.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;

// Both sides of a Network are built from this one config, and several tests lean on its details.
// H264 is enabled first, and the tests take payload_table().front() as the video payload type. The
// one-second interval gives three reports in 3.1 s, and extension 5 is what lets abs_capture_time
// reach the receiver.
PeerConfig test_config() {
  PeerConfig c;
  c.rtp_mode = true;
  c.clear_codecs();
  c.enable_h264();
  c.enable_vp8();
  c.enable_opus();
  c.stats_interval = 1s;
  c.extensions.set(5, Extension::AbsoluteCaptureTime);
  return c;
}

// Returns a view that owns nothing, so the string must outlive its use. A temporary such as "layer
// " + rid is fine as an argument because rtp_write copies the bytes before the full expression
// ends.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Derives the RTP time from the sequence number, 3000 ticks per packet and cut to 32 bits, so a
// test can recompute the expected timestamp: 65533 gives 196,599,000. Marker, wallclock and
// capture time are left for the caller to set.
RtpWrite rtp_write(std::uint8_t pt, std::uint64_t seq, std::span<const std::uint8_t> payload) {
  RtpWrite w;
  w.payload_type = pt;
  w.seq = seq;
  w.rtp_time = static_cast<std::uint32_t>(seq * 3000);
  w.payload.assign(payload.begin(), payload.end());
  return w;
}

// Copies out the events of one alternative in the order they were recorded. T must be one of the
// Event variant's types, or std::get_if does not compile.
template <class T>
std::vector<T> all_of_kind(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  return out;
}

// One endpoint together with what the network has seen of it. Events pile up for the whole test,
// so a lookup also finds old ones unless the test clears the vector.
struct Side {
  // Optional because the Network constructor fills it in after the Side already exists.
  std::optional<Rtc> rtc;
  SocketAddress address;
  std::vector<Event> events;
  // Counted before the loss draw and the drop filter, so lost datagrams are included.
  std::uint64_t datagrams_out = 0;
};

// Datagrams between the two sides' host addresses, with an optional loss rate and one-way delay.
struct Network {
  // Virtual time, moved forward by run_until alone; no test here waits on it in real time.
  core::ManualClock clock;
  Side a, b;
  double loss = 0;
  core::Duration delay = 5ms;
  // A fixed seed makes the loss draws repeat from run to run.
  std::mt19937 rng{7};
  struct InFlight {
    core::Instant at;
    // True for datagrams that a sent, false for those that b sent.
    bool to_b;
    Transmit t;
  };
  std::deque<InFlight> flight;
  // The wake-up time each side reported when it was last pumped. It stays as it is until the next
  // pump, even if a datagram is delivered in between.
  std::optional<core::Instant> timeout_a, timeout_b;
  // Drops datagrams that match, after the loss draw (for targeted tests).
  std::function<bool(bool to_b, const Transmit&)> drop;

  // Creates both sides at the same clock instant with the same config. Pass false for
  // add_candidates when the test has to control which addresses a side knows and when it learns
  // them.
  explicit Network(PeerConfig config = test_config(), bool add_candidates = true) {
    a.address = *SocketAddress::parse("10.0.0.1:5000");
    b.address = *SocketAddress::parse("10.0.0.2:6000");
    for (Side* s : {&a, &b}) {
      auto r = Rtc::create(config, clock.now());
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      s->rtc.emplace(std::move(*r));
      if (add_candidates) {
        EXPECT_TRUE(s->rtc->add_local_candidate(*ice::Candidate::host(s->address, "udp")));
      }
    }
  }

  // Polls one side until it answers with a Timeout, which means it has nothing more to emit for
  // now. Datagrams go into flight, events onto the side's list. It has to run after any call that
  // may have queued output, since writes and received datagrams show no effect until their output
  // is polled.
  void pump(Side& s, bool is_a) {
    while (true) {
      auto out = s.rtc->poll_output();
      ASSERT_TRUE(out) << out.error().message;
      if (auto* t = std::get_if<Transmit>(&*out)) {
        ++s.datagrams_out;
        EXPECT_EQ(t->source, s.address);
        // With loss at 0 the generator is not touched. At 0.05 a draw below 0.05 discards the
        // datagram, and the drop filter then never sees it.
        if (loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss) continue;
        // What a sends goes to b, so is_a serves as the filter's to_b argument.
        if (drop && drop(is_a, *t)) continue;
        flight.push_back({clock.now() + delay, is_a, std::move(*t)});
      } else if (auto* e = std::get_if<Event>(&*out)) {
        s.events.push_back(std::move(*e));
      } else {
        (is_a ? timeout_a : timeout_b) = std::get<Timeout>(*out).at;
        // The Timeout is the one normal way out of the loop.
        return;
      }
    }
  }

  // Hands over the datagrams whose arrival time has come. The sort is stable, so datagrams due at
  // the same instant keep the order in which they were sent.
  void deliver_due() {
    std::stable_sort(flight.begin(), flight.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    while (!flight.empty() && flight.front().at <= clock.now()) {
      // Taken off the queue before it is handled, so the entry is gone whichever check below skips
      // it.
      auto f = std::move(flight.front());
      flight.pop_front();
      Side& to = f.to_b ? b : a;
      // A datagram sent to an address that neither peer owns vanishes, as it would on a real
      // network.
      if (f.t.destination != to.address) continue;
      // Asks the receiver first, as a socket loop shared by several connections would; a refused
      // datagram is dropped without failing the test.
      if (!to.rtc->accepts(f.t.source, f.t.destination, f.t.contents)) continue;
      EXPECT_TRUE(to.rtc->handle_receive(clock.now(), f.t.source, f.t.destination, f.t.contents));
    }
  }

  // Drives both sides until `done` holds or `limit` of virtual time passes.
  bool run_until(const std::function<bool()>& done, core::Duration limit = 20s) {
    const auto end = clock.now() + limit;
    // Each round drains both sides, tests the condition, then jumps straight to the next thing
    // due. With a timeout at 50 ms and a datagram arriving at 5 ms, the clock moves to 5 ms,
    // delivers it, and pumps again before looking at timeouts anew.
    while (true) {
      pump(a, true);
      pump(b, false);
      // Checked after the pumps, so that the condition sees events produced at the current
      // instant.
      if (done()) return true;
      std::optional<core::Instant> next;
      for (auto t : {timeout_a, timeout_b})
        if (t) next = next ? std::min(*next, *t) : *t;
      for (const auto& f : flight) next = next ? std::min(*next, f.at) : f.at;
      // Nothing is pending, or the next item lies past the limit. The clock is not moved up to the
      // limit, so it can stop short of it.
      if (!next || *next > end) return done();
      clock.advance_to(*next);
      // Arrivals come before timeouts at the same instant, so a reply that lands exactly on a
      // deadline is handled first.
      deliver_due();
      for (auto [side, t] : {std::pair{&a, timeout_a}, std::pair{&b, timeout_b}})
        if (t && *t <= clock.now()) {
          EXPECT_TRUE(side->rtc->handle_timeout(clock.now()));
        }
    }
  }
  // Runs with a condition that never holds, so the limit alone ends it. The clock rests at the
  // last item handled within d, not necessarily at the full duration.
  void run_for(core::Duration d) {
    run_until([] { return false; }, d);
  }

  template <class T>
  std::vector<T> events(const Side& s) const {
    return all_of_kind<T>(s.events);
  }
};

// The identifiers a got when it made the offer. The mids keep their default values when negotiate
// was called without media.
struct Offered {
  Mid video, audio;
  ChannelId control = 0, lossy = 0;
};

// a offers (two channels and, when asked, video and audio it sends); b answers.
Offered negotiate(Network& net, bool media, std::optional<SimulcastSend> simulcast = std::nullopt,
                  Direction direction = Direction::SendOnly) {
  Offered o;
  // Changes gather in this object and take effect with apply(), which yields the offer and a
  // pending part that the answer must later be matched with.
  auto api = net.a.rtc->sdp_api();
  if (media) {
    o.video = api.add_media(MediaKind::Video, direction, simulcast);
    o.audio = api.add_media(MediaKind::Audio, direction);
  }
  o.control = api.add_channel({"control", true, std::nullopt, "", false});
  o.lossy = api.add_channel({"control-lossy", false, 0, "", false});
  auto applied = api.apply();
  EXPECT_TRUE(applied);
  // Both descriptions pass through their text form, so writing and parsing SDP are tested along
  // with the negotiation itself.
  auto answer = net.b.rtc->accept_offer(SdpOffer::from_sdp_string(applied->first.to_sdp_string()).value());
  EXPECT_TRUE(answer) << answer.error().message;
  // The pending part is moved in, which ends its use here; a test that wants to try an answer
  // twice has to run these steps itself.
  auto done = net.a.rtc->accept_answer(std::move(applied->second),
                                       SdpAnswer::from_sdp_string(answer->to_sdp_string()).value());
  EXPECT_TRUE(done) << done.error().message;
  return o;
}

bool has_open(const Network& net, const Side& s, std::string_view label) {
  for (const auto& o : net.events<events::ChannelOpen>(s))
    if (o.label == label) return true;
  return false;
}

// Looks up the id a side announced for a label; the first match wins. Without a match it records a
// failure and returns 0, and the test carries on, so call it once connected_with_channels holds.
ChannelId open_id(const Network& net, const Side& s, std::string_view label) {
  for (const auto& o : net.events<events::ChannelOpen>(s))
    if (o.label == label) return o.id;
  ADD_FAILURE() << "no open event for " << label;
  return 0;
}

// The usual starting point for a test: both sides report Connected and both have opened both
// channels. One side alone is not enough, as the two may get there at different instants.
bool connected_with_channels(const Network& net) {
  for (const Side* s : {&net.a, &net.b})
    if (net.events<events::Connected>(*s).empty() || !has_open(net, *s, "control") || !has_open(net, *s, "control-lossy"))
      return false;
  return true;
}

// Keeps arrival order and duplicates, so comparing with an exact list catches reordered, repeated
// and missing messages alike.
std::vector<std::string> data_on(const Network& net, const Side& s, ChannelId id) {
  std::vector<std::string> out;
  for (const auto& d : net.events<events::ChannelData>(s))
    if (d.id == id) out.push_back(text_of(d.data));
  return out;
}

TEST(Facade, ConnectsAndCarriesBothChannelsBothWays) {
  Network net;
  auto o = negotiate(net, false);
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));
  EXPECT_TRUE(net.a.rtc->is_alive() && net.b.rtc->is_alive());
  EXPECT_EQ(net.a.rtc->ice_state(), IceState::Connected);
  EXPECT_EQ(net.b.rtc->ice_state(), IceState::Connected);

  // The offerer's channel ids are the ones its change handed out; the answerer learns its own.
  EXPECT_EQ(open_id(net, net.a, "control"), o.control);
  EXPECT_EQ(open_id(net, net.a, "control-lossy"), o.lossy);
  // Ids are local to a side, so b's are read from its own open events and not taken from the
  // offer.
  const ChannelId b_control = open_id(net, net.b, "control"), b_lossy = open_id(net, net.b, "control-lossy");
  EXPECT_NE(b_control, b_lossy);

  // Well above the usual 1500-byte Ethernet MTU, and expected to come out as one message.
  const std::string big(8192, 'x');
  for (auto [side, control, lossy] : {std::tuple{&net.a, o.control, o.lossy}, std::tuple{&net.b, b_control, b_lossy}}) {
    auto c = side->rtc->channel(control), l = side->rtc->channel(lossy);
    ASSERT_TRUE(c && l);
    EXPECT_EQ(c->label(), "control");
    EXPECT_EQ(l->label(), "control-lossy");
    // The empty string counts as a message of its own and has to show up as the third entry on the
    // other side.
    for (auto msg : {"one", "two", ""}) EXPECT_EQ(c->write(true, bytes_of(msg)), true);
    EXPECT_EQ(c->write(true, bytes_of(big)), true);
    EXPECT_EQ(l->write(true, bytes_of("fast")), true);
  }
  // The writes merely queue data; this run carries it across before the lists are compared.
  net.run_for(2s);
  EXPECT_EQ(data_on(net, net.b, b_control), (std::vector<std::string>{"one", "two", "", big}));
  EXPECT_EQ(data_on(net, net.a, o.control), (std::vector<std::string>{"one", "two", "", big}));
  EXPECT_EQ(data_on(net, net.b, b_lossy), std::vector<std::string>{"fast"});
  EXPECT_EQ(data_on(net, net.a, o.lossy), std::vector<std::string>{"fast"});
  for (const auto& d : net.events<events::ChannelData>(net.b)) EXPECT_TRUE(d.binary);
}

TEST(Facade, ConnectsThroughLossAndClosesChannelsOnBothSides) {
  Network net;
  // A fifth of the ICE checks and DTLS handshake records are lost. SCTP (DTLS application data) is
  // spared: usrsctp holds a retransmission back until the real clock says its timeout has passed, and
  // a simulated link runs far ahead of the real clock.
  std::mt19937 rng(11);
  int dropped = 0;
  net.drop = [&](bool, const Transmit& t) {
    // The first byte of a DTLS record is its content type, and 23 is application data. Because &&
    // stops early, the generator is drawn from just for datagrams that may be lost.
    bool lose = !t.contents.empty() && t.contents[0] != 23 && std::uniform_real_distribution<>(0, 1)(rng) < 0.2;
    dropped += lose;
    return lose;
  };
  auto o = negotiate(net, false);
  // The longer limit leaves room for retransmission timers, which back off after repeated losses.
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }, 60s));
  // Guards against a run in which hardly anything was lost and the test would prove little.
  EXPECT_GT(dropped, 2);
  // From here on nothing is dropped, so the close and the disconnect are tested on a clean link.
  // The filter also refers to local variables of this test.
  net.drop = nullptr;
  const ChannelId b_control = open_id(net, net.b, "control");
  net.a.rtc->channel(o.control)->close();
  ASSERT_TRUE(net.run_until([&] {
    return !net.events<events::ChannelClose>(net.a).empty() && !net.events<events::ChannelClose>(net.b).empty();
  }));
  EXPECT_EQ(net.events<events::ChannelClose>(net.a).front().id, o.control);
  EXPECT_EQ(net.events<events::ChannelClose>(net.b).front().id, b_control);
  // A closed channel takes no writes; the other one still does.
  EXPECT_EQ(net.a.rtc->channel(o.control)->write(true, bytes_of("late")), false);
  EXPECT_EQ(net.a.rtc->channel(o.lossy)->write(true, bytes_of("still")), true);

  // Ending the connection on one side ends it on the other.
  net.a.rtc->disconnect();
  // The local side is down as soon as disconnect() returns, while b has to hear of it through
  // datagrams and so needs the run below.
  EXPECT_FALSE(net.a.rtc->is_alive());
  ASSERT_TRUE(net.run_until([&] { return !net.b.rtc->is_alive(); }, 5s));
  ASSERT_EQ(net.events<events::Closed>(net.b).size(), 1u);
}

// No run follows the negotiation, so no datagram has moved and the channel cannot have opened.
// Either there is no handle yet or its write reports false; both are accepted.
TEST(Facade, WritesBeforeTheChannelOpensReportFalse) {
  Network net;
  auto o = negotiate(net, false);
  if (auto c = net.a.rtc->channel(o.lossy)) {
    EXPECT_EQ(c->write(true, bytes_of("early")), false);
  }
  // An id that was never handed out yields no channel.
  EXPECT_FALSE(net.a.rtc->channel(999));
}

TEST(Facade, OffererControlsIceAndEveryDatagramLeavesFromTheSelectedPair) {
  Network net;
  negotiate(net, false);
  std::vector<Transmit> after;
  bool selected = false;
  // The filter serves as a tap here: it records and returns false, so nothing is lost.
  net.drop = [&](bool, const Transmit& t) {
    // STUN messages begin with a byte from 0 to 3 and DTLS records with 20 or more, so this leaves
    // out connectivity checks, which may probe any pair.
    if (selected && !t.contents.empty() && t.contents[0] >= 20) after.push_back(t);
    return false;
  };
  ASSERT_TRUE(net.run_until([&] {
    // Refreshed after the pumps of each round, so recording starts with the round after a
    // connects.
    selected = net.a.rtc->ice_state() == IceState::Connected;
    return connected_with_channels(net);
  }));
  ASSERT_FALSE(after.empty());
  for (const auto& t : after) {
    EXPECT_TRUE((t.source == net.a.address && t.destination == net.b.address) ||
                (t.source == net.b.address && t.destination == net.a.address));
  }
  auto states = net.events<events::IceConnectionStateChange>(net.a);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, IceState::Connected);
}

TEST(Facade, MediaFlowsWithMidPayloadTypeAndExtendedSequence) {
  Network net;
  auto o = negotiate(net, true);
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));

  auto added = net.events<events::MediaAdded>(net.b);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].mid, o.video);
  EXPECT_EQ(added[0].kind, MediaKind::Video);
  // The answerer sees the line from its own end: a's SendOnly becomes RecvOnly.
  EXPECT_EQ(added[0].direction, Direction::RecvOnly);
  EXPECT_EQ(added[1].kind, MediaKind::Audio);

  auto table = net.a.rtc->payload_table();
  ASSERT_FALSE(table.empty());
  const std::uint8_t video_pt = table.front().pt;
  EXPECT_EQ(net.a.rtc->codec_params(video_pt)->codec, Codec::H264);
  EXPECT_EQ(net.b.rtc->codec_params(video_pt)->codec, Codec::H264);
  EXPECT_FALSE(net.a.rtc->codec_params(0));

  auto tx = net.a.rtc->stream_tx(o.video);
  ASSERT_TRUE(tx);
  // A line without simulcast has one stream and no rid, so asking for "0" finds nothing.
  EXPECT_FALSE(net.a.rtc->stream_tx(o.video, "0"));
  EXPECT_FALSE(net.b.rtc->stream_tx(o.video));
  ASSERT_TRUE(net.b.rtc->stream_rx(o.video));

  // Across the 16-bit wrap: the receiver's extended numbers follow ours.
  const std::vector<std::uint64_t> seqs = {65533, 65534, 65535, 65536, 65537, 65538};
  for (auto seq : seqs) {
    std::string payload = "frame " + std::to_string(seq);
    RtpWrite w = rtp_write(video_pt, seq, bytes_of(payload));
    // Even numbers carry the marker and odd ones do not, so a flag that sticks in either state is
    // caught.
    w.marker = seq % 2 == 0;
    w.wallclock = net.clock.now();
    w.abs_capture_time = 0x0102030405060708ull;
    ASSERT_TRUE(tx->write_rtp(w));
  }
  EXPECT_FALSE(tx->write_rtp(rtp_write(111, 0, bytes_of("x"))))
      << "an audio payload type on the video line";
  net.run_for(100ms);
  auto rtp = net.events<MediaRtpPacket>(net.b);
  // Has to stop the test on a mismatch, since the loop below indexes rtp by the position in seqs.
  ASSERT_EQ(rtp.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_EQ(rtp[i].mid, o.video);
    EXPECT_FALSE(rtp[i].rid);
    EXPECT_EQ(rtp[i].payload_type, video_pt);
    EXPECT_EQ(rtp[i].extended_sequence, seqs[i]);
    EXPECT_EQ(rtp[i].timestamp, static_cast<std::uint32_t>(seqs[i] * 3000));
    ASSERT_TRUE(rtp[i].abs_capture_time);
    EXPECT_EQ(rtp[i].abs_capture_time->ntp, 0x0102030405060708ull);
    EXPECT_EQ(rtp[i].marker, seqs[i] % 2 == 0);
    EXPECT_EQ(rtp[i].ssrc, tx->ssrc());
    EXPECT_EQ(text_of(rtp[i].payload), "frame " + std::to_string(seqs[i]));
  }

  // Audio on its own line.
  auto audio = net.a.rtc->stream_tx(o.audio);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(audio->write_rtp(rtp_write(111, 1, bytes_of("opus"))));
  net.run_for(100ms);
  rtp = net.events<MediaRtpPacket>(net.b);
  // Events accumulate, so the list still starts with the six video packets and the audio packet is
  // the last.
  ASSERT_EQ(rtp.back().mid, o.audio);
  EXPECT_EQ(rtp.back().payload_type, 111);
}

TEST(Facade, LostVideoIsRecoveredThroughNackAndRtx) {
  Network net;
  auto o = negotiate(net, true);
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));
  auto tx = net.a.rtc->stream_tx(o.video);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->rtx_ssrc());
  tx->set_retransmission(RetransmissionSettings{4096, 3s, 0.3});
  EXPECT_EQ(tx->retransmission(), (RetransmissionSettings{4096, 3s, 0.3}));
  const std::uint8_t pt = net.a.rtc->payload_table().front().pt;
  // Switched on after the connection is up. It hits both directions, so NACKs and retransmissions
  // can be lost too and recovery may need more than one try.
  net.loss = 0.05;
  const std::string payload(1000, 'v');
  std::uint64_t seq = 0;
  // 100 frames of 3 packets make 300, of which about 15 are lost on the first try at 5 percent.
  for (int frame = 0; frame < 100; ++frame) {
    for (int i = 0; i < 3; ++i, ++seq) ASSERT_TRUE(net.a.rtc->stream_tx(o.video)->write_rtp(rtp_write(pt, seq, bytes_of(payload))));
    net.run_for(33ms);
  }
  net.loss = 0;
  // Time for the last gaps to be reported and filled once the link is lossless again.
  net.run_for(2s);
  // A set, so a packet that arrives both directly and as a repair counts once. With seq at 300
  // after the loop, 300 distinct numbers mean that no gap is left.
  std::set<std::uint64_t> got;
  bool repaired = false;
  for (const auto& p : net.events<MediaRtpPacket>(net.b)) {
    got.insert(p.extended_sequence);
    repaired |= p.repaired;
  }
  EXPECT_EQ(got.size(), seq);
  EXPECT_TRUE(repaired);
  EXPECT_GT(net.a.rtc->stream_tx(o.video)->counters().rtx_packets, 0u);
  EXPECT_GT(net.b.rtc->stream_rx(o.video)->counters().nacks, 0u);
}

TEST(Facade, SimulcastLayersArriveWithTheirRids) {
  Network net;
  auto o = negotiate(net, true, SimulcastSend{{"0", "1", "2"}});
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));
  const std::uint8_t pt = net.a.rtc->payload_table().front().pt;
  EXPECT_FALSE(net.a.rtc->stream_tx(o.video)) << "a simulcast line has no stream without rid";
  std::set<std::uint32_t> ssrcs;
  for (std::string rid : {"0", "1", "2"}) {
    auto tx = net.a.rtc->stream_tx(o.video, rid);
    ASSERT_TRUE(tx) << rid;
    // Each layer needs an SSRC of its own; the set shrinks below three if two share one.
    ssrcs.insert(tx->ssrc());
    for (std::uint64_t seq = 10; seq < 13; ++seq)
      ASSERT_TRUE(tx->write_rtp(rtp_write(pt, seq, bytes_of("layer " + rid))));
  }
  EXPECT_EQ(ssrcs.size(), 3u);
  net.run_for(100ms);
  auto rtp = net.events<MediaRtpPacket>(net.b);
  // Three layers with sequence numbers 10 to 12 each.
  ASSERT_EQ(rtp.size(), 9u);
  for (const auto& p : rtp) {
    ASSERT_TRUE(p.rid);
    // The payload names the layer it was written to, so a packet credited to the wrong rid shows
    // up.
    EXPECT_EQ(text_of(p.payload), "layer " + *p.rid);
    EXPECT_EQ(p.mid, o.video);
  }
  for (std::string rid : {"0", "1", "2"}) EXPECT_TRUE(net.b.rtc->stream_rx(o.video, rid)) << rid;
  // Without a rid, a keyframe is asked of the layer that arrives now.
  EXPECT_FALSE(net.b.rtc->stream_rx(o.video));
  // Makes "1" the layer heard from last; in the loop above "2" was written last.
  ASSERT_TRUE(net.a.rtc->stream_tx(o.video, "1")->write_rtp(rtp_write(pt, 13, bytes_of("layer 1"))));
  net.run_for(20ms);
  auto current = net.b.rtc->current_stream_rx(o.video);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->rid(), "1");
  current->request_keyframe(KeyframeKind::Pli);
  ASSERT_TRUE(net.run_until([&] { return !net.events<KeyframeRequest>(net.a).empty(); }, 1s));
  EXPECT_EQ(net.events<KeyframeRequest>(net.a).front().rid, "1");
}

TEST(Facade, KeyframeRequestsReachTheSender) {
  struct Case {
    KeyframeKind kind;
  };
  for (Case c : {Case{KeyframeKind::Pli}, Case{KeyframeKind::Fir}}) {
    // A new network per kind, so the first KeyframeRequest found cannot be left over from the
    // other case.
    Network net;
    auto o = negotiate(net, true);
    ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));
    const std::uint8_t pt = net.a.rtc->payload_table().front().pt;
    // The receiver needs the sender's SSRC first.
    ASSERT_TRUE(net.a.rtc->stream_tx(o.video)->write_rtp(rtp_write(pt, 1, bytes_of("p"))));
    net.run_for(50ms);
    net.b.rtc->stream_rx(o.video)->request_keyframe(c.kind);
    ASSERT_TRUE(net.run_until([&] { return !net.events<KeyframeRequest>(net.a).empty(); }, 1s));
    auto k = net.events<KeyframeRequest>(net.a).front();
    EXPECT_EQ(k.mid, o.video);
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_FALSE(k.rid);
  }
}

TEST(Facade, StatisticsCountEveryDatagramEachInterval) {
  Network net;
  auto o = negotiate(net, true);
  ASSERT_TRUE(net.run_until([&] { return connected_with_channels(net); }));
  const std::uint8_t pt = net.a.rtc->payload_table().front().pt;
  const std::string payload(1000, 'v');
  for (std::uint64_t seq = 0; seq < 20; ++seq)
    ASSERT_TRUE(net.a.rtc->stream_tx(o.video)->write_rtp(
        rtp_write(pt, seq, bytes_of(payload))));
  // The writes above have not been pumped yet, so clearing here drops the events of the setup
  // while the packets still go out in the run below.
  net.a.events.clear();
  net.b.events.clear();
  net.run_for(3100ms);
  auto a = net.events<events::PeerStats>(net.a);
  auto b = net.events<events::PeerStats>(net.b);
  // The extra 100 ms lets the third report fall inside the run while the fourth stays outside.
  ASSERT_EQ(a.size(), 3u);
  ASSERT_GE(b.size(), 3u);
  // 20 payloads of 1000 bytes; headers come on top, so the total must be strictly larger.
  EXPECT_GT(a.back().bytes_sent, 20u * 1000u);
  // Nothing was lost: what one side sent by the last report, the other had received by its next one.
  EXPECT_LE(a[1].bytes_sent, b[2].bytes_received);
  // The reports of the two sides need not fall on the same instant, so each is compared with the
  // other side's following one.
  EXPECT_LE(b[1].bytes_sent, a[2].bytes_received);

  auto egress = net.events<MediaEgressStats>(net.a);
  auto ingress = net.events<MediaIngressStats>(net.b);
  ASSERT_FALSE(egress.empty());
  ASSERT_FALSE(ingress.empty());
  // Searched from the back to get the latest report, and by mid because the audio line may report
  // as well.
  auto video_out = std::find_if(egress.rbegin(), egress.rend(), [&](const auto& s) { return s.mid == o.video; });
  auto video_in = std::find_if(ingress.rbegin(), ingress.rend(), [&](const auto& s) { return s.mid == o.video; });
  ASSERT_NE(video_out, egress.rend());
  ASSERT_NE(video_in, ingress.rend());
  EXPECT_EQ(video_out->packets, 20u);
  EXPECT_EQ(video_in->packets, 20u);
  // A missing loss value turns into 1 and fails, so the receiver must really have computed one.
  EXPECT_EQ(video_in->loss.value_or(1), 0.0f);
  // Sender and receiver reports give the round trip of the simulated link (5 ms each way).
  ASSERT_TRUE(video_out->rtt);
  const double rtt_ms = std::chrono::duration<double, std::milli>(*video_out->rtt).count();
  EXPECT_NEAR(rtt_ms, 10.0, 2.0);
  ASSERT_TRUE(a.back().rtt);
}

TEST(Facade, IceThatNeverConnectsEndsTheConnection) {
  Network net;
  negotiate(net, false);
  // Set after negotiate, which passes descriptions directly and needs no network; from then on not
  // one datagram arrives.
  net.drop = [](bool, const Transmit&) { return true; };
  ASSERT_TRUE(net.run_until([&] { return !net.a.rtc->is_alive(); }, 120s));
  EXPECT_FALSE(net.events<events::Closed>(net.a).empty());
  auto states = net.events<events::IceConnectionStateChange>(net.a);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, IceState::Failed);
}

TEST(Facade, AnswerErrorsLeaveTheOfferUsable) {
  Network net;
  auto api = net.a.rtc->sdp_api();
  api.add_channel({"control", true, std::nullopt, "", false});
  auto applied = api.apply();
  ASSERT_TRUE(applied);
  // Well-formed SDP without a media line, so it parses, yet it cannot answer an offer that has a
  // data channel.
  auto bad = SdpAnswer::from_sdp_string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
  ASSERT_TRUE(bad);
  // Passed without std::move, because the same pending offer is used again for the good answer
  // below.
  EXPECT_FALSE(net.a.rtc->accept_answer(applied->second, *bad));
  auto answer = net.b.rtc->accept_offer(applied->first);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(net.a.rtc->accept_answer(std::move(applied->second), *answer));
  EXPECT_TRUE(net.run_until([&] { return has_open(net, net.b, "control"); }));
}

TEST(Facade, ParsesCandidateLinesWithOrWithoutPrefix) {
  struct Case {
    std::string_view line;
    bool ok;
    ice::CandidateKind kind;
  };
  // The accepted forms cover leading spaces, a trailing line break and a repeated "a=" prefix; the
  // refused ones are a TCP candidate and lines with nothing in them. For refused lines the kind is
  // a filler that is not compared.
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", true, ice::CandidateKind::Host},
      {"a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", true, ice::CandidateKind::Host},
      {"  a=candidate:2 1 udp 16777215 198.51.100.7 3478 typ relay raddr 0.0.0.0 rport 0\r\n", true,
       ice::CandidateKind::Relayed},
      {"a=a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", true, ice::CandidateKind::Host},
      {"candidate:1 1 tcp 2130706431 192.0.2.1 5000 typ host tcptype passive", false, {}},
      {"a=", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = Rtc::parse_candidate(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    if (r && c.ok) {
      EXPECT_EQ(r->kind, c.kind) << c.line;
    }
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << c.line;
    }
  }
}

TEST(Facade, AcceptsOnlyDatagramsForItsCandidates) {
  Network net;
  negotiate(net, false);
  const auto other = *SocketAddress::parse("10.9.9.9:1");
  // The first byte tells the protocols apart: 22 is a DTLS handshake record, 0x80 has RTP version
  // 2 in its top two bits, and 200 has version 3 there and fits neither.
  const std::vector<std::uint8_t> dtls = {22, 254, 253, 0, 0}, rtp = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, noise = {200, 1, 2};
  EXPECT_TRUE(net.b.rtc->accepts(net.a.address, net.b.address, dtls));
  EXPECT_TRUE(net.b.rtc->accepts(net.a.address, net.b.address, rtp));
  // The same DTLS bytes as above, refused purely because the local address is not one of b's
  // candidates.
  EXPECT_FALSE(net.b.rtc->accepts(net.a.address, other, dtls));
  EXPECT_FALSE(net.b.rtc->accepts(net.a.address, net.b.address, noise));
  EXPECT_FALSE(net.b.rtc->accepts(net.a.address, net.b.address, {}));
}

TEST(Facade, TrickledCandidateBeforeTheRemoteDescriptionIsKept) {
  // a's offer names no candidate; b learns a's address only from a line trickled before the offer.
  Network net(test_config(), /*add_candidates=*/false);
  ASSERT_TRUE(net.b.rtc->add_local_candidate(*ice::Candidate::host(net.b.address, "udp")));
  auto api = net.a.rtc->sdp_api();
  api.add_channel({"control", true, std::nullopt, "", false});
  auto applied = api.apply();
  ASSERT_TRUE(applied);
  // Added after apply(), so the offer already made does not list it.
  ASSERT_TRUE(net.a.rtc->add_local_candidate(*ice::Candidate::host(net.a.address, "udp")));
  auto line = ice::Candidate::host(net.a.address, "udp")->to_sdp_string();
  // Reaches b before accept_offer, when b has no remote description yet. Without b holding on to
  // it, the signalling would never tell b where a is.
  ASSERT_TRUE(net.b.rtc->add_remote_candidate(*Rtc::parse_candidate("a=" + line)));
  auto answer = net.b.rtc->accept_offer(applied->first);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(net.a.rtc->accept_answer(std::move(applied->second), *answer));
  EXPECT_TRUE(net.run_until([&] { return has_open(net, net.b, "control") && has_open(net, net.a, "control"); }));
}

}  // namespace
}  // namespace tavimo::rtc
