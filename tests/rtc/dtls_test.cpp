/*
 * Drives two DTLS endpoints against each other in memory, with no sockets and no real waiting. A
 * test calls start() to create both ends, then run() to pass datagrams back and forth, gather
 * events and move the manual clock to the next timer. Loss comes either from a seeded random rate
 * or from a list of datagram indexes, so failures repeat. Some tests skip run() and step one
 * endpoint by hand to see its timers. The last two cover fingerprint text and the choice of roles.
 */
#include "rtc/dtls/dtls_transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;

// Each call generates a new certificate, which the mismatch test relies on to get a fingerprint
// that belongs to neither endpoint.
std::shared_ptr<const DtlsCertificate> make_cert() {
  auto c = DtlsCertificate::generate();
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

// Two DTLS endpoints joined by a lossy in-memory link on a manual clock.
struct DtlsPair {
  core::ManualClock clock;
  std::shared_ptr<const DtlsCertificate> cert_a = make_cert(), cert_b = make_cert();
  // Empty until start() fills them; run(), collect() and settled() dereference them, so start()
  // must come first.
  std::optional<DtlsTransport> a, b;
  std::vector<DtlsEvent> events_a, events_b;
  // A fixed seed makes the same datagrams get lost on each run of the test.
  std::mt19937 rng{7};
  double loss = 0;
  std::vector<int> drop;  // indexes of datagrams (in sending order, both directions) to lose
  std::size_t largest_datagram = 0;
  int datagrams = 0;

  // Each list holds what that side accepts from its peer, so a_expects normally carries the
  // fingerprint of cert_b. A is the client and B the server.
  void start(std::vector<Fingerprint> a_expects, std::vector<Fingerprint> b_expects) {
    auto ta = DtlsTransport::create({.certificate = cert_a, .role = DtlsRole::Client, .remote_fingerprints = a_expects},
                                    clock.now());
    auto tb = DtlsTransport::create({.certificate = cert_b, .role = DtlsRole::Server, .remote_fingerprints = b_expects},
                                    clock.now());
    ASSERT_TRUE(ta) << ta.error();
    ASSERT_TRUE(tb) << tb.error();
    a.emplace(std::move(*ta));
    b.emplace(std::move(*tb));
  }
  void start() { start({cert_b->fingerprint()}, {cert_a->fingerprint()}); }

  // Returns whether the sender produced anything, even if all of it was lost, so run() knows to go
  // round again.
  bool shuttle(DtlsTransport& from, DtlsTransport& to) {
    bool any = false;
    while (auto d = from.poll_datagram()) {
      any = true;
      // The number is taken before the loss checks, so lost datagrams count too and the indexes in
      // drop stay aligned with the sending order.
      const int index = datagrams++;
      largest_datagram = std::max(largest_datagram, d->size());
      if (std::ranges::find(drop, index) != drop.end()) continue;
      if (std::uniform_real_distribution<>(0, 1)(rng) < loss) continue;
      to.handle_datagram(*d, clock.now());
    }
    return any;
  }

  void collect() {
    while (auto e = a->poll_event()) events_a.push_back(std::move(*e));
    while (auto e = b->poll_event()) events_b.push_back(std::move(*e));
  }

  // Runs until both sides settle or the time limit passes.
  void run(core::Duration limit) {
    // The limit is on the manual clock and is tested only at the top of the loop, so the last jump
    // to a timer may pass it.
    const auto end = clock.now() + limit;
    while (clock.now() < end) {
      // Both directions every round, even when the first moved nothing.
      for (bool moved = true; moved;) {
        moved = shuttle(*a, *b);
        // shuttle() stands before || so that short-circuiting cannot skip it. The loop ends after
        // a round in which neither side sent anything.
        moved = shuttle(*b, *a) || moved;
      }
      // Events are gathered before the settled check, so that those of the final round are not
      // left behind. On a connected pair run() therefore delivers pending data and returns without
      // moving the clock.
      collect();
      if (settled()) return;
      std::optional<core::Instant> next;
      for (auto* t : {&*a, &*b}) {
        if (auto n = t->next_timeout()) next = next ? std::min(*next, *n) : *n;
      }
      // With nothing in flight and no timer set, no later step could change either side.
      if (!next) return;
      // A timer that is already due must not move the clock backwards.
      clock.advance_to(std::max(*next, clock.now()));
      // Both ends are called although perhaps only one timer is due; a call before its time has no
      // effect, as the backoff test checks.
      a->handle_timeout(clock.now());
      b->handle_timeout(clock.now());
    }
  }
  // Failed and closed count as settled too, so callers must still check which state was reached.
  bool settled() const { return a->state() != DtlsState::Handshaking && b->state() != DtlsState::Handshaking; }
};

// Gives the first event of type T, or null. The pointer refers into the vector and may dangle once
// a later run() or collect() adds events.
template <class T>
const T* find_event(const std::vector<DtlsEvent>& events) {
  for (const auto& e : events) {
    if (auto* p = std::get_if<T>(&e)) return p;
  }
  return nullptr;
}

TEST(DtlsTransport, HandshakeExportsMatchingSrtpKeysAndCarriesData) {
  DtlsPair p;
  p.start();
  p.run(10s);
  ASSERT_EQ(p.a->state(), DtlsState::Connected);
  ASSERT_EQ(p.b->state(), DtlsState::Connected);
  auto* ca = find_event<DtlsConnected>(p.events_a);
  auto* cb = find_event<DtlsConnected>(p.events_b);
  ASSERT_TRUE(ca && cb && ca->srtp && cb->srtp);
  EXPECT_EQ(ca->srtp->profile, SrtpProfile::AeadAes128Gcm);
  // What one side uses to send, the other must use to receive. The two directions must also have
  // different keys.
  EXPECT_EQ(ca->srtp->local_key, cb->srtp->remote_key);
  EXPECT_EQ(ca->srtp->local_salt, cb->srtp->remote_salt);
  EXPECT_EQ(ca->srtp->remote_key, cb->srtp->local_key);
  EXPECT_NE(ca->srtp->local_key, ca->srtp->remote_key);
  EXPECT_EQ(ca->srtp->local_salt.size(), 12u);
  EXPECT_LE(p.largest_datagram, 1200u);
  // Without loss no flight is sent twice: client hello, server flight, client flight, server finish.
  EXPECT_LE(p.datagrams, 4);

  std::vector<std::uint8_t> msg(1000, 0xab);
  ASSERT_TRUE(p.a->send(msg));
  ASSERT_TRUE(p.b->send(std::vector<std::uint8_t>{1, 2, 3}));
  p.run(1s);
  // da is what A sent, so it is looked up among B's events, and db the other way round.
  auto* da = find_event<DtlsData>(p.events_b);
  auto* db = find_event<DtlsData>(p.events_a);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->bytes, msg);
  EXPECT_EQ(db->bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  p.a->close();
  p.run(1s);
  EXPECT_NE(find_event<DtlsClosed>(p.events_b), nullptr);
}

TEST(DtlsTransport, FingerprintMismatchFailsBothSides) {
  struct Case {
    const char* name;
    bool client_wrong;
  };
  for (const Case c : {Case{"client sees a wrong server certificate", true},
                       Case{"server sees a wrong client certificate", false}}) {
    SCOPED_TRACE(c.name);
    DtlsPair p;
    auto other = make_cert();
    if (c.client_wrong) {
      p.start({other->fingerprint()}, {p.cert_a->fingerprint()});
    } else {
      p.start({p.cert_b->fingerprint()}, {other->fingerprint()});
    }
    p.run(5s);
    // The checker is the side that was given the wrong fingerprint, so it is the one that must
    // report the mismatch.
    DtlsTransport& checker = c.client_wrong ? *p.a : *p.b;
    auto& checker_events = c.client_wrong ? p.events_a : p.events_b;
    EXPECT_EQ(checker.state(), DtlsState::Failed);
    auto* f = find_event<DtlsFailed>(checker_events);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, "DTLS fingerprint mismatch");
    // No connected event may come before the failure, because that event is what carries the SRTP
    // keys.
    EXPECT_EQ(find_event<DtlsConnected>(checker_events), nullptr);
    // The other side learns of it through the alert and never reports data.
    DtlsTransport& other_side = c.client_wrong ? *p.b : *p.a;
    EXPECT_NE(other_side.state(), DtlsState::Connected);
  }
}

TEST(DtlsTransport, FingerprintOfAnotherHashAlsoVouches) {
  DtlsPair p;
  auto sha1_of_b = fingerprint_of(p.cert_b->x509(), "sha-1");
  ASSERT_TRUE(sha1_of_b);
  // One match in the list is enough: an md5 entry ahead of the matching sha-1 one must not make
  // the handshake fail.
  Fingerprint unknown{"md5", std::vector<std::uint8_t>(16, 0)};
  p.start({unknown, *sha1_of_b}, {p.cert_a->fingerprint()});
  p.run(5s);
  EXPECT_EQ(p.a->state(), DtlsState::Connected);
}

TEST(DtlsTransport, HandshakeCompletesWithThirtyPercentLoss) {
  int connected = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    DtlsPair p;
    p.rng.seed(seed);
    p.loss = 0.3;
    p.start();
    // The 120 s pass on the manual clock, which leaves room for many backed-off repeats at no real
    // cost.
    p.run(120s);
    EXPECT_EQ(p.a->state(), DtlsState::Connected);
    EXPECT_EQ(p.b->state(), DtlsState::Connected);
    connected += p.a->state() == DtlsState::Connected && p.b->state() == DtlsState::Connected;
  }
  EXPECT_EQ(connected, 20);
}

TEST(DtlsTransport, EveryLostFlightIsRecovered) {
  // 0 client hello, 1 server flight, 2 client flight, 3 server finished (answered only when the
  // client repeats its flight after the handshake is over on the server).
  for (int lost = 0; lost < 4; ++lost) {
    SCOPED_TRACE(lost);
    DtlsPair p;
    // The index counts both directions together and repeats get new numbers, so just one datagram
    // is lost: with 0 dropped, the repeated client hello is number 1 and gets through.
    p.drop = {lost};
    p.start();
    p.run(30s);
    EXPECT_EQ(p.a->state(), DtlsState::Connected);
    EXPECT_EQ(p.b->state(), DtlsState::Connected);
  }
}

TEST(DtlsTransport, RetransmitsOnTheInjectedClockWithBackoff) {
  DtlsPair p;
  p.start();
  // The client hello goes unanswered: it is repeated after 1 s, then 2 s, then 4 s.
  ASSERT_TRUE(p.a->poll_datagram());
  // The whole hello fits in one datagram, so below each successful poll stands for one
  // transmission.
  EXPECT_FALSE(p.a->poll_datagram());
  const auto t0 = p.clock.now();
  for (auto wait : {1s, 2s, 4s}) {
    auto next = p.a->next_timeout();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next - p.clock.now(), wait);
    // The call is given a time 1 ms before the deadline while the clock itself stays put.
    p.a->handle_timeout(*next - 1ms);  // early: nothing
    EXPECT_FALSE(p.a->poll_datagram());
    p.clock.advance_to(*next);
    p.a->handle_timeout(p.clock.now());
    EXPECT_TRUE(p.a->poll_datagram());
    EXPECT_FALSE(p.a->poll_datagram());
  }
  // The waits add up: 1 + 2 + 4 = 7 s.
  EXPECT_EQ(p.clock.now() - t0, 7s);
}

TEST(DtlsTransport, UnansweredHandshakeGivesUpAfterItsRetransmissions) {
  DtlsPair p;
  p.start();
  int sent = 0;
  // The hour only bounds the loop, in case the endpoint never gives up.
  while (p.a->state() == DtlsState::Handshaking && p.clock.now() < core::Instant{} + 1h) {
    while (p.a->poll_datagram()) ++sent;
    auto next = p.a->next_timeout();
    // An endpoint still in its handshake must have a timer, or nothing would wake it to retry or
    // fail.
    ASSERT_TRUE(next);
    p.clock.advance_to(*next);
    p.a->handle_timeout(p.clock.now());
  }
  EXPECT_EQ(p.a->state(), DtlsState::Failed);
  EXPECT_FALSE(p.a->next_timeout());
  EXPECT_GT(sent, 5);
  // run() was not used here, so the events are still queued inside the endpoint.
  p.collect();
  auto* f = find_event<DtlsFailed>(p.events_a);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->reason.find("timed out"), std::string::npos) << f->reason;
}

TEST(DtlsTransport, GarbageDoesNotBreakTheHandshake) {
  DtlsPair p;
  p.start();
  // A DTLS record header that announces 5 bytes of handshake but is followed by only 2. Both ends
  // get it before any real datagram.
  std::vector<std::uint8_t> junk{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2};
  p.b->handle_datagram(junk, p.clock.now());
  p.a->handle_datagram(junk, p.clock.now());
  p.run(10s);
  EXPECT_EQ(p.a->state(), DtlsState::Connected);
  EXPECT_EQ(p.b->state(), DtlsState::Connected);
}

TEST(DtlsFingerprint, ParseAndFormat) {
  auto fp = parse_fingerprint("SHA-256 0A:1b:FF");
  ASSERT_FALSE(fp);  // wrong length for sha-256
  auto ok = parse_fingerprint("sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->algorithm, "sha-1");
  EXPECT_EQ(format_fingerprint(*ok), "sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  for (const char* bad : {"", "sha-256", "sha-256 ", "x 0", "x 0g", "x 00:", "x 00::11", "x 00-11"}) {
    EXPECT_FALSE(parse_fingerprint(bad)) << bad;
  }
  auto cert = make_cert();
  // Formatting and parsing again must give an equal value, here with the 32-byte digest of a real
  // certificate.
  auto round = parse_fingerprint(format_fingerprint(cert->fingerprint()));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, cert->fingerprint());
  EXPECT_EQ(cert->fingerprint().digest.size(), 32u);
}

// The active side becomes the client and the passive side the server, while actpass takes
// whichever role the peer leaves. Pairs that settle nothing, such as active with active, give no
// role.
TEST(DtlsSetupRole, ResolvesRoles) {
  struct Case {
    SetupRole local, remote;
    std::optional<DtlsRole> want;
  };
  for (const Case c : {Case{SetupRole::ActPass, SetupRole::Active, DtlsRole::Server},
                       Case{SetupRole::ActPass, SetupRole::Passive, DtlsRole::Client},
                       Case{SetupRole::Active, SetupRole::ActPass, DtlsRole::Client},
                       Case{SetupRole::Passive, SetupRole::ActPass, DtlsRole::Server},
                       Case{SetupRole::Active, SetupRole::Passive, DtlsRole::Client},
                       Case{SetupRole::ActPass, SetupRole::ActPass, std::nullopt},
                       Case{SetupRole::Active, SetupRole::Active, std::nullopt},
                       Case{SetupRole::Passive, SetupRole::Passive, std::nullopt}}) {
    auto got = dtls_role(c.local, c.remote);
    SCOPED_TRACE(fmt::format("{} vs {}", to_string(c.local), to_string(c.remote)));
    // Stops here on a mismatch, so that the comparison below never reads an empty expected role.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // An offer of actpass is answered with active, which makes the answering side the DTLS client.
  EXPECT_EQ(answer_setup(SetupRole::ActPass), SetupRole::Active);
  EXPECT_EQ(answer_setup(SetupRole::Active), SetupRole::Passive);
  EXPECT_EQ(answer_setup(SetupRole::Passive), SetupRole::Active);
  EXPECT_EQ(parse_setup_role("holdconn"), std::nullopt);
  EXPECT_EQ(parse_setup_role("actpass"), SetupRole::ActPass);
}

}  // namespace
}  // namespace tavimo::rtc
