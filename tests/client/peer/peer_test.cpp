/*
 * Exercises one Peer through its public calls without a live connection: offers and answers
 * against a plain Rtc stack, remote candidates, the flags for relayed traffic, TURN requests and
 * release, and send errors. Time comes from a ManualClock that the tests move by hand. The send
 * tests share one path: a ScriptedRelay holds the requests, handle_timeout collects them through
 * tick, and the next poll_output sends them from the peer's real socket, in several tests to a
 * FakeServer that reads them back.
 */
#include "client/peer/peer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "client/peer/address.hpp"
#include "client/peer/peer_config.hpp"
#include "client/peer/turn_relay.hpp"
#include "core/log.hpp"
#include "peer_support.hpp"

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::bytes;

const std::string kRelayLine = "candidate:1 1 udp 16777215 10.0.0.1 5000 typ relay raddr 0.0.0.0 rport 0";
// Counts as non-STUN traffic, so unlike a connectivity check it moves the route flags.
const std::vector<std::uint8_t> kDtls = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class PeerTest : public ::testing::Test {
protected:
  // host asks for a host candidate made from the socket's own address. Port 0 gives each peer a
  // free port.
  Peer make(bool host = true) {
    auto p = Peer::create(io.get_executor(), peer_config(true), addr("127.0.0.1:0"), host, clock);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  // A plain stack on the other side, with a host candidate of its own.
  rtc::Rtc remote_stack() {
    // This stack has no socket: a test takes its datagrams from poll_output and hands them to the
    // peer itself. Nothing listens on kRemoteHost.
    auto r = rtc::Rtc::create(peer_config(true), clock.now());
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->add_local_candidate(*rtc::ice::Candidate::host(kRemoteHost, "udp")));
    return std::move(*r);
  }
  std::string answer_from(rtc::Rtc& remote, const std::string& offer) {
    auto answer = remote.accept_offer(*rtc::SdpOffer::from_sdp_string(offer));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer->to_sdp_string();
  }

  // A scripted TURN client on `peer` whose server is `server`.
  test::ScriptedRelay& scripted_turn(Peer& peer, const rtc::SocketAddress& server) {
    auto relay = std::make_unique<test::ScriptedRelay>();
    // Taken before the move, because the peer owns the relay from set_turn on. The reference is
    // good for as long as the peer keeps that relay.
    auto& scripted = *relay;
    relay->server_addr = server;
    peer.set_turn(std::move(relay));
    return scripted;
  }

  const rtc::SocketAddress kRemoteHost = addr("10.0.0.2:6000");
  // A fixture member, so it outlives the peers that a test body creates on it.
  boost::asio::io_context io;
  // Stands still until a test advances it.
  core::ManualClock clock;
};

TEST_F(PeerTest, FreshPeer) {
  auto peer = make();
  EXPECT_EQ(peer.relay_usage(), 0);
  EXPECT_FALSE(peer.is_relayed());
  ASSERT_EQ(peer.sockets().size(), 1u);
  ASSERT_EQ(peer.local_addrs().size(), 1u);
  // Port 0 was asked for, so the reported address has to carry the port the system chose.
  EXPECT_NE(peer.local_addrs()[0].port, 0);
  EXPECT_EQ(peer.local_addrs()[0], to_socket_address(peer.sockets()[0]->local_endpoint()));
  EXPECT_FALSE(peer.request_keyframe());
  EXPECT_FALSE(peer.write_media_plain(true, {}));
  EXPECT_EQ(peer.take_longest_send_wait(clock.now()), Duration::zero());
}

TEST_F(PeerTest, HostCandidateOfAnUnspecifiedAddressIsRefused) {
  auto p = Peer::create(io.get_executor(), peer_config(true), addr("0.0.0.0:0"), true, clock);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, PeerError::Kind::Rtc);
  // Binding to the unspecified address works; it is the host candidate that makes the call above
  // fail.
  EXPECT_TRUE(Peer::create(io.get_executor(), peer_config(true), addr("0.0.0.0:0"), false, clock));
}

// Follows the pending offer through its life: create_offer makes or replaces it, and the first
// accept_answer uses it up, whether the answer is good or bad.
TEST_F(PeerTest, AnswerNeedsAPendingOffer) {
  auto peer = make();
  auto remote = remote_stack();
  const std::string no_offer = "answer without a pending offer";
  EXPECT_EQ(peer.accept_answer("v=0").error().to_string(), no_offer);

  // An answer that does not parse still uses up the offer.
  ASSERT_TRUE(peer.create_offer(rtc::Direction::SendOnly, true, {}));
  EXPECT_EQ(peer.accept_answer("garbage").error().kind, PeerError::Kind::Rtc);
  EXPECT_EQ(peer.accept_answer("garbage").error().to_string(), no_offer);

  // A new offer replaces an unanswered one; its answer is taken once.
  ASSERT_TRUE(peer.create_offer(rtc::Direction::SendOnly, true, {}));
  auto offer = peer.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer);
  ASSERT_TRUE(peer.accept_answer(answer_from(remote, *offer)));
  EXPECT_FALSE(peer.has_pending_offer());
  EXPECT_EQ(peer.accept_answer(answer_from(remote, *offer)).error().to_string(), no_offer);

  EXPECT_EQ(peer.codec_of_payload(127), rtc::Codec::H264);
  EXPECT_EQ(peer.codec_of_payload(111), rtc::Codec::Opus);
  EXPECT_EQ(peer.codec_params(111)->clock_rate, 48000u);
  // Payload type 0 is in no entry of the configuration.
  EXPECT_EQ(peer.codec_of_payload(0), std::nullopt);
}

TEST_F(PeerTest, AnswerSetsVideoRetransmissionAndRefusedWritesReportFalse) {
  auto peer = make();
  auto remote = remote_stack();
  // Layer numbers turn into rid names: 0 and 1 become the streams "0" and "1".
  std::vector<std::uint64_t> layers = {0, 1};
  auto offer = peer.create_offer(rtc::Direction::SendOnly, true, layers);
  ASSERT_TRUE(peer.accept_answer(answer_from(remote, *offer)));
  const auto& video = *peer.state().video_mid;
  for (const char* rid : {"0", "1"}) {
    // Asked for by rid, because each simulcast layer has a stream of its own and the settings must
    // reach both.
    auto stream = peer.stack().stream_tx(video, rid);
    ASSERT_TRUE(stream) << rid;
    EXPECT_EQ(stream->retransmission(), (rtc::RetransmissionSettings{4096, 3s, 0.3}));
  }
  // The streams exist, but the stack refuses media before the connection is up.
  MediaPacket packet;
  packet.payload_type = 127;
  packet.rid = "0";
  EXPECT_FALSE(peer.write_media_plain(true, packet));
  packet.rid = "7";  // no such layer
  EXPECT_FALSE(peer.write_media_plain(true, packet));
}

TEST_F(PeerTest, OfferSetsChannelsAndMidsAndChannelsWaitForTheirOpenEvent) {
  auto peer = make();
  std::vector<std::uint64_t> layers = {0, 2};
  auto offer = peer.create_offer(rtc::Direction::SendOnly, false, layers);
  ASSERT_TRUE(offer);
  // The layer numbers are kept as they are: 0 and 2 are not renumbered to 0 and 1.
  EXPECT_NE(offer->find("a=simulcast:send 0;2"), std::string::npos);
  EXPECT_TRUE(peer.state().video_mid);
  EXPECT_FALSE(peer.state().audio_mid);
  EXPECT_TRUE(peer.state().channels.slots[0].id && peer.state().channels.slots[1].id);
  for (std::size_t channel : {0u, 1u, 2u}) {
    auto sent = peer.send_data(channel, bytes("x"));
    // Two results in one: the call itself succeeds, and the bool inside says that the message was
    // not taken because the channel is not open.
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent) << channel;
  }
  // Audio is written only with an audio line.
  EXPECT_FALSE(peer.write_media_plain(false, {}));
}

TEST_F(PeerTest, RemoteCandidatesWithOrWithoutPrefix) {
  struct Row {
    std::string line;
    bool ok;
    bool relay;
  };
  // The first two rows differ only in prefix, blanks and line end, and must give the same relay
  // address. A host candidate is accepted too but stays out of the relay set.
  const Row rows[] = {
      {"a=" + kRelayLine, true, true},
      {"  " + kRelayLine + "\r\n", true, true},
      {"a=candidate:2 1 udp 2130706431 10.0.0.9 7000 typ host", true, false},
      {"a=candidate:broken", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    // A new peer for each row, so an address added by an earlier row cannot satisfy the check.
    auto peer = make();
    auto added = peer.add_remote_candidate(r.line);
    EXPECT_EQ(added.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_TRUE(added.error().to_string().starts_with("rtc: "));
    }
    EXPECT_EQ(peer.remote_relay_addrs().contains(addr("10.0.0.1:5000")), r.relay);
  }
}

TEST(RelayCandidateAddrs, OnlyRelayCandidateLines) {
  std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 16777215 198.51.100.7 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
      "  a=candidate:2 1 udp 16777215 ::ffff:10.0.0.1 5000 typ relay raddr 0.0.0.0 rport 0  \n"
      "a=candidate:3 1 udp 2130706431 10.0.0.9 7000 typ host\r\n"
      "a=candidate:garbage\r\n"
      "candidate:4 1 udp 16777215 10.9.9.9 1 typ relay\r\n"  // not an attribute line
      "a=candidate:5 1 udp 16777215 10.0.0.5 5005 typ relay";
  EXPECT_EQ(relay_candidate_addrs(sdp), (std::vector<rtc::SocketAddress>{addr("198.51.100.7:3478"),
                                                                          addr("10.0.0.1:5000"), addr("10.0.0.5:5005")}));
}

// Each step starts from the flags the one before it left, so the order of the steps matters.
// relay_usage is a sum: 1 when the last such datagram came through our own relay, 2 when its
// source is a relay address of the other side.
TEST_F(PeerTest, RouteFlagsFollowNonStunDatagramsOnly) {
  auto peer = make();
  auto remote = remote_stack();
  const auto server = addr("198.51.100.1:3478");
  const auto relayed = addr("198.51.100.1:50000");
  auto relay = std::make_unique<test::ScriptedRelay>();
  // The peer takes the relay over below, but the test still has to change its answers between
  // steps.
  auto* scripted = relay.get();
  relay->server_addr = server;
  relay->relayed_addr = relayed;
  peer.set_turn(std::move(relay));
  ASSERT_TRUE(peer.stack().add_local_candidate(*rtc::ice::Candidate::relayed(relayed, peer.local_addrs()[0], "udp")));
  ASSERT_TRUE(peer.add_remote_candidate("a=" + kRelayLine));
  auto offer = peer.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(peer.accept_answer(answer_from(remote, *offer)));

  // DTLS through our relay from the other side's relay.
  scripted->next_input = {RelayInput::Kind::Relayed, addr("10.0.0.1:5000"), kDtls};
  // The scripted input stands in for these bytes, so the peer has to report the source inside the
  // relay message and not the server.
  auto from = peer.handle_datagram(server, bytes("ignored"));
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, addr("10.0.0.1:5000"));
  // Through our relay, and from the other side's: 1 + 2.
  EXPECT_EQ(peer.relay_usage(), 3);

  // A connectivity check from the other side changes neither flag.
  std::optional<rtc::Transmit> check;
  // Steps the remote stack by hand: each timeout it asks for is reached by moving the clock, until
  // it has a datagram to send. The limit of 50 keeps a silent stack from looping for ever.
  for (int i = 0; i < 50 && !check; ++i) {
    auto out = remote.poll_output();
    ASSERT_TRUE(out);
    if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
      check = *t;
    } else if (auto* timeout = std::get_if<rtc::Timeout>(&*out)) {
      clock.advance_to(timeout->at);
      ASSERT_TRUE(remote.handle_timeout(timeout->at));
    }
  }
  ASSERT_TRUE(check);
  // STUN messages start with a byte from 0 to 3, which tells them apart from DTLS on the same
  // socket.
  ASSERT_LT(check->contents[0], 4);
  // The same host as kRemoteHost, in the form in which a dual-stack socket reports an IPv4 source.
  auto mapped_remote = addr("[::ffff:10.0.0.2]:6000");
  auto stun_from = peer.handle_datagram(mapped_remote, check->contents);
  ASSERT_TRUE(stun_from);
  EXPECT_EQ(*stun_from, kRemoteHost);  // taken by the stack, reported canonically
  EXPECT_EQ(peer.last_remote(), addr("10.0.0.1:5000"));
  EXPECT_EQ(peer.relay_usage(), 3);

  // Direct DTLS from an IPv4-mapped source: recorded as IPv4, compared so with the relay set.
  auto direct = peer.handle_datagram(addr("[::ffff:10.0.0.1]:5000"), kDtls);
  ASSERT_TRUE(direct);
  EXPECT_EQ(peer.last_remote(), addr("10.0.0.1:5000"));
  // It came straight to the socket, so the 1 for our relay is gone; the source is still a relay of
  // the other side, which leaves 2.
  EXPECT_EQ(peer.relay_usage(), 2);
  // One of the two flags is enough.
  EXPECT_TRUE(peer.is_relayed());

  // From the server's address but not TURN: a direct datagram of the server.
  scripted->next_input = {RelayInput::Kind::NotTurn, {}, {}};
  ASSERT_TRUE(peer.handle_datagram(server, kDtls));
  EXPECT_EQ(peer.last_remote(), server);
  // The server's address is not among the remote relay addresses and the datagram was not relayed,
  // so neither flag is left.
  EXPECT_EQ(peer.relay_usage(), 0);

  // Consumed by the TURN client: nothing for the stack.
  scripted->next_input = {RelayInput::Kind::Consumed, {}, {}};
  // The star opens the outer result: the call succeeded, and there is no source to report.
  EXPECT_EQ(*peer.handle_datagram(server, kDtls), std::nullopt);

  // Relayed before the relayed address is known: dropped.
  scripted->relayed_addr.reset();
  scripted->next_input = {RelayInput::Kind::Relayed, addr("10.0.0.1:5000"), kDtls};
  EXPECT_EQ(*peer.handle_datagram(server, kDtls), std::nullopt);
  // A dropped datagram leaves the route as it was.
  EXPECT_EQ(peer.last_remote(), server);
}

TEST_F(PeerTest, DatagramTheStackDoesNotTakeIsNotAnError) {
  auto peer = make();
  // Starts with a byte in the STUN range, but what follows is no STUN message.
  auto taken = peer.handle_datagram(addr("10.0.0.3:1"), bytes("\x01\x01 not a stun message"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::nullopt);
  EXPECT_EQ(peer.last_remote(), std::nullopt);
}

// A socket of the test standing in for the TURN server.
struct FakeServer {
  explicit FakeServer(boost::asio::io_context& io) : socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Lets drain stop at an empty queue where a blocking receive would wait for one more datagram.
    socket.non_blocking(true);
  }
  rtc::SocketAddress address() const { return to_socket_address(socket.local_endpoint()); }
  // Returns what has already arrived, one string per datagram. It can be called right after a
  // send, because loopback puts a datagram into the receiver's queue before the send returns.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[2048];
    boost::system::error_code ec;
    for (;;) {
      auto n = socket.receive(boost::asio::buffer(buf), 0, ec);
      // With nothing left to read this is the would-block error, the normal way out.
      if (ec) return out;
      out.emplace_back(buf, n);
    }
  }
  boost::asio::ip::udp::socket socket;
};

TEST_F(PeerTest, DropSendsTheReleaseOnceWithoutWaiting) {
  FakeServer server(io);
  int releases = 0;
  {
    auto peer = make();
    auto relay = std::make_unique<test::ScriptedRelay>();
    relay->server_addr = server.address();
    relay->relayed_addr = addr("198.51.100.1:50000");
    relay->release = bytes("release");
    relay->releases = &releases;
    peer.set_turn(std::move(relay));
    Peer moved(std::move(peer));  // only the Peer that holds the client releases it
  }
  // Both Peers are destroyed by now, so a release by the moved-from one would make this 2.
  EXPECT_EQ(releases, 1);
  // The io_context was never run, so the release must have been sent by the destructor itself.
  EXPECT_EQ(server.drain(), std::vector<std::string>{"release"});
}

TEST_F(PeerTest, UnallocatedTurnClientPassesServerDatagramsOnAndReleasesNothing) {
  FakeServer server(io);
  {
    auto peer = make();
    // The real TURN client this time. The test never answers it, so it gets no allocation.
    peer.set_turn(turn_relay(TurnClient("user", "secret", server.address())));
    // Too short for a TURN message: the stack gets it as the server's own datagram.
    auto taken = peer.handle_datagram(server.address(), kDtls);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, server.address());
    EXPECT_EQ(peer.last_remote(), server.address());
    EXPECT_FALSE(peer.state().via_own_relay);
  }
  // Without an allocation there is nothing to release, so destroying the peer sent nothing.
  EXPECT_TRUE(server.drain().empty());
}

TEST_F(PeerTest, TurnRequestsGoToTheServerOnTheNextPoll) {
  FakeServer server(io);
  auto peer = make();
  auto* scripted = &scripted_turn(peer, server.address());
  scripted->requests = {bytes("\x01\x09 bind one"), bytes("\x01\x04 refresh")};
  // Ticks the relay, which hands over its requests; the poll below sends them.
  ASSERT_TRUE(peer.handle_timeout(clock.now()));
  auto out = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_TRUE(out) << out.error().to_string();
  // Sent datagrams are not an output of their own: the same poll goes on to the timeout.
  EXPECT_EQ(out->kind, PeerOutput::Kind::Timeout);
  EXPECT_EQ(server.drain(), (std::vector<std::string>{"\x01\x09 bind one", "\x01\x04 refresh"}));
}

// More datagrams than one sendmmsg takes: all leave, in order, in the one poll.
TEST_F(PeerTest, APollsDatagramsLeaveInOrderAcrossSendBatches) {
  FakeServer server(io);
  auto peer = make();
  auto* scripted = &scripted_turn(peer, server.address());
  std::vector<std::string> expected;
  // Two full batches and three datagrams more, so the order is checked across batch boundaries and
  // in the rest.
  for (std::size_t i = 0; i < 2 * kSendBatch + 3; ++i) {
    expected.push_back("\x01\x04 refresh " + std::to_string(i));
    scripted->requests.push_back(bytes(expected.back()));
  }
  ASSERT_TRUE(peer.handle_timeout(clock.now()));
  auto out = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->kind, PeerOutput::Kind::Timeout);
  EXPECT_EQ(server.drain(), expected);
}

// Datagrams of one size to one destination leave as one segmented send; a socket that cannot segment
// (here: without UDP checksums, which the kernel refuses for GSO) still sends them all, one by one.
TEST_F(PeerTest, EqualDatagramsToOneDestinationArriveWithOrWithoutSegmentation) {
  for (const bool checksums : {true, false}) {
    SCOPED_TRACE(checksums ? "segmented" : "without UDP checksums");
    // A new server and peer for each round, because the option set below stays on the socket.
    FakeServer server(io);
    auto peer = make();
    if (!checksums) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(peer.sockets()[0]->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    auto* scripted = &scripted_turn(peer, server.address());
    std::vector<std::string> expected;
    // Twelve datagrams of 1003 bytes, each filled with its own letter so that a swap shows. The
    // shorter one after them still fits a segmented send, where only the last segment may be
    // smaller.
    for (int i = 0; i < 12; ++i) expected.push_back(std::string("\x01\x04 ") + std::string(1000, char('a' + i)));
    expected.push_back("\x01\x04 shorter last");
    for (const auto& e : expected) scripted->requests.push_back(bytes(e));
    ASSERT_TRUE(peer.handle_timeout(clock.now()));
    auto out = test::run_to_end(io, peer.poll_output(5s));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(server.drain(), expected);
    // Falling back to single sends is not counted as a loss.
    EXPECT_EQ(peer.send_errors().dropped, 0u);
  }
}

TEST_F(PeerTest, TransientSendErrorsDropTheDatagramAndAreLoggedOncePerSecond) {
  core::log::Capture capture;
  auto peer = make();
  auto* scripted = &scripted_turn(peer, addr("255.255.255.255:3478"));  // a broadcast without SO_BROADCAST: EACCES

  // One round of the send path: the requests are queued on the relay, collected by the tick, and
  // tried in one poll.
  auto poll_with = [&](std::size_t requests) {
    for (std::size_t i = 0; i < requests; ++i) scripted->requests.push_back(bytes("\x01\x04 r"));
    EXPECT_TRUE(peer.handle_timeout(clock.now()));
    return test::run_to_end(io, peer.poll_output(5s));
  };
  auto first = poll_with(3);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->kind, PeerOutput::Kind::Timeout);
  EXPECT_EQ(peer.send_errors().dropped, 3u);
  // Three drops but one line: the failures inside the same second are only counted.
  EXPECT_EQ(capture.find("udp send failed").size(), 1u);

  // At 999 ms the second is not over, so the fourth drop is silent; one millisecond later the
  // fifth is logged.
  clock.advance(999ms);
  ASSERT_TRUE(poll_with(1));
  EXPECT_EQ(capture.find("udp send failed").size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(poll_with(1));
  auto logged = capture.find("udp send failed");
  ASSERT_EQ(logged.size(), 2u);
  // A running total, not the count since the last line: 3 + 1 + 1.
  EXPECT_EQ(*logged[1].field("dropped"), "5");
  EXPECT_NE(logged[1].field("err"), nullptr);
}

TEST_F(PeerTest, OtherSendErrorsEndThePollButKeepTheRestQueued) {
  FakeServer server(io);
  auto peer = make();
  auto* scripted = &scripted_turn(peer, addr("[::1]:3478"));  // an IPv6 destination on the IPv4 socket
  scripted->requests = {bytes("one"), bytes("two")};
  ASSERT_TRUE(peer.handle_timeout(clock.now()));
  auto out = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PeerError::Kind::Io);
  EXPECT_TRUE(out.error().to_string().starts_with("io: "));
  // An error of this kind goes back to the caller and is not counted as a drop.
  EXPECT_EQ(peer.send_errors().dropped, 0u);
  // The other one waits for the next poll, which meets the same error; then nothing is left.
  auto again = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PeerError::Kind::Io);
  // Two requests gave two errors, so a datagram that failed is not tried again.
  auto last = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->kind, PeerOutput::Kind::Timeout);
}

TEST_F(PeerTest, ClosedSocketEndsThePoll) {
  auto peer = make();
  auto* scripted = &scripted_turn(peer, addr("127.0.0.1:9"));
  // Closed before the requests are collected; handle_timeout still succeeds, and the poll is where
  // the error appears.
  peer.sockets()[0]->close();
  scripted->requests = {bytes("one")};
  ASSERT_TRUE(peer.handle_timeout(clock.now()));
  auto out = test::run_to_end(io, peer.poll_output(5s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PeerError::Kind::Io);
  EXPECT_EQ(peer.send_errors().dropped, 0u);
}

TEST_F(PeerTest, ClosedOnEveryPollOnceTheStackIsGone) {
  auto peer = make();
  peer.stack().disconnect();
  // Polled twice, because Closed has to last: a caller that polls again gets the same answer.
  for (int i = 0; i < 2; ++i) {
    auto out = test::run_to_end(io, peer.poll_output(5s));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, PeerOutput::Kind::Closed);
  }
}

}  // namespace
}  // namespace tavimo::client
