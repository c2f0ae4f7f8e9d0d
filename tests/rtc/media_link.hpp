/*
 * Lets two MediaSession objects exchange RTP and RTCP in one thread, and supplies matching line
 * descriptions and a steady packet source to feed them. In each step media is written, both
 * sessions are pumped into their outgoing direction, due packets are delivered, timers run, events
 * are collected, and then the clock moves. Loss, delay and bandwidth can be set separately for
 * each direction, and changed between steps.
 */
#pragma once
// Two MediaSessions joined by an in-memory link that delays, drops and (optionally) throttles packets,
// driven on a manual clock in 1 ms steps.
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "core/clock.hpp"
#include "rtc/streams/media_session.hpp"

namespace tavimo::rtc::testing {

// The nack flag switches transport-wide feedback as well as NACK; PLI, FIR and REMB stay on either
// way.
inline PayloadParams vp8_payload(bool nack = true) {
  PayloadParams p;
  p.pt = 96;
  p.resend = 97;
  p.codec = Codec::Vp8;
  p.clock_rate = 90000;
  p.fb_transport_cc = p.fb_nack = nack;
  p.fb_pli = p.fb_fir = p.fb_remb = true;
  return p;
}

inline ExtensionMap link_extensions() {
  auto m = ExtensionMap::standard();
  m.set(5, Extension::AbsoluteCaptureTime);
  return m;
}

// The sending and the receiving side of one video line.
inline std::pair<MediaLine, MediaLine> video_lines(std::vector<std::string> rids = {}, bool signal_ssrcs = true) {
  MediaLine send;
  send.mid = "0";
  send.kind = MediaKind::Video;
  send.direction = Direction::SendOnly;
  send.payloads = {vp8_payload()};
  send.extensions = link_extensions();
  send.send_rids = rids;
  if (rids.empty()) {
    send.ssrc = 0x1111;
    send.rtx_ssrc = 0x2222;
  }
  // Starts from a copy so payloads, extensions and mid agree, then turns the sender's fields round
  // to the receiver's view.
  MediaLine recv = send;
  recv.direction = Direction::RecvOnly;
  recv.send_rids.clear();
  recv.recv_rids = rids;
  recv.ssrc = 0;
  recv.rtx_ssrc.reset();
  if (rids.empty() && signal_ssrcs) recv.remote_ssrcs = {{0x1111, 0x2222}};
  return {send, recv};
}

struct Direction1 {
  core::Duration delay = std::chrono::milliseconds(20);
  double loss = 0;
  std::optional<double> rate_bps;         // bottleneck; nothing: unlimited
  core::Duration max_queue = std::chrono::milliseconds(300);  // tail drop beyond this queueing delay
  struct InFlight {
    core::Instant at;
    bool rtcp;
    std::vector<std::uint8_t> bytes;
  };
  // Packets are queued in sending order and just the front is examined, so lowering `delay` during
  // a run does not let new packets overtake old ones.
  std::deque<InFlight> flight;
  // When the bottleneck finishes the last packet accepted; the next one cannot start before that.
  core::Instant link_free{};
  std::uint64_t dropped = 0;
};

class MediaLink {
public:
  // Both sessions share one config. clock is declared ahead of them because members are built in
  // declaration order and the sessions read it.
  explicit MediaLink(MediaSessionConfig config = {}, unsigned seed = 7)
      : a(config, clock.now(), clock.wall_now()), b(config, clock.now(), clock.wall_now()), rng(seed) {}

  core::ManualClock clock;
  MediaSession a, b;  // a sends media to b
  Direction1 ab, ba;
  std::mt19937 rng;
  std::vector<MediaEvent> a_events, b_events;
  // Called every step before the sessions are polled, e.g. to write media.
  std::function<void(core::Instant)> source;

  void step() {
    const core::Instant now = clock.now();
    if (source) source(now);
    pump(a, ab, now);
    pump(b, ba, now);
    deliver(ab, b, now);
    deliver(ba, a, now);
    // Timers come after delivery, so a session reacts to packets of this millisecond first.
    for (auto* s : {&a, &b})
      if (auto t = s->next_timeout(); t && *t <= now) s->handle_timeout(now);
    while (auto e = a.poll_event()) a_events.push_back(std::move(*e));
    while (auto e = b.poll_event()) b_events.push_back(std::move(*e));
    clock.advance(std::chrono::milliseconds(1));
  }
  void run_for(core::Duration d) {
    const core::Instant end = clock.now() + d;
    while (clock.now() < end) step();
  }

  // Copies the events of type T in their original order and leaves the list untouched.
  template <typename T>
  static std::vector<T> of(const std::vector<MediaEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

private:
  void pump(MediaSession& s, Direction1& d, core::Instant now) {
    while (auto p = s.poll_packet(now)) {
      // Random loss is drawn before the bottleneck, so a lost packet takes up no link time.
      if (std::uniform_real_distribution<double>(0, 1)(rng) < d.loss) {
        ++d.dropped;
        continue;
      }
      core::Instant leave = now;
      if (d.rate_bps) {
        const core::Instant start = std::max(now, d.link_free);
        // Example: at 1 Mbit/s a 1200-byte packet, charged as 1240 bytes, takes 9.92 ms. In a
        // burst on an idle link packet 31 waits 297.6 ms and passes; packet 32 would wait 307.5 ms
        // and is dropped.
        if (start - now > d.max_queue) {
          ++d.dropped;
          continue;
        }
        const auto tx = std::chrono::nanoseconds(std::int64_t(double(p->bytes.size() + 40) * 8.0 / *d.rate_bps * 1e9));
        d.link_free = start + tx;
        leave = d.link_free;
      }
      d.flight.push_back({leave + d.delay, p->rtcp, std::move(p->bytes)});
    }
  }
  static void deliver(Direction1& d, MediaSession& to, core::Instant now) {
    while (!d.flight.empty() && d.flight.front().at <= now) {
      auto f = std::move(d.flight.front());
      d.flight.pop_front();
      if (f.rtcp) to.handle_rtcp(f.bytes, now);
      else to.handle_rtp(f.bytes, now);
    }
  }
};

// Writes 1200-byte packets at a steady rate on one (mid, rid); the payload starts with the sequence
// number so a receiver can check what it got.
struct PacketSource {
  std::string mid = "0";
  std::optional<std::string> rid;
  double packets_per_second = 500;
  std::uint64_t next_seq = 0;
  std::uint64_t limit = ~std::uint64_t(0);
  // The default is the clock's epoch. If the first call comes later than that, the source catches
  // up with a burst.
  core::Instant next_at{};
  std::size_t size = 1200;

  void operator()(MediaSession& s, core::Instant now) {
    while (next_at <= now && next_seq < limit) {
      RtpWrite w;
      w.payload_type = 96;
      w.seq = next_seq;
      w.rtp_time = std::uint32_t(next_seq * 300);
      // Ends a frame after every tenth packet: 9, 19, 29.
      w.marker = next_seq % 10 == 9;
      w.wallclock = now;
      w.payload.assign(size, std::uint8_t(next_seq));
      // The number is stored big-endian: 258 gives the bytes 1, 2, and the rest of the payload
      // repeats the 2. size must be at least 1.
      w.payload[0] = std::uint8_t(next_seq >> 8);
      s.write_rtp(mid, rid ? std::optional<std::string_view>(*rid) : std::nullopt, std::move(w), now);
      ++next_seq;
      // Steps from the planned time, not from `now`, so the 1 ms clock steps do not lower the
      // average rate.
      next_at += std::chrono::nanoseconds(std::int64_t(1e9 / packets_per_second));
    }
  }
};

}  // namespace tavimo::rtc::testing
