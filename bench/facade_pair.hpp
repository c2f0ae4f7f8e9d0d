#pragma once
// Two facades connected in memory on a manual clock, and the rate of 1200-byte video packets from one to
// the other (write -> protect -> datagram -> unprotect -> RTP event) on one core: the anchor of the media
// benchmarks.
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "rtc/rtc.hpp"
#include "rtc/srtp/srtp_keys.hpp"

namespace tavimo::bench {

using namespace tavimo::rtc;

inline constexpr std::size_t kPayload = 1200 - 12 - 8;  // header and the mid extension: 1200 bytes of RTP
inline constexpr int kPackets = 200000;
inline constexpr auto kSpacing = std::chrono::microseconds(5);  // virtual time between packets

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Pair {
  core::ManualClock clock;
  std::optional<Rtc> a, b;
  SocketAddress addr_a = *SocketAddress::parse("10.0.0.1:5000"), addr_b = *SocketAddress::parse("10.0.0.2:6000");
  std::uint64_t rtp_events = 0;
  std::optional<SrtpProfile> profile;

  // Everything both sides have to send, delivered at once; stops when both wait.
  void pump() {
    for (bool progress = true; progress;) {
      progress = false;
      for (bool from_a : {true, false}) {
        Rtc& from = from_a ? *a : *b;
        Rtc& to = from_a ? *b : *a;
        while (true) {
          auto out = from.poll_output();
          if (!out) return;
          if (auto* t = std::get_if<Transmit>(&*out)) {
            progress = true;
            if (to.accepts(t->source, t->destination, t->contents))
              (void)to.handle_receive(clock.now(), t->source, t->destination, t->contents);
          } else if (auto* e = std::get_if<Event>(&*out)) {
            if (std::holds_alternative<MediaRtpPacket>(*e)) ++rtp_events;
          } else {
            if (std::get<Timeout>(*out).at <= clock.now()) (void)from.handle_timeout(clock.now());
            break;
          }
        }
      }
    }
  }

  std::optional<Mid> connect() {
    PeerConfig config;
    config.rtp_mode = true;
    config.clear_codecs();
    config.enable_h264();
    config.enable_opus();
    config.stats_interval = std::chrono::seconds(1);
    a.emplace(std::move(*Rtc::create(config, clock.now())));
    b.emplace(std::move(*Rtc::create(config, clock.now())));
    (void)a->add_local_candidate(*ice::Candidate::host(addr_a, "udp"));
    (void)b->add_local_candidate(*ice::Candidate::host(addr_b, "udp"));
    auto api = a->sdp_api();
    Mid mid = api.add_media(MediaKind::Video, Direction::SendOnly);
    auto applied = api.apply();
    auto answer = b->accept_offer(applied->first);
    if (!answer || !a->accept_answer(std::move(applied->second), *answer)) return std::nullopt;
    for (int i = 0; i < 2000 && !a->stream_tx(mid); ++i) {
      clock.advance(std::chrono::milliseconds(5));
      pump();
    }
    for (int i = 0; i < 2000; ++i) {
      clock.advance(std::chrono::milliseconds(5));
      pump();
      RtpWrite probe;
      probe.payload_type = a->payload_table().front().pt;
      probe.payload = {1};
      if (a->stream_tx(mid) && a->stream_tx(mid)->write_rtp(probe)) {
        pump();
        return mid;
      }
    }
    return std::nullopt;
  }
};

// Writes `count` video packets from sequence number `first` on, each delivered before the next; false when a
// write is refused.
inline bool facade_burst(Pair& p, StreamTx& tx, std::uint8_t pt, const std::vector<std::uint8_t>& payload,
                         std::uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t seq = first + static_cast<std::uint64_t>(i);
    RtpWrite w;
    w.payload_type = pt;
    w.seq = seq;
    w.rtp_time = static_cast<std::uint32_t>(seq / 10 * 3000);
    w.marker = seq % 10 == 9;
    w.wallclock = p.clock.now();
    w.payload = payload;
    if (!tx.write_rtp(std::move(w))) return false;
    p.pump();
    p.clock.advance(kSpacing);
  }
  return true;
}

// Packets per second through two facades, or nothing when they did not connect.
inline std::optional<double> facade_rate() {
  Pair p;
  auto mid = p.connect();
  if (!mid) return std::nullopt;
  const std::uint8_t pt = p.a->payload_table().front().pt;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  p.rtp_events = 0;
  auto tx = *p.a->stream_tx(*mid);
  const auto start = std::chrono::steady_clock::now();
  if (!facade_burst(p, tx, pt, payload, 10, kPackets)) return std::nullopt;
  const double s = seconds_since(start);
  if (p.rtp_events != static_cast<std::uint64_t>(kPackets)) {
    std::fprintf(stderr, "facade: %llu of %d packets arrived\n", static_cast<unsigned long long>(p.rtp_events), kPackets);
  }
  return kPackets / s;
}

}  // namespace tavimo::bench
