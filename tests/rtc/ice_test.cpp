/*
 * Runs pairs of IceAgent objects against each other on a simulated clock, with no sockets and no
 * real waiting. A test fills in credentials and candidates by hand, then lets Harness::run_until
 * move time from one deadline to the next, pass datagrams through Network and feed the results
 * back into the agents. State changes are collected on the way, so a test can look at the history
 * as well as the final state. Agents must be listed in the harness before it runs, and must
 * outlive it. The candidate tests at the end need no network: they check parsing, refusal and
 * priority order directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "rtc/ice/agent.hpp"

namespace tavimo::rtc::ice {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass literals that are known to parse.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// Two endpoints joined by an in-memory network that can drop, delay and reorder datagrams.
struct Network {
  // Arrival time plus a running number. The number breaks ties, so two datagrams due at the same
  // instant keep the order in which they were sent.
  struct InFlight {
    Instant at;
    std::uint64_t seq;
    Transmit t;
  };
  // The fixed seed makes each run drop and delay the same datagrams, so a failure can be
  // reproduced.
  std::mt19937 rng{7};
  double loss = 0.0;
  Duration min_delay = 5ms;
  Duration jitter = 0ms;
  // Discards what is sent from now on; datagrams already in flying still arrive.
  bool blackout = false;
  std::vector<InFlight> flying;
  std::uint64_t seq = 0;

  void send(Instant now, Transmit t) {
    if (blackout) return;
    // With loss at 0 the generator is not touched, so a test without loss draws no numbers here.
    if (loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss) return;
    // The extra delay is drawn from 0 to jitter inclusive. With a 40 ms jitter and the 5 ms
    // minimum, one datagram may take 45 ms and the next 5 ms, which is how a later one overtakes
    // an earlier one.
    auto extra = jitter.count() ? Duration(std::uniform_int_distribution<std::int64_t>(0, jitter.count())(rng)) : 0ns;
    flying.push_back({now + min_delay + extra, seq++, std::move(t)});
  }
};

// Holds borrowed pointers to the agents. Tests build the agents from h.now after the harness, then
// register them.
struct Harness {
  Instant now{};
  Network net;
  std::vector<IceAgent*> agents;
  // States in the order they were reported, keyed by the agent's address, so agents must not move
  // during a test.
  std::map<const IceAgent*, std::vector<IceState>> states;
  // Datagrams addressed to something that is not an agent go to this handler (an ICE-lite stand-in).
  std::function<void(Harness&, Transmit)> other;

  // Matches on the address a candidate sends from, not the one it advertises. A relayed candidate
  // is therefore found under its relayed address, and no TURN server has to be simulated. Null
  // means no agent lives there and the datagram goes to `other`.
  IceAgent* owner(const SocketAddress& destination) {
    for (auto* a : agents)
      for (const auto& c : a->local_candidates())
        if (c.send_address() == destination) return a;
    return nullptr;
  }

  // Empties both queues of each agent. Events other than state changes are drained and dropped.
  void flush() {
    for (auto* a : agents) {
      while (auto t = a->poll_transmit()) net.send(now, std::move(*t));
      while (auto e = a->poll_event())
        if (auto* s = std::get_if<IceStateChanged>(&*e)) states[a].push_back(s->state);
    }
  }

  // Advances time straight to the nearest agent deadline or arrival, capped at `end`, so long
  // waits cost little. The flush up front matters: whatever the agents queued during setup has to
  // enter the network before the next arrival time can be worked out.
  void run_until(Instant end) {
    flush();
    while (now < end) {
      Instant next = end;
      for (auto* a : agents)
        if (auto t = a->poll_timeout()) next = std::min(next, *t);
      for (const auto& f : net.flying) next = std::min(next, f.at);
      // A deadline that already passed must not turn the clock back; it is handled at the current
      // time instead. An agent has to move its deadline on in handle_timeout, or time would stand
      // still here.
      now = std::max(now, next);
      // Deliver everything due, in arrival order (reordering comes from the jitter).
      std::sort(net.flying.begin(), net.flying.end(),
                [](const auto& x, const auto& y) { return x.at != y.at ? x.at < y.at : x.seq < y.seq; });
      while (!net.flying.empty() && net.flying.front().at <= now) {
        // Taken out of the vector before it is handled, because `other` may send a reply at once;
        // that push_back can reallocate flying and would leave a reference dangling.
        auto f = std::move(net.flying.front());
        net.flying.erase(net.flying.begin());
        if (auto* a = owner(f.t.destination)) {
          // Asks accepts first, as a caller sharing one socket between protocols would. A datagram
          // the agent turns down is silently lost.
          if (a->accepts(f.t.source, f.t.destination, f.t.bytes)) a->handle_datagram(now, f.t.source, f.t.destination, f.t.bytes);
        } else if (other) {
          other(*this, std::move(f.t));
        }
      }
      // Timers run after deliveries, so an answer arriving at the very instant of a deadline is
      // seen before the timer fires.
      for (auto* a : agents)
        if (auto t = a->poll_timeout(); t && *t <= now) a->handle_timeout(now);
      // Sends the replies and retransmissions of this round at the current time, so the next round
      // can see their arrival times.
      flush();
    }
  }
};

IceAgentConfig config(bool controlling, std::uint64_t tie_breaker) {
  IceAgentConfig c;
  c.controlling = controlling;
  c.tie_breaker = tie_breaker;
  return c;
}

// Exchanges credentials and host candidates as signalling would.
void introduce(IceAgent& a, const char* a_addr, IceAgent& b, const char* b_addr, Instant now, bool give_a_to_b = true) {
  ASSERT_TRUE(a.add_local_candidate(*Candidate::host(addr(a_addr), "udp")));
  ASSERT_TRUE(b.add_local_candidate(*Candidate::host(addr(b_addr), "udp")));
  a.set_remote_credentials(b.local_credentials());
  b.set_remote_credentials(a.local_credentials());
  ASSERT_TRUE(a.add_remote_candidate(b.local_candidates()[0], now));
  if (give_a_to_b) {
    ASSERT_TRUE(b.add_remote_candidate(a.local_candidates()[0], now));
  }
}

TEST(IceAgent, NominatesAPairOverALossyReorderingNetwork) {
  Harness h;
  IceAgent a(config(true, 1), h.now), b(config(false, 2), h.now);
  h.agents = {&a, &b};
  // A check and its answer both get through with probability 0.7 * 0.7 = 0.49, so about half of
  // the exchanges have to be retried.
  h.net.loss = 0.3;
  h.net.jitter = 40ms;
  // Two candidates each; every pair is checked and one nominated.
  introduce(a, "10.0.0.1:1000", b, "10.0.0.2:2000", h.now);
  // The second address on a gives two pairs against the one address of b, so there is a choice to
  // be nominated.
  ASSERT_TRUE(a.add_local_candidate(*Candidate::host(addr("10.0.1.1:1001"), "udp")));
  ASSERT_TRUE(b.add_remote_candidate(a.local_candidates()[1], h.now));
  h.run_until(h.now + 15s);
  ASSERT_EQ(a.state(), IceState::Connected);
  ASSERT_EQ(b.state(), IceState::Connected);
  // A route is (local, remote). The two sides must mirror each other; if they had picked different
  // pairs, the crosswise comparison below would fail.
  auto ra = a.selected_route(), rb = b.selected_route();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->first, rb->second);
  EXPECT_EQ(ra->second, rb->first);
  EXPECT_EQ(h.states[&a].front(), IceState::Checking);
  // Consent keeps it alive while the network works.
  h.run_until(h.now + 60s);
  EXPECT_EQ(a.state(), IceState::Connected);
  EXPECT_EQ(b.state(), IceState::Connected);
}

// Both agents start in the same role, which signalling can cause in practice, and have to settle
// it between themselves during the checks.
TEST(IceAgent, RoleConflictResolvesByTieBreaker) {
  struct Case {
    bool a_controlling, b_controlling;
    std::uint64_t a_tie, b_tie;
    bool a_ends_controlling;
  } cases[] = {
      {true, true, 10, 20, false},    // both controlling: the larger tie-breaker keeps control
      {true, true, 20, 10, true},
      {false, false, 10, 20, false},  // both controlled: the larger tie-breaker takes control
      {false, false, 20, 10, true},
  };
  for (const auto& c : cases) {
    Harness h;
    IceAgent a(config(c.a_controlling, c.a_tie), h.now), b(config(c.b_controlling, c.b_tie), h.now);
    h.agents = {&a, &b};
    introduce(a, "10.0.0.1:1000", b, "10.0.0.2:2000", h.now);
    h.run_until(h.now + 5s);
    EXPECT_EQ(a.controlling(), c.a_ends_controlling) << c.a_tie << " " << c.b_tie;
    // Agreement matters as much as the winner: two agents left in one role would both nominate, or
    // neither would.
    EXPECT_NE(a.controlling(), b.controlling());
    EXPECT_EQ(a.state(), IceState::Connected);
    EXPECT_EQ(b.state(), IceState::Connected);
  }
}

// Cuts the network under a connected pair. 12 s of silence must show as Disconnected while the
// agent still counts as alive. From there one run restores the network and expects Connected
// within 8 s, and the other stays dark for 20 s more, 32 s altogether, and expects Failed.
TEST(IceAgent, ConsentLossDisconnectsThenEndsAndARecoveryReconnects) {
  for (bool recover : {false, true}) {
    Harness h;
    IceAgent a(config(true, 1), h.now), b(config(false, 2), h.now);
    h.agents = {&a, &b};
    introduce(a, "10.0.0.1:1000", b, "10.0.0.2:2000", h.now);
    h.run_until(h.now + 3s);
    ASSERT_EQ(a.state(), IceState::Connected);
    h.net.blackout = true;
    h.run_until(h.now + 12s);
    EXPECT_EQ(a.state(), IceState::Disconnected) << recover;
    EXPECT_TRUE(a.is_alive());
    if (recover) {
      h.net.blackout = false;
      h.run_until(h.now + 8s);
      EXPECT_EQ(a.state(), IceState::Connected);
    } else {
      h.run_until(h.now + 20s);
      EXPECT_EQ(a.state(), IceState::Failed);
      EXPECT_FALSE(a.is_alive());
      EXPECT_FALSE(a.selected_route());
      // A failed agent asks for no more wakeups, so a caller's timer loop can come to rest.
      EXPECT_FALSE(a.poll_timeout());
      auto& seen = h.states[&a];
      // Guards the size() - 2 index below; a shorter history would read out of range.
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(seen[seen.size() - 2], IceState::Disconnected);
      EXPECT_EQ(seen.back(), IceState::Failed);
    }
  }
}

TEST(IceAgent, LearnsAPeerReflexiveRemoteFromItsChecks) {
  Harness h;
  IceAgent a(config(true, 1), h.now), b(config(false, 2), h.now);
  h.agents = {&a, &b};
  introduce(a, "10.0.0.1:1000", b, "10.0.0.2:2000", h.now, /*give_a_to_b=*/false);
  h.run_until(h.now + 5s);
  ASSERT_EQ(b.state(), IceState::Connected);
  ASSERT_EQ(b.remote_candidates().size(), 1u);
  EXPECT_EQ(b.remote_candidates()[0].kind, CandidateKind::PeerReflexive);
  EXPECT_EQ(b.selected_route()->second, addr("10.0.0.1:1000"));
}

TEST(IceAgent, PairsOnlyWithinAFamilyAndSendsRelayedTrafficFromTheRelayedAddress) {
  Harness h;
  IceAgent a(config(true, 1), h.now), b(config(false, 2), h.now);
  h.agents = {&a, &b};
  // a has an IPv6 host candidate and an IPv4 relay; b is reachable over IPv4 only.
  ASSERT_TRUE(a.add_local_candidate(*Candidate::host(addr("[2001:db8::1]:1000"), "udp")));
  ASSERT_TRUE(a.add_local_candidate(*Candidate::relayed(addr("198.51.100.9:3000"), addr("10.0.0.1:1000"), "udp")));
  ASSERT_TRUE(b.add_local_candidate(*Candidate::host(addr("10.0.0.2:2000"), "udp")));
  a.set_remote_credentials(b.local_credentials());
  b.set_remote_credentials(a.local_credentials());
  ASSERT_TRUE(a.add_remote_candidate(b.local_candidates()[0], h.now));
  ASSERT_TRUE(b.add_remote_candidate(a.local_candidates()[1], h.now));
  // Fires the timer by hand, so the very first check can be inspected before the harness would
  // carry it off.
  a.handle_timeout(h.now);
  auto first = a.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, addr("198.51.100.9:3000"));
  EXPECT_FALSE(a.poll_transmit());  // the IPv6 candidate has no IPv4 partner
  // The check was taken from the agent's queue above, so it has to be put on the network here, or
  // it would be lost.
  h.net.send(h.now, std::move(*first));
  h.run_until(h.now + 5s);
  ASSERT_EQ(a.state(), IceState::Connected);
  EXPECT_EQ(a.selected_route()->first, addr("198.51.100.9:3000"));
}

// A lite remote only answers checks (RFC 8445 2.5); the full agent must control and nominate.
TEST(IceAgent, ConnectsToALiteRemote) {
  Harness h;
  IceAgent a(config(false, 1), h.now);
  h.agents = {&a};
  Credentials lite{"lite", "litepasswordlitepassword"};
  auto lite_addr = addr("10.0.0.9:4000");
  int use_candidate_seen = 0;
  h.other = [&](Harness& hh, Transmit t) {
    auto m = stun::parse(t.bytes);
    // A failed ASSERT leaves the lambda without answering, so the test then also fails to connect.
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cls(), stun::Class::Request);
    // A check is signed with the password of the side that receives it, here the lite one. The
    // answer below is signed with the same key.
    ASSERT_TRUE(stun::verify_integrity(t.bytes, *m, lite.pwd));
    EXPECT_TRUE(m->find(stun::attr::kIceControlling));
    if (m->find(stun::attr::kUseCandidate)) ++use_candidate_seen;
    // The answer repeats the transaction id, by which the agent matches it to its check, and
    // reports the address the check came from.
    auto ok = stun::MessageBuilder(stun::message_type(stun::method::kBinding, stun::Class::Success), m->transaction_id)
                  .add_address(stun::attr::kXorMappedAddress, t.source)
                  .finish(lite.pwd);
    // Source and destination swap places for the way back.
    hh.net.send(hh.now, Transmit{t.destination, t.source, std::move(ok)});
  };
  ASSERT_TRUE(a.add_local_candidate(*Candidate::host(addr("10.0.0.1:1000"), "udp")));
  a.set_remote_credentials(lite);
  a.set_remote_lite(true);
  Candidate remote = *Candidate::host(lite_addr, "udp");
  ASSERT_TRUE(a.add_remote_candidate(remote, h.now));
  h.run_until(h.now + 3s);
  EXPECT_TRUE(a.controlling());
  EXPECT_EQ(a.state(), IceState::Connected);
  EXPECT_GE(use_candidate_seen, 1);
  EXPECT_EQ(a.selected_route()->second, lite_addr);
}

// One request has the right username under a wrong key, the other a wrong username under the right
// key, so each of the two checks is tested on its own.
TEST(IceAgent, RefusesChecksWithTheWrongPasswordOrUsername) {
  IceAgent a(config(false, 1), Instant{});
  ASSERT_TRUE(a.add_local_candidate(*Candidate::host(addr("10.0.0.1:1000"), "udp")));
  auto from = addr("10.0.0.2:2000"), to = addr("10.0.0.1:1000");
  struct Case {
    std::string username, pwd;
  } cases[] = {
      {a.local_credentials().ufrag + ":x", "wrongwrongwrongwrongwrong"},
      {"other:x", a.local_credentials().pwd},
  };
  for (const auto& c : cases) {
    auto req = stun::MessageBuilder(stun::message_type(stun::method::kBinding, stun::Class::Request), stun::new_transaction_id())
                   .add_text(stun::attr::kUsername, c.username)
                   .add_u32(stun::attr::kPriority, 1)
                   .finish(c.pwd);
    // accepts just sorts traffic by kind and destination, so these forged requests pass it; the
    // refusal has to come from handle_datagram.
    ASSERT_TRUE(a.accepts(from, to, req));
    a.handle_datagram(Instant{}, from, to, req);
    // Nothing goes out, not even an error response.
    EXPECT_FALSE(a.poll_transmit()) << c.username;
  }
  // A refused request must not teach the agent its source address either.
  EXPECT_TRUE(a.remote_candidates().empty());
  // Not ours: other destination, or not STUN at all.
  std::vector<std::uint8_t> dtls{22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(a.accepts(from, to, dtls));
}

TEST(IceCandidate, ParsesSignalledLines) {
  struct Case {
    const char* line;
    bool ok;
    CandidateKind kind;
    const char* address;
    const char* related;
  } cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.2 39406 typ host", true, CandidateKind::Host, "192.0.2.2:39406", nullptr},
      {"a=candidate:1 1 UDP 2130706431 192.0.2.2 39406 typ host generation 0", true, CandidateKind::Host,
       "192.0.2.2:39406", nullptr},
      {"candidate:2 1 udp 1694498815 203.0.113.5 5000 typ srflx raddr 10.0.0.1 rport 4000", true,
       CandidateKind::ServerReflexive, "203.0.113.5:5000", "10.0.0.1:4000"},
      {"a=candidate:3 1 udp 16777215 198.51.100.1 6000 typ relay raddr 0.0.0.0 rport 0\r", true, CandidateKind::Relayed,
       "198.51.100.1:6000", "0.0.0.0:0"},
      {"candidate:4 1 udp 2130706431 fd00::2 35037 typ host", true, CandidateKind::Host, "[fd00::2]:35037", nullptr},
      {"candidate:5 1 udp 2130706431 ::ffff:10.0.0.1 5000 typ host", true, CandidateKind::Host, "10.0.0.1:5000", nullptr},
      {"candidate:6 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active", false, {}, nullptr, nullptr},
      {"candidate:7 1 udp 2130706431 3a1b-4c.local 5000 typ host", false, {}, nullptr, nullptr},
      {"candidate:8 1 udp 2130706431 192.0.2.2 70000 typ host", false, {}, nullptr, nullptr},
      {"candidate:9 1 udp 2130706431 192.0.2.2 5000 typ bogus", false, {}, nullptr, nullptr},
      {"candidate:10 1 udp", false, {}, nullptr, nullptr},
      {"ice-ufrag:abcd", false, {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = Candidate::parse(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    // Refused rows hold no candidate, so going on would dereference an empty result.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->kind, c.kind) << c.line;
    EXPECT_EQ(parsed->address.to_string(), c.address) << c.line;
    if (c.related) {
      EXPECT_EQ(parsed->related->to_string(), c.related) << c.line;
    } else {
      EXPECT_FALSE(parsed->related) << c.line;
    }
    // Writing the candidate and parsing it again must lose nothing, whatever extras the original
    // line had.
    auto again = Candidate::parse(parsed->to_sdp_string());
    ASSERT_TRUE(again) << c.line;
    EXPECT_EQ(*again, *parsed) << c.line;
  }
  // A .local name gets an error that mentions mdns, so a log can tell it apart from a broken line.
  EXPECT_NE(Candidate::parse("candidate:7 1 udp 1 x.local 5 typ host").error().find("mdns"), std::string::npos);
}

// Refused here are a protocol other than udp, the unspecified address, and a reflexive address
// whose base is of the other family.
TEST(IceCandidate, LocalConstructorsCheckProtocolAndAddress) {
  EXPECT_FALSE(Candidate::host(addr("10.0.0.1:5"), "tcp"));
  EXPECT_FALSE(Candidate::host(addr("0.0.0.0:5"), "udp"));
  EXPECT_FALSE(Candidate::server_reflexive(addr("203.0.113.1:5"), addr("[::1]:5"), "udp"));
  auto host = Candidate::host(addr("10.0.0.1:5"), "udp");
  auto srflx = Candidate::server_reflexive(addr("203.0.113.1:7"), addr("10.0.0.1:5"), "udp");
  auto relay = Candidate::relayed(addr("198.51.100.1:9"), addr("10.0.0.1:5"), "udp");
  ASSERT_TRUE(host && srflx && relay);
  EXPECT_GT(host->priority, srflx->priority);
  EXPECT_GT(srflx->priority, relay->priority);
  // A reflexive address exists on the NAT, so packets leave from the base behind it. A relayed
  // candidate sends from its own address.
  EXPECT_EQ(srflx->send_address(), addr("10.0.0.1:5"));
  EXPECT_EQ(relay->send_address(), addr("198.51.100.1:9"));
  EXPECT_NE(host->foundation, srflx->foundation);
}

}  // namespace
}  // namespace tavimo::rtc::ice
