/*
 * Drives two SecureTransport endpoints through DTLS, SCTP and data channels over a SecureLink,
 * mostly on a manual clock. A test opens channels, sends, and then calls run_until with a
 * condition on the events gathered for each side. The checks that follow compare those events with
 * what was sent. The loss test runs in real time instead, because the SCTP stack keeps its own
 * timers. SRTP and the DCEP message format are tested at the end, the latter without any link.
 */
#include "rtc/sctp/dcep.hpp"
#include "secure_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::events_of;
using testing::run_until;
using testing::run_until_in_real_time;
using testing::SecureLink;

const DataChannelParams kControl{.label = "control", .ordered = true, .reliability = Reliability::Reliable};
// Zero retransmissions: a message that is lost once is given up, not repeated.
const DataChannelParams kControlLossy{
    .label = "control-lossy", .ordered = false, .reliability = Reliability::MaxRetransmits, .reliability_parameter = 0};

// Counts upwards from seed and wraps at 256, so shifted, cut or swapped data shows up in a
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

bool has_open(const std::vector<SecureEvent>& events, std::uint16_t id) {
  for (const auto& o : events_of<ChannelOpen>(events)) {
    if (o.id == id) return true;
  }
  return false;
}

// Gives each test its own clock, so no test inherits time that another has used up.
struct Fixture : ::testing::Test {
  core::ManualClock clock;
};

using DataChannels = Fixture;

TEST_F(DataChannels, ControlChannelsOpenFromEitherSideWithParityIds) {
  for (bool opener_is_client : {true, false}) {
    SCOPED_TRACE(opener_is_client ? "client opens" : "server opens");
    SecureLink link(clock.now());
    SecureTransport& opener = link.side(opener_is_client);
    // No association exists yet, so the request has to be held and sent later, though the id is
    // already decided.
    auto control = opener.open_channel(kControl);  // before anything is connected
    ASSERT_TRUE(control);
    ASSERT_TRUE(run_until(clock, {&link}, [&] { return opener.dtls_state() == DtlsState::Connected; }, 10s));
    auto lossy = opener.open_channel(kControlLossy);  // after DTLS, maybe before SCTP is up
    ASSERT_TRUE(lossy);
    // The DTLS client uses even stream ids and the server odd ones, so both may open channels at
    // once without a clash. The second channel of the same side is 2 higher.
    const std::uint16_t parity = opener_is_client ? 0 : 1;
    EXPECT_EQ(*control, parity);
    EXPECT_EQ(*lossy, parity + 2);
    ASSERT_TRUE(run_until(
        clock, {&link},
        [&] {
          // Each side has to report both channels, the opener as well as its peer.
          return has_open(link.client_events, *control) && has_open(link.client_events, *lossy) &&
                 has_open(link.server_events, *control) && has_open(link.server_events, *lossy);
        },
        10s));
    for (bool side : {true, false}) {
      auto opens = events_of<ChannelOpen>(link.events(side));
      // Exactly two: an open must not be announced twice.
      ASSERT_EQ(opens.size(), 2u);
      // The far side learns label, order and reliability from the open message, so equality shows
      // that they survived the trip.
      for (const auto& o : opens) EXPECT_EQ(o.params, o.id == *control ? kControl : kControlLossy);
      EXPECT_TRUE(link.side(side).channel_open(*control));
      EXPECT_TRUE(link.side(side).channel_open(*lossy));
    }
  }
}

// Opens both control channels from the client and waits for them.
struct OpenLink {
  SecureLink link;
  std::uint16_t control = 0, lossy = 0;
  // remote_max is the message size limit handed to the link. The client opens both channels, so
  // control is 0 and lossy is 2. The wait uses EXPECT because ASSERT cannot return from a
  // constructor.
  OpenLink(core::ManualClock& clock, std::size_t remote_max = kDefaultRemoteMaxMessageSize)
      : link(clock.now(), remote_max) {
    control = *link.client->open_channel(kControl);
    lossy = *link.client->open_channel(kControlLossy);
    EXPECT_TRUE(run_until(
        clock, {&link},
        [&] { return link.client->channel_open(lossy) && link.server->channel_open(lossy); }, 20s));
  }
};

TEST_F(DataChannels, MessagesOfEverySizeAndKindArriveWholeBothWays) {
  OpenLink o(clock);
  struct Msg {
    std::size_t size;
    bool binary;
  };
  // Empty messages are listed as text and as binary because SCTP cannot carry a message of no
  // bytes, so they need special treatment on the way. The larger sizes do not fit into one
  // datagram and must be split and put together again.
  const Msg table[] = {{0, true}, {0, false}, {1, true}, {5, false}, {1119, true}, {1200, true},
                       {8192, true}, {8192, false}, {65536, true}};
  std::vector<ChannelMessage> want_at_server, want_at_client;
  for (bool lossy : {false, true}) {
    const std::uint16_t id = lossy ? o.lossy : o.control;
    for (const Msg& m : table) {
      // The 65536-byte message is tried on the reliable channel alone, which makes 9 + 8 = 17
      // messages in each direction.
      if (lossy && m.size > 8192) continue;
      auto a = pattern(m.size, std::uint8_t(m.size));
      // A different seed for each direction, so a message delivered to the wrong side would not
      // match.
      auto b = pattern(m.size, std::uint8_t(m.size + 1));
      ASSERT_TRUE(o.link.client->send_data(id, a, m.binary)) << m.size;
      ASSERT_TRUE(o.link.server->send_data(id, b, m.binary)) << m.size;
      // Recorded in sending order, which the check below relies on for the reliable channel.
      want_at_server.push_back({id, m.binary, a});
      want_at_client.push_back({id, m.binary, b});
    }
  }
  ASSERT_TRUE(run_until(
      clock, {&o.link},
      [&] {
        return events_of<ChannelMessage>(o.link.server_events).size() == want_at_server.size() &&
               events_of<ChannelMessage>(o.link.client_events).size() == want_at_client.size();
      },
      10s));
  // The reliable channel keeps order; the lossy one may not, so compare as sets per channel.
  auto check = [](std::vector<ChannelMessage> got, std::vector<ChannelMessage> want) {
    auto key = [](const ChannelMessage& m) { return std::tuple(m.id, m.binary, m.data); };
    auto less = [&](const ChannelMessage& x, const ChannelMessage& y) { return key(x) < key(y); };
    std::vector<ChannelMessage> got_control, want_control;
    for (auto& m : got) {
      // The remainder picks the control channel: it is id 0 or 1 depending on who opened it, and
      // lossy is 2 or 3.
      if (m.id % 4 == 0 || m.id % 4 == 1) got_control.push_back(m);
    }
    for (auto& m : want) {
      if (m.id % 4 == 0 || m.id % 4 == 1) want_control.push_back(m);
    }
    ASSERT_EQ(got_control.size(), want_control.size());
    for (std::size_t i = 0; i < got_control.size(); ++i) EXPECT_TRUE(key(got_control[i]) == key(want_control[i])) << i;
    // Sorting removes the arrival order, so what is left to compare is the content. The two lists
    // have equal length because the wait above demanded it.
    std::ranges::sort(got, less);
    std::ranges::sort(want, less);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(key(got[i]) == key(want[i])) << i;
  };
  check(events_of<ChannelMessage>(o.link.server_events), want_at_server);
  check(events_of<ChannelMessage>(o.link.client_events), want_at_client);
  // Even the 65536-byte message must travel in pieces that keep each datagram within 1200 bytes.
  EXPECT_LE(o.link.largest_datagram, 1200u);
}

TEST_F(DataChannels, PeerMaxMessageSizeIsHonoured) {
  OpenLink o(clock, 8192);
  EXPECT_TRUE(o.link.client->send_data(o.control, pattern(8192, 0)));
  // One byte over the limit is refused at once, by the sender itself. The wait for exactly one
  // message then shows that the 8192-byte one still arrives whole.
  auto r = o.link.client->send_data(o.control, pattern(8193, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::TooLarge);
  ASSERT_TRUE(run_until(
      clock, {&o.link}, [&] { return events_of<ChannelMessage>(o.link.server_events).size() == 1; }, 5s));
  EXPECT_EQ(events_of<ChannelMessage>(o.link.server_events)[0].data.size(), 8192u);
}

TEST_F(DataChannels, CloseFiresOnBothSidesAndFreesTheId) {
  for (bool closer_is_client : {true, false}) {
    SCOPED_TRACE(closer_is_client ? "client closes" : "server closes");
    OpenLink o(clock);
    SecureTransport& closer = o.link.side(closer_is_client);
    closer.close_channel(o.control);
    // Sending is refused as soon as close_channel returns, without waiting for the peer to
    // confirm.
    EXPECT_EQ(closer.send_data(o.control, pattern(3, 0)).error(), SendError::NotOpen);
    auto closed = [&](bool side) {
      for (const auto& c : events_of<ChannelClosed>(o.link.events(side))) {
        if (c.id == o.control) return true;
      }
      return false;
    };
    ASSERT_TRUE(run_until(clock, {&o.link}, [&] { return closed(true) && closed(false); }, 10s));
    EXPECT_FALSE(o.link.client->channel_open(o.control));
    EXPECT_FALSE(o.link.server->channel_open(o.control));
    // The other channel is untouched.
    EXPECT_TRUE(o.link.client->channel_open(o.lossy));
    // The side that closed and the side that was told end up alike: one closed event, not two.
    EXPECT_EQ(events_of<ChannelClosed>(o.link.client_events).size(), 1u);
    // The stream can carry a new channel.
    auto again = o.link.client->open_channel({.label = "again"});
    ASSERT_TRUE(again);
    // The client takes its lowest free even id, so getting the old one back proves that the id was
    // released.
    EXPECT_EQ(*again, o.control);
    ASSERT_TRUE(run_until(clock, {&o.link}, [&] { return o.link.server->channel_open(*again); }, 10s));
    // Sent from the server, to show that the reused stream works in that direction as well.
    ASSERT_TRUE(o.link.server->send_data(*again, pattern(10, 9)));
    ASSERT_TRUE(run_until(
        clock, {&o.link}, [&] { return !events_of<ChannelMessage>(o.link.client_events).empty(); }, 5s));
    EXPECT_EQ(events_of<ChannelMessage>(o.link.client_events).back().data, pattern(10, 9));
  }
}

TEST_F(DataChannels, ClosingTheConnectionClosesItsChannels) {
  OpenLink o(clock);
  o.link.client->close();
  run_until(clock, {&o.link}, [&] { return !events_of<TransportClosed>(o.link.server_events).empty(); }, 5s);
  EXPECT_EQ(events_of<TransportClosed>(o.link.server_events).size(), 1u);
  EXPECT_FALSE(o.link.server->channel_open(o.control));
  EXPECT_EQ(events_of<ChannelClosed>(o.link.server_events).size(), 2u);
  // The closing side reports its own two channels as closed too, so a caller can clean up in one
  // place.
  EXPECT_EQ(events_of<ChannelClosed>(o.link.client_events).size(), 2u);
  EXPECT_EQ(o.link.client->send_data(o.control, pattern(1, 0)).error(), SendError::NotOpen);
}

TEST_F(DataChannels, ReliableChannelSurvivesLossInOrderAndLossyNeverDuplicates) {
  OpenLink o(clock);
  // Set after the channels are open, so the handshake itself runs without loss.
  o.link.loss = 0.2;
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    // The message number goes into the first two bytes, low byte first, and the rest is filled up
    // to 300 bytes.
    std::vector<std::uint8_t> m{std::uint8_t(i), std::uint8_t(i >> 8)};
    m.resize(300, 7);
    ASSERT_TRUE(o.link.client->send_data(o.control, m));
    ASSERT_TRUE(o.link.client->send_data(o.lossy, m));
  }
  // Reads those numbers back from the server's events for one channel, in order of arrival.
  auto on = [&](std::uint16_t id) {
    std::vector<int> seen;
    for (const auto& m : events_of<ChannelMessage>(o.link.server_events)) {
      if (m.id == id) seen.push_back(m.data[0] | (m.data[1] << 8));
    }
    return seen;
  };
  // Real time: the resends of lost chunks wait for usrsctp's own clock.
  ASSERT_TRUE(run_until_in_real_time(clock, {&o.link}, [&] { return on(o.control).size() == kCount; }, 60s));
  std::vector<int> want(kCount);
  std::iota(want.begin(), want.end(), 0);
  // Equality with 0 to 199 rules out gaps, repeats and swaps together.
  EXPECT_EQ(on(o.control), want);
  auto lossy = on(o.lossy);
  // This channel is unordered, so the numbers are sorted first to bring any duplicates side by
  // side.
  std::ranges::sort(lossy);
  EXPECT_EQ(std::ranges::adjacent_find(lossy), lossy.end());
  EXPECT_LT(lossy.size(), std::size_t(kCount));  // with 20% loss and no retransmission some are gone
}

TEST_F(DataChannels, TenConnectionsInOneProcessStayIndependent) {
  // Held by pointer so that each link keeps its address: `all` stores raw pointers into them.
  std::vector<std::unique_ptr<OpenLink>> links;
  for (int i = 0; i < 10; ++i) links.push_back(std::make_unique<OpenLink>(clock));
  std::vector<testing::SecureLink*> all;
  for (auto& l : links) all.push_back(&l->link);
  for (int i = 0; i < 10; ++i) {
    // The fill depends on i, so data that strayed into another connection would be noticed. The
    // two directions use different channels and sizes.
    ASSERT_TRUE(links[i]->link.client->send_data(links[i]->control, pattern(2000, std::uint8_t(i))));
    ASSERT_TRUE(links[i]->link.server->send_data(links[i]->lossy, pattern(20, std::uint8_t(100 + i))));
  }
  // One connection goes away in the middle; the others do not notice.
  links[3].reset();
  // Removed at once, since run_until would otherwise follow a pointer to the destroyed link. links
  // keeps its empty slot, so the numbers of the others do not shift.
  all.erase(all.begin() + 3);
  auto done = [&] {
    for (int i = 0; i < 10; ++i) {
      if (!links[i]) continue;
      if (events_of<ChannelMessage>(links[i]->link.server_events).size() != 1) return false;
      if (events_of<ChannelMessage>(links[i]->link.client_events).size() != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(run_until(clock, all, done, 10s));
  for (int i = 0; i < 10; ++i) {
    if (!links[i]) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(events_of<ChannelMessage>(links[i]->link.server_events)[0].data, pattern(2000, std::uint8_t(i)));
    EXPECT_EQ(events_of<ChannelMessage>(links[i]->link.client_events)[0].data, pattern(20, std::uint8_t(100 + i)));
    // Tearing one association down must not end any of the rest.
    EXPECT_TRUE(events_of<SctpClosed>(links[i]->link.client_events).empty());
  }
}

TEST_F(DataChannels, AssociationThatNeverStartsIsReported) {
  // The server has no application line: DTLS connects, SCTP INITs go unanswered until they time out.
  auto cc = testing::make_certificate(), sc = testing::make_certificate();
  SecureLink link(clock.now());
  // Replaces the link's own server with one that has data channels switched off. Each side is
  // given the other's fingerprint, so DTLS can still succeed.
  link.server.emplace(*SecureTransport::create(
      {.certificate = sc, .role = DtlsRole::Server, .remote_fingerprints = {cc->fingerprint()}, .data_channels = false},
      clock.now()));
  link.client.emplace(*SecureTransport::create(
      {.certificate = cc, .role = DtlsRole::Client, .remote_fingerprints = {sc->fingerprint()}}, clock.now()));
  auto id = link.client->open_channel(kControl);
  // The client cannot know yet that nobody will answer, so opening works. The server refuses
  // locally.
  ASSERT_TRUE(id);
  EXPECT_FALSE(link.server->open_channel(kControl));
  // Ten minutes of simulated time leave room for the whole series of repeated INITs.
  ASSERT_TRUE(run_until(clock, {&link}, [&] { return !events_of<SctpClosed>(link.client_events).empty(); }, 10min));
  EXPECT_TRUE(events_of<ChannelOpen>(link.client_events).empty());
  EXPECT_TRUE(events_of<SctpConnected>(link.client_events).empty());
  // The failure stays within SCTP: DTLS is still connected, while the channel is unusable.
  EXPECT_EQ(link.client->dtls_state(), DtlsState::Connected);
  EXPECT_EQ(link.client->send_data(*id, pattern(1, 0)).error(), SendError::NotOpen);
}

TEST(SecureTransport, SrtpFlowsBothWaysWithKeysFromTheHandshake) {
  core::ManualClock clock;
  SecureLink link(clock.now());
  ASSERT_TRUE(run_until(clock, {&link}, [&] { return link.client->srtp_ready() && link.server->srtp_ready(); }, 10s));
  // An empty configuration is refused at creation, before any packet is sent.
  EXPECT_FALSE(SecureTransport::create({}, clock.now()));
  std::vector<std::uint8_t> rtp{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 42};
  auto payload = pattern(1000, 3);
  rtp.insert(rtp.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> rtcp{0x80, 201, 0, 1, 0, 0, 0, 42};
  ASSERT_TRUE(link.client->send_rtp(rtp));
  ASSERT_TRUE(link.server->send_rtcp(rtcp));
  // The condition is never true, so this simply lets 100 ms pass for the packets to travel. The
  // false result is expected and ignored.
  run_until(clock, {&link}, [&] { return false; }, 100ms);
  auto got_rtp = events_of<RtpReceived>(link.server_events);
  auto got_rtcp = events_of<RtcpReceived>(link.client_events);
  ASSERT_EQ(got_rtp.size(), 1u);
  ASSERT_EQ(got_rtcp.size(), 1u);
  // Byte for byte the packet that was sent: encryption and the added tag are gone again.
  EXPECT_EQ(got_rtp[0].packet, rtp);
  EXPECT_EQ(got_rtcp[0].packet, rtcp);
  auto connected = events_of<TransportConnected>(link.client_events);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].srtp_profile, SrtpProfile::AeadAes128Gcm);
  // STUN is not for this layer.
  EXPECT_FALSE(link.server->handle_datagram(std::vector<std::uint8_t>{0, 1, 0, 0}, clock.now()));
}

TEST(Dcep, OpenRoundTripsAndAckParses) {
  const DataChannelParams table[] = {
      kControl,
      kControlLossy,
      {.label = "", .protocol = "", .ordered = true, .reliability = Reliability::MaxLifetime,
       .reliability_parameter = 1500, .priority = 512},
      {.label = "çanal ✓", .protocol = "proto", .ordered = false, .reliability = Reliability::Reliable},
  };
  // The table includes an empty label, a lifetime limit with a priority, and a label with
  // multi-byte characters, whose length has to be counted in bytes.
  for (const auto& p : table) {
    auto bytes = encode_dcep_open(p);
    auto parsed = parse_dcep(bytes);
    ASSERT_TRUE(parsed) << p.label;
    ASSERT_TRUE(std::holds_alternative<DcepOpen>(*parsed));
    EXPECT_EQ(std::get<DcepOpen>(*parsed).params, p);
  }
  // RFC 8832 layout of "control-lossy": unordered partial reliable (rexmit), 0 retransmissions.
  auto lossy = encode_dcep_open(kControlLossy);
  ASSERT_GE(lossy.size(), 12u);
  EXPECT_EQ(lossy[0], 0x03);
  // 0x80 marks unordered and 0x01 a limit on retransmissions. Byte 9 is the low half of the label
  // length, and "control-lossy" has 13 bytes.
  EXPECT_EQ(lossy[1], 0x81);
  EXPECT_EQ(lossy[9], 13);
  auto ack = parse_dcep(encode_dcep_ack());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));
}

TEST(Dcep, RejectsMalformedMessages) {
  // 12 header bytes plus "ab" and "c": 15 in all. The cases are built from this one valid message.
  auto good = encode_dcep_open({.label = "ab", .protocol = "c"});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // The two lengths must account for the message exactly, so 14 and 16 bytes are both wrong.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1), longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"empty", {}},
      {"unknown type", {0x04}},
      {"ack with payload", {0x02, 0x00}},
      {"short header", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"truncated label/protocol", truncated},
      {"trailing bytes", longer},
      {"unknown channel type", with(1, 0x03)},
      {"label length too large", with(9, 0xff)},
      {"protocol length too large", with(10, 0x01)},
  };
  // Setting byte 10 changes the protocol length from 1 to 0x0101 = 257, far more than what
  // follows.
  for (const auto& c : cases) EXPECT_FALSE(parse_dcep(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tavimo::rtc
