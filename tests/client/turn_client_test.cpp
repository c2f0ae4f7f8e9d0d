/*
 * Exercises TurnClient without sockets: the client builds request bytes, a FakeTurnServer builds
 * the answers, and a ManualClock supplies the time. A client first goes through allocate_request
 * and handle_allocate_answer. After that, wrap sends data or starts a channel bind, tick returns
 * the refreshes, rebinds and repeats that are due, and handle_datagram takes in answers and
 * relayed data. Nothing happens in the background, so a deadline has an effect only once a test
 * moves the clock and calls tick. The tests pin down that schedule, the signing in both
 * directions, and what is kept or forgotten after errors, silence and release.
 */
#include "client/turn_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "fake_turn_server.hpp"

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::Bytes;
using testing::FakeTurnServer;
using Sign = FakeTurnServer::Sign;
namespace stun = rtc::stun;

std::uint16_t channel_number_of(const stun::Message& m) {
  const auto* a = m.find(stun::attr::kChannelNumber);
  EXPECT_TRUE(a && a->value.size() == 4);
  // The number is in the first two bytes, high byte first, and the other two are reserved: 40 00
  // 00 00 gives 0x4000. A missing attribute fails the test and yields 0, which is no valid
  // channel.
  return a ? static_cast<std::uint16_t>(a->value[0] << 8 | a->value[1]) : 0;
}

class TurnClientTest : public ::testing::Test {
protected:
  core::ManualClock clock;
  FakeTurnServer server;
  // Built from `server`, so it has to be declared after it: members are initialised in declaration
  // order.
  TurnClient client = server.client();
  const SocketAddress peer_a = addr("203.0.113.7:40000");
  const SocketAddress peer_b = addr("[2001:db8::7]:40001");

  core::Instant now() const { return clock.now(); }
  void allocate(std::optional<std::uint32_t> lifetime = std::nullopt) { server.allocate(client, now(), lifetime); }
  // The ChannelBind for `peer`, answered with success.
  void bind(const SocketAddress& peer) {
    auto request = client.wrap(peer, Bytes{1, 2, 3}, now());
    // A failed ASSERT in this helper returns from the helper alone, and the calling test goes on.
    // The wrap itself gave a ChannelBind request, not a frame with the three bytes, because the
    // peer had no channel yet.
    ASSERT_EQ(FakeTurnServer::read(request).method(), stun::method::kChannelBind);
    EXPECT_EQ(client.handle_datagram(server.success(request), now()).kind, TurnInput::Kind::Consumed);
    ASSERT_TRUE(client.channel_bound(peer));
  }
};

TEST_F(TurnClientTest, FirstAllocateIsUnauthenticatedThenCarriesTheLongTermCredentials) {
  auto first = client.allocate_request();
  auto m = FakeTurnServer::read(first);
  EXPECT_EQ(m.type, 0x0003);
  EXPECT_TRUE(m.has_fingerprint);
  EXPECT_FALSE(m.find(stun::attr::kUsername));
  EXPECT_FALSE(m.integrity_offset);
  ASSERT_TRUE(m.find(stun::attr::kRequestedTransport));
  // 17 is the IP protocol number of UDP; the three bytes after it are reserved.
  EXPECT_EQ(m.find(stun::attr::kRequestedTransport)->value, (Bytes{17, 0, 0, 0}));

  // The 401 brings the realm and the nonce, without which no request can be signed, so the first
  // Allocate has to go out without credentials.
  EXPECT_EQ(client.handle_allocate_answer(server.unauthorized(first), now()), AllocateAnswer::retry());
  auto second = client.allocate_request();
  EXPECT_NE(FakeTurnServer::read(second).transaction_id, m.transaction_id);
  EXPECT_TRUE(server.signed_by_client(second));
  EXPECT_EQ(FakeTurnServer::read(second).text(stun::attr::kNonce), "nonce-1");
  // The answer to the first request no longer counts.
  EXPECT_EQ(client.handle_allocate_answer(server.success(first), now()).error.kind, TurnError::Kind::NotTheAnswer);
  // The late answer to the first request did not clear the second one, which can still be
  // answered.
  EXPECT_EQ(client.handle_allocate_answer(server.success(second), now()), AllocateAnswer::allocated(server.relayed));
  EXPECT_EQ(client.relayed(), server.relayed);
}

TEST_F(TurnClientTest, LongTermKeyIsMd5OfUserRealmPassword) {
  // MD5("user:realm:pass")
  const std::string realm = "realm";
  auto key = long_term_key("user", {reinterpret_cast<const std::uint8_t*>(realm.data()), realm.size()}, "pass");
  const LongTermKey expected{0x84, 0x93, 0xfb, 0xc5, 0x3b, 0xa5, 0x82, 0xfb,
                             0x4c, 0x04, 0x4c, 0x45, 0x6b, 0xdc, 0x40, 0xeb};
  EXPECT_EQ(key, expected);
}

TEST_F(TurnClientTest, AllocateErrorAnswers) {
  using K = TurnError::Kind;
  // Second 401 once the key is known.
  {
    // Each block takes a client of its own, as a known key or an awaited request left over from
    // one case would change the next.
    auto c = server.client();
    ASSERT_EQ(c.handle_allocate_answer(server.unauthorized(c.allocate_request()), now()), AllocateAnswer::retry());
    // The first 401 only asks for credentials. One that comes after they were sent means that they
    // are wrong, and trying again would repeat without end.
    EXPECT_EQ(c.handle_allocate_answer(server.unauthorized(c.allocate_request()), now()),
              AllocateAnswer::failed(K::CredentialsRefused));
  }
  // 401 without NONCE.
  {
    auto c = server.client();
    // Without a nonce the client cannot build a signed request, so there is nothing to retry with.
    EXPECT_EQ(c.handle_allocate_answer(server.unauthorized(c.allocate_request(), false), now()),
              AllocateAnswer::failed(K::Malformed));
  }
  // 438 replaces the nonce; the next request carries it.
  {
    auto c = server.client();
    ASSERT_EQ(c.handle_allocate_answer(server.unauthorized(c.allocate_request()), now()), AllocateAnswer::retry());
    EXPECT_EQ(c.handle_allocate_answer(server.stale_nonce(c.allocate_request(), "nonce-2"), now()),
              AllocateAnswer::retry());
    auto third = c.allocate_request();
    EXPECT_EQ(FakeTurnServer::read(third).text(stun::attr::kNonce), "nonce-2");
    // The key depends on user, realm and password but not on the nonce, so the signature stays
    // valid after the nonce changes.
    EXPECT_TRUE(server.signed_by_client(third));
  }
  // Any other code, signed.
  {
    auto c = server.client();
    ASSERT_EQ(c.handle_allocate_answer(server.unauthorized(c.allocate_request()), now()), AllocateAnswer::retry());
    auto answer = c.handle_allocate_answer(server.error(c.allocate_request(), 486), now());
    EXPECT_EQ(answer, AllocateAnswer::failed(K::Refused, 486));
    EXPECT_EQ(answer.error.to_string(), "turn: allocate refused with error 486");
  }
  // A success without XOR-RELAYED-ADDRESS.
  {
    auto c = server.client();
    auto request = c.allocate_request();
    auto m = FakeTurnServer::read(request);
    // Type 0x0103 is an Allocate success. The request carried no credentials, so an unsigned
    // answer passes that check and the missing address is what makes it fail.
    auto answer = stun::MessageBuilder(0x0103, m.transaction_id).finish(std::span<const std::uint8_t>{}, true);
    EXPECT_EQ(c.handle_allocate_answer(answer, now()), AllocateAnswer::failed(K::Malformed));
  }
  // Without an Allocate awaited, nothing is its answer.
  {
    auto c = server.client();
    EXPECT_EQ(c.handle_allocate_answer(server.unauthorized(server.client().allocate_request()), now()),
              AllocateAnswer::failed(K::NotTheAnswer));
  }
}

// Answers to a request that carried credentials count only when signed with the long-term key.
TEST_F(TurnClientTest, ForgedAllocateAnswersAreDroppedAndTheRealOneStillCounts) {
  auto first = client.allocate_request();
  ASSERT_EQ(client.handle_allocate_answer(server.unauthorized(first), now()), AllocateAnswer::retry());
  auto request = client.allocate_request();

  Bytes bad_fingerprint = server.error(request, 403);
  // FINGERPRINT is the last attribute, so flipping a bit in the final byte breaks the checksum and
  // leaves the signature before it intact.
  bad_fingerprint.back() ^= 0x01;
  const struct {
    const char* what;
    Bytes answer;
  } forged[] = {
      {"unsigned 403", server.error(request, 403, Sign::None)},
      {"403 signed with another key", server.error(request, 403, Sign::WrongKey)},
      {"unsigned success", server.success(request, std::nullopt, Sign::None)},
      {"signed 403 with a broken fingerprint", bad_fingerprint},
  };
  for (const auto& f : forged) {
    EXPECT_EQ(client.handle_allocate_answer(f.answer, now()), AllocateAnswer::failed(TurnError::Kind::NotTheAnswer))
        << f.what;
  }
  EXPECT_FALSE(client.relayed());
  // The genuine answer is accepted only because the forged ones left the request awaited; had one
  // of them ended it, this would be NotTheAnswer as well.
  EXPECT_EQ(client.handle_allocate_answer(server.success(request), now()), AllocateAnswer::allocated(server.relayed));
}

TEST_F(TurnClientTest, FirstRefreshIsDueAtHalfTheGrantedLifetime) {
  const struct {
    std::optional<std::uint32_t> lifetime;
    // Half of the lifetime, kept to the millisecond: 601 s gives 300.5 s. An answer without a
    // lifetime counts as 600 s, and a lifetime of 0 makes the refresh due at once.
    core::Duration due;
  } cases[] = {{std::nullopt, 300s}, {601, 300500ms}, {0, 0s}, {3600, 1800s}};
  for (const auto& c : cases) {
    TurnClient fresh = server.client();
    const auto start = now();
    server.allocate(fresh, start, c.lifetime);
    ASSERT_TRUE(fresh.refresh_at());
    EXPECT_EQ(*fresh.refresh_at() - start, c.due) << (c.lifetime ? *c.lifetime : 600);
    EXPECT_EQ(fresh.next_deadline(), start + c.due);
  }
}

TEST_F(TurnClientTest, RefreshGoesOutAt300500MsForLifetime601AndReschedulesOnSuccess) {
  allocate(601);
  clock.advance(300499ms);
  EXPECT_TRUE(client.tick(now()).empty());
  clock.advance(1ms);
  auto out = client.tick(now());
  ASSERT_EQ(out.size(), 1u);
  auto m = FakeTurnServer::read(out[0]);
  EXPECT_EQ(m.type, 0x0004);
  // A Refresh with no LIFETIME leaves the duration to the server; a value of 0 would delete the
  // allocation, as release_request does.
  EXPECT_FALSE(m.find(stun::attr::kLifetime));
  EXPECT_TRUE(server.signed_by_client(out[0]));
  // While a refresh is unanswered there is no next one planned; its answer sets the new time.
  EXPECT_FALSE(client.refresh_at());

  clock.advance(20ms);
  EXPECT_EQ(client.handle_datagram(server.success(out[0], 601), now()).kind, TurnInput::Kind::Consumed);
  // Counted from the arrival of the answer, 20 ms after the request, not from the sending.
  EXPECT_EQ(client.refresh_at(), now() + 300500ms);
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(TurnClientTest, RefreshErrorStopsRefreshingAndStaleNonceRetriesAtOnce) {
  // A lifetime of 10 s makes the refresh due after 5 s.
  allocate(10);
  clock.advance(5s);
  auto refresh = client.tick(now());
  ASSERT_EQ(refresh.size(), 1u);
  client.handle_datagram(server.stale_nonce(refresh[0], "nonce-9"), now());
  // The new nonce makes the refresh due immediately, but it leaves only with the next tick;
  // handle_datagram itself sends nothing.
  EXPECT_EQ(client.next_deadline(), now());
  auto again = client.tick(now());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(FakeTurnServer::read(again[0]).type, 0x0004);
  EXPECT_EQ(FakeTurnServer::read(again[0]).text(stun::attr::kNonce), "nonce-9");
  EXPECT_TRUE(server.signed_by_client(again[0]));

  client.handle_datagram(server.error(again[0], 437), now());
  EXPECT_FALSE(client.refresh_at());
  // No channel is bound in this test, so once refreshing stops there is nothing left to set a
  // deadline.
  EXPECT_FALSE(client.next_deadline());
}

TEST_F(TurnClientTest, ForgedAnswersLeaveRefreshAndChannelAlone) {
  allocate(10);
  bind(peer_a);
  clock.advance(5s);
  auto refresh = client.tick(now());
  ASSERT_EQ(refresh.size(), 1u);
  for (auto sign : {Sign::None, Sign::WrongKey}) {
    // Consumed says that the datagram was TURN traffic for this client, not that it was believed;
    // the pending count below shows that it changed nothing.
    EXPECT_EQ(client.handle_datagram(server.error(refresh[0], 403, sign), now()).kind, TurnInput::Kind::Consumed);
  }
  // Still pending: it is sent again, and the genuine answer schedules the next refresh.
  EXPECT_EQ(client.pending_count(), 1u);
  client.handle_datagram(server.success(refresh[0], 10), now());
  EXPECT_EQ(client.refresh_at(), now() + 5s);

  clock.advance(240s);
  auto rebind = client.tick(now());
  // The clock stands at 245 s: the refresh was due at 10 s and the rebind, 240 s after the bind at
  // 0 s, at 240 s. The next line looks at the method, so their order does not matter.
  ASSERT_EQ(rebind.size(), 2u);  // the refresh that came due and the rebind
  const Bytes& bind_request = FakeTurnServer::read(rebind[0]).method() == stun::method::kChannelBind ? rebind[0] : rebind[1];
  client.handle_datagram(server.error(bind_request, 400, Sign::None), now());
  EXPECT_TRUE(client.channel_bound(peer_a));
  client.handle_datagram(server.error(bind_request, 400), now());
  EXPECT_FALSE(client.channel_bound(peer_a));
  // After a signed refusal wrap gives nothing for this peer, not even a new bind, unlike after a
  // bind that stayed unanswered.
  EXPECT_TRUE(client.wrap(peer_a, Bytes{1}, now()).empty());
}

TEST_F(TurnClientTest, UnansweredChannelBindIsResentTwiceThenGivenUpAndItsNumberNeverReused) {
  allocate();
  const auto start = now();
  auto request = client.wrap(peer_a, Bytes{9, 9}, now());
  auto m = FakeTurnServer::read(request);
  EXPECT_EQ(m.type, 0x0009);
  EXPECT_EQ(channel_number_of(m), 0x4000);
  EXPECT_EQ(m.address(stun::attr::kXorPeerAddress), peer_a);
  EXPECT_TRUE(server.signed_by_client(request));
  EXPECT_TRUE(client.wrap(peer_a, Bytes{9, 9}, now()).empty()) << "still binding: dropped";

  const struct {
    core::Duration at;
    std::size_t sent;
  } schedule[] = {{499ms, 0}, {500ms, 1}, {999ms, 0}, {1000ms, 1}, {1499ms, 0}, {1500ms, 0}};
  for (const auto& step : schedule) {
    clock.advance_to(start + step.at);
    auto out = client.tick(now());
    ASSERT_EQ(out.size(), step.sent) << (step.at / 1ms) << " ms";
    if (step.sent) {
      // A repeat is the same bytes with the same transaction id, so an answer to either copy
      // counts.
      EXPECT_EQ(out[0], request);
    }
  }
  EXPECT_EQ(client.pending_count(), 0u);
  EXPECT_FALSE(client.channel_of(peer_a)) << "an unbound channel that got no answer is forgotten";
  // A late answer to the given-up bind binds nothing.
  client.handle_datagram(server.success(request), now());
  EXPECT_FALSE(client.channel_of(peer_a));

  auto retry = client.wrap(peer_a, Bytes{9}, now());
  // 0x4000 is used up although it was never bound here: the server may have bound it and its
  // answer got lost, and then the number could not be given to another peer.
  EXPECT_EQ(channel_number_of(FakeTurnServer::read(retry)), 0x4001);
  auto other = client.wrap(peer_b, Bytes{9}, now());
  EXPECT_EQ(channel_number_of(FakeTurnServer::read(other)), 0x4002);
  EXPECT_EQ(FakeTurnServer::read(other).address(stun::attr::kXorPeerAddress), peer_b);
}

TEST_F(TurnClientTest, GivenUpRefreshIsTriedAgainAfter30s) {
  // A lifetime of 2 s puts the refresh at 1 s.
  allocate(2);
  clock.advance(1s);
  ASSERT_EQ(client.tick(now()).size(), 1u);
  const auto sent = now();
  for (auto step : {500ms, 1000ms}) {
    clock.advance_to(sent + step);
    EXPECT_EQ(client.tick(now()).size(), 1u);
  }
  clock.advance_to(sent + 1500ms);
  EXPECT_TRUE(client.tick(now()).empty());
  // The 30 s run from the moment of giving up, 1500 ms after the first copy, and not from the
  // first copy itself.
  EXPECT_EQ(client.refresh_at(), now() + 30s);
  clock.advance(30s);
  auto again = client.tick(now());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(FakeTurnServer::read(again[0]).type, 0x0004);
}

TEST_F(TurnClientTest, BoundChannelCarriesChannelDataAndIsReboundEvery240s) {
  allocate(3600);
  const auto bound_at = now();
  bind(peer_a);
  auto frame = client.wrap(peer_a, Bytes{0xAA, 0xBB, 0xCC}, now());
  // Two bytes of channel number, two bytes of length, then the data: 40 00, 00 03, AA BB CC.
  EXPECT_EQ(frame, (Bytes{0x40, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC})) << "no padding";
  // The long lifetime of 3600 s puts the refresh at 1800 s, out of the way, so the next deadline
  // is the rebind.
  EXPECT_EQ(client.next_deadline(), bound_at + 240s);

  clock.advance(239s);
  EXPECT_TRUE(client.tick(now()).empty());
  clock.advance(1s);
  auto rebind = client.tick(now());
  ASSERT_EQ(rebind.size(), 1u);
  auto m = FakeTurnServer::read(rebind[0]);
  EXPECT_EQ(channel_number_of(m), 0x4000);
  EXPECT_EQ(m.address(stun::attr::kXorPeerAddress), peer_a);
  // Data still flows while the rebind is out.
  EXPECT_EQ(client.wrap(peer_a, Bytes{1}, now()).size(), 5u);

  clock.advance(100ms);
  client.handle_datagram(server.success(rebind[0]), now());
  // The next rebind is counted from the answer, which came 100 ms after the request.
  EXPECT_EQ(client.next_deadline(), now() + 240s);
}

TEST_F(TurnClientTest, GivenUpRebindOfABoundChannelKeepsItAndTriesAgainAfter30s) {
  allocate(3600);
  bind(peer_a);
  clock.advance(240s);
  ASSERT_EQ(client.tick(now()).size(), 1u);
  const auto sent = now();
  clock.advance_to(sent + 500ms);
  // The result is ignored but the call is needed: it is tick that sends the repeat and moves on to
  // the next window.
  client.tick(now());
  clock.advance_to(sent + 1000ms);
  client.tick(now());
  clock.advance_to(sent + 1500ms);
  EXPECT_TRUE(client.tick(now()).empty());
  // A channel that was bound before survives an unanswered rebind, as the earlier binding may
  // still hold on the server; a new bind in the same position is forgotten.
  EXPECT_TRUE(client.channel_bound(peer_a));
  EXPECT_EQ(client.next_deadline(), now() + 30s);
  clock.advance(30s);
  EXPECT_EQ(client.tick(now()).size(), 1u);
}

TEST_F(TurnClientTest, StaleNonceOnChannelBindBuildsItAgainWithTheNewNonce) {
  allocate();
  auto request = client.wrap(peer_a, Bytes{1}, now());
  client.handle_datagram(server.stale_nonce(request, "nonce-3"), now());
  // As with a refresh, the stale nonce makes the rebuilt bind due at once, and the next tick
  // returns it.
  EXPECT_EQ(client.next_deadline(), now());
  auto again = client.tick(now());
  ASSERT_EQ(again.size(), 1u);
  auto m = FakeTurnServer::read(again[0]);
  EXPECT_EQ(channel_number_of(m), 0x4000) << "the same channel";
  EXPECT_EQ(m.text(stun::attr::kNonce), "nonce-3");
  client.handle_datagram(server.success(again[0]), now());
  EXPECT_TRUE(client.channel_bound(peer_a));
}

// A server that finds every nonce stale: each refresh or bind goes out at most twice (the first request and
// one retry with the new nonce), then takes the path of an unanswered request.
TEST_F(TurnClientTest, ServerAnsweringEveryRequestWithStaleNonceGetsTwoRequestsPerRefreshOrBind) {
  enum class Start { Refresh, Rebind, NewBind };
  for (auto start : {Start::Refresh, Start::Rebind, Start::NewBind}) {
    SCOPED_TRACE(static_cast<int>(start));
    core::ManualClock c;
    FakeTurnServer s;
    TurnClient turn = s.client();
    s.allocate(turn, c.now(), 3600);
    std::vector<Bytes> out;
    if (start == Start::Refresh) {
      // Half of the 3600 s lifetime, when the refresh falls due.
      c.advance(1800s);
    } else {
      // For a new bind this request is the first of the two counted below. For a rebind it is
      // answered before counting starts, and the first counted request is the one due after 240 s.
      auto bind = turn.wrap(peer_a, Bytes{1}, c.now());
      if (start == Start::Rebind) {
        turn.handle_datagram(s.success(bind), c.now());
        ASSERT_TRUE(turn.channel_bound(peer_a));
        c.advance(240s);
      } else {
        out.push_back(bind);
      }
    }
    const auto began = c.now();
    int requests = 0;
    int nonce = 0;
    core::Instant last = began;
    // Three seconds outlast the 1500 ms in which an unanswered request is repeated and given up,
    // yet end well before the 30 s retry, so a further request would show up in the count.
    for (; c.now() < began + 3s; c.advance(10ms)) {
      for (auto& request : turn.tick(c.now())) out.push_back(std::move(request));
      // Emptying `out` first means that a request is answered once and not again on the next step.
      for (const auto& request : std::exchange(out, {})) {
        ++requests;
        last = c.now();
        EXPECT_EQ(FakeTurnServer::read(request).method(),
                  start == Start::Refresh ? stun::method::kRefresh : stun::method::kChannelBind);
        EXPECT_EQ(turn.handle_datagram(s.stale_nonce(request, fmt::format("n{}", ++nonce)), c.now()).kind,
                  TurnInput::Kind::Consumed);
      }
    }
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(turn.pending_count(), 0u);
    switch (start) {
      case Start::Refresh:
        // The wait runs from the second stale answer, which arrives at the same clock time as the
        // request it answers.
        EXPECT_EQ(turn.refresh_at(), last + TurnClient::kRetryGivenUp);
        break;
      case Start::Rebind:
        EXPECT_TRUE(turn.channel_bound(peer_a)) << "a bound channel stays bound and is tried again later";
        EXPECT_EQ(turn.next_deadline(), last + TurnClient::kRetryGivenUp);
        break;
      case Start::NewBind:
        EXPECT_FALSE(turn.channel_of(peer_a)) << "a channel never bound is forgotten";
        break;
    }
  }
}

TEST_F(TurnClientTest, ChannelNumbersRunOutAfter16384Peers) {
  allocate();
  for (std::uint32_t i = 0; i < 16384; ++i) {
    SocketAddress peer = addr("10.0.0.1:1");
    peer.ip.bytes[2] = static_cast<std::uint8_t>(i >> 8);
    peer.ip.bytes[3] = static_cast<std::uint8_t>(i);
    peer.port = 2000;
    ASSERT_FALSE(client.wrap(peer, Bytes{1}, now()).empty()) << i;
  }
  const auto pending = client.pending_count();
  EXPECT_TRUE(client.wrap(addr("10.1.0.1:1"), Bytes{1}, now()).empty());
  EXPECT_EQ(client.pending_count(), pending) << "no request for a peer without a channel number";
}

TEST_F(TurnClientTest, DatagramsFromTheServer) {
  allocate();
  bind(peer_a);
  using K = TurnInput::Kind;
  // A Data indication, type 0x0017, whose peer address has family 3, neither IPv4 nor IPv6. It is
  // recognised as TURN traffic, but there is no peer to attribute the data to.
  const Bytes family_three = stun::MessageBuilder(0x0017, stun::new_transaction_id())
                                 .add(stun::attr::kXorPeerAddress, Bytes{0, 3, 0x12, 0x34, 1, 2, 3, 4})
                                 .add(stun::attr::kData, Bytes{5})
                                 .finish(std::span<const std::uint8_t>{}, true);
  Bytes wrong_cookie = server.data_indication(peer_b, Bytes{5});
  // The magic cookie fills bytes 4 to 7 of the header, so this change makes the datagram something
  // other than STUN.
  wrong_cookie[4] ^= 0xFF;

  // Consumed covers traffic that looks like TURN but carries nothing for the caller, while NotTurn
  // leaves the datagram to other protocols. In the first row the length field says 2, so the two
  // zero bytes of padding must not reach the payload.
  const struct {
    const char* what;
    Bytes datagram;
    K kind;
    SocketAddress peer;
    Bytes payload;
  } cases[] = {
      {"channel data of a bound channel", {0x40, 0x00, 0x00, 0x02, 7, 8, 0, 0}, K::Relayed, peer_a, {7, 8}},
      {"channel data of an unknown channel", {0x40, 0x01, 0x00, 0x01, 7}, K::Consumed, {}, {}},
      {"channel data shorter than its length", {0x40, 0x00, 0x00, 0x05, 7}, K::Consumed, {}, {}},
      {"three bytes", {0x40, 0x00, 0x00}, K::Consumed, {}, {}},
      {"empty", {}, K::NotTurn, {}, {}},
      {"data indication", server.data_indication(peer_b, Bytes{5, 6}), K::Relayed, peer_b, {5, 6}},
      {"data indication of family 3", family_three, K::Consumed, {}, {}},
      {"wrong cookie", wrong_cookie, K::NotTurn, {}, {}},
      {"short STUN-looking datagram", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, K::NotTurn, {}, {}},
      {"answer to nothing", server.success(client.allocate_request()), K::Consumed, {}, {}},
  };
  for (const auto& c : cases) {
    auto in = client.handle_datagram(c.datagram, now());
    EXPECT_EQ(in.kind, c.kind) << c.what;
    // The peer and payload of a row have a meaning only for relayed data and are not compared for
    // the other kinds.
    if (c.kind == K::Relayed) {
      EXPECT_EQ(in.peer, c.peer) << c.what;
      EXPECT_EQ(in.payload, c.payload) << c.what;
    }
  }
}

TEST_F(TurnClientTest, ReleaseIsARefreshWithLifetimeZeroAndForgetsTheAllocation) {
  EXPECT_FALSE(client.release_request()) << "never allocated";
  allocate();
  bind(peer_a);
  // Building the request already forgets the allocation, with no answer awaited, so the bytes have
  // to be sent by the caller or the server keeps the allocation until it expires.
  auto release = client.release_request();
  ASSERT_TRUE(release);
  auto m = FakeTurnServer::read(*release);
  EXPECT_EQ(m.type, 0x0004);
  ASSERT_TRUE(m.find(stun::attr::kLifetime));
  EXPECT_EQ(m.find(stun::attr::kLifetime)->value, (Bytes{0, 0, 0, 0}));
  // LIFETIME 0 is the first attribute: 00 0D 00 04 00 00 00 00.
  EXPECT_EQ(Bytes(release->begin() + 20, release->begin() + 28), (Bytes{0x00, 0x0D, 0x00, 0x04, 0, 0, 0, 0}));
  EXPECT_TRUE(server.signed_by_client(*release));

  EXPECT_FALSE(client.relayed());
  EXPECT_FALSE(client.next_deadline());
  EXPECT_EQ(client.pending_count(), 0u) << "the release is not retransmitted";
  EXPECT_FALSE(client.relays_from(server.relayed));
  // An hour goes past the refresh at 300 s and the rebind at 240 s, so a timer left over from
  // either would show here.
  EXPECT_TRUE(client.tick(now() + 1h).empty());
  EXPECT_FALSE(client.release_request());
}

}  // namespace
}  // namespace tavimo::client
