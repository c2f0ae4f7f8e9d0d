/*
 * Joins two SecureTransports in memory so that tests can run a handshake and data transfer without
 * sockets. SecureLink builds a client and a server that each expect the other's certificate, and
 * shuttle carries datagrams between them and gathers their events. The two run functions repeat
 * one cycle: shuttle until nothing moves, test the condition, advance the clock to the earliest
 * deadline, fire the timers. The first jumps straight from deadline to deadline, while the second
 * also sleeps so that real time keeps pace.
 */
#pragma once
// Two SecureTransports joined by an in-memory link that can lose datagrams, on a manual clock.
#include "rtc/dtls/secure_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace tavimo::rtc::testing {

inline std::shared_ptr<const DtlsCertificate> make_certificate() {
  auto c = DtlsCertificate::generate();
  EXPECT_TRUE(c.has_value());
  return *c;
}

struct SecureLink {
  std::optional<SecureTransport> client, server;
  std::vector<SecureEvent> client_events, server_events;
  // Chance from 0 to 1 that a datagram is dropped, applied in both directions; at 0 the generator
  // is not drawn from.
  double loss = 0;
  // The fixed seed repeats the same pattern of drops for the same series of datagrams.
  std::mt19937 rng{1};
  std::size_t largest_datagram = 0;

  SecureLink(core::Instant now, std::size_t remote_max_message_size = kDefaultRemoteMaxMessageSize) {
    auto cc = make_certificate(), sc = make_certificate();
    // Each config holds the fingerprint of the other end, so both certificates must exist before
    // either config is built.
    SecureTransportConfig c{.certificate = cc, .role = DtlsRole::Client, .remote_fingerprints = {sc->fingerprint()}};
    SecureTransportConfig s{.certificate = sc, .role = DtlsRole::Server, .remote_fingerprints = {cc->fingerprint()}};
    c.sctp.remote_max_message_size = s.sctp.remote_max_message_size = remote_max_message_size;
    auto a = SecureTransport::create(c, now);
    auto b = SecureTransport::create(s, now);
    EXPECT_TRUE(a && b);
    client.emplace(std::move(*a));
    server.emplace(std::move(*b));
  }

  SecureTransport& side(bool is_client) { return is_client ? *client : *server; }
  std::vector<SecureEvent>& events(bool is_client) { return is_client ? client_events : server_events; }

  // Makes one pass, client first. Replies the server makes to what it just received leave in the
  // same pass, but the client's answers to those wait for the next call, so callers repeat until
  // it returns false.
  bool shuttle(core::Instant now) {
    bool any = false;
    for (bool from_client : {true, false}) {
      SecureTransport& from = side(from_client);
      SecureTransport& to = side(!from_client);
      while (auto d = from.poll_datagram()) {
        // Set before the loss draw, so a dropped datagram still counts as movement, and its size
        // still counts towards the largest.
        any = true;
        largest_datagram = std::max(largest_datagram, d->size());
        if (loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss) continue;
        EXPECT_TRUE(to.handle_datagram(*d, now));
      }
    }
    while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
    while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
    return any;
  }

  std::optional<core::Instant> next_timeout() const {
    auto a = client->next_timeout(), b = server->next_timeout();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
  }

  // Wakes only a side whose own deadline has come, as the time passed in may be due to the other
  // side or another link.
  void handle_timeout(core::Instant now) {
    if (auto t = client->next_timeout(); t && *t <= now) client->handle_timeout(now);
    if (auto t = server->next_timeout(); t && *t <= now) server->handle_timeout(now);
  }
};

// Drives every link on one clock until `done` holds or `limit` passes; returns whether it held.
inline bool run_until(core::ManualClock& clock, std::vector<SecureLink*> links, const std::function<bool()>& done,
                      core::Duration limit) {
  const auto end = clock.now() + limit;
  for (;;) {
    for (bool again = true; again;) {
      again = false;
      // The |= calls shuttle on each link even after an earlier one has moved something.
      for (auto* l : links) again |= l->shuttle(clock.now());
    }
    if (done()) return true;
    std::optional<core::Instant> next;
    for (auto* l : links) {
      if (auto t = l->next_timeout()) next = next ? std::min(*next, *t) : *t;
    }
    // With no deadline left within the limit nothing more can change, so the clock stays where it
    // is instead of moving on to the end.
    if (!next || *next > end) return done();
    clock.advance_to(*next);
    for (auto* l : links) l->handle_timeout(clock.now());
  }
}

// As run_until, but the manual clock follows real time: usrsctp resends a chunk only once its own real
// clock says the retransmission timeout has passed, so a link that loses SCTP packets must not run ahead
// of it. Sleeps until each deadline; keep such runs to a few seconds.
inline bool run_until_in_real_time(core::ManualClock& clock, std::vector<SecureLink*> links,
                                   const std::function<bool()>& done, core::Duration limit) {
  using Steady = std::chrono::steady_clock;
  // The two starting points are taken together, so an offset on the manual clock can be turned
  // into a moment of real time and back.
  const auto real_start = Steady::now();
  const auto start = clock.now();
  const auto end = start + limit;
  for (;;) {
    for (bool again = true; again;) {
      again = false;
      for (auto* l : links) again |= l->shuttle(clock.now());
    }
    if (done()) return true;
    std::optional<core::Instant> next;
    for (auto* l : links) {
      if (auto t = l->next_timeout()) next = next ? std::min(*next, *t) : *t;
    }
    if (!next || *next > end) return done();
    std::this_thread::sleep_until(real_start + std::chrono::duration_cast<Steady::duration>(*next - start));
    // A sleep may overrun: with a deadline at 50 ms and a wake at 53 ms the manual clock goes to
    // 53. The max keeps rounding from leaving it short of the deadline.
    clock.advance_to(std::max(*next, start + std::chrono::duration_cast<core::Duration>(Steady::now() - real_start)));
    for (auto* l : links) l->handle_timeout(clock.now());
  }
}

template <class T>
std::vector<T> events_of(const std::vector<SecureEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  }
  return out;
}

}  // namespace tavimo::rtc::testing
