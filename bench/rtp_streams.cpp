// The media layer alone: 1200-byte video packets written on one MediaSession, polled as RTP, handed to
// a second one and taken out as received-packet events; no SRTP, no sockets.
#include "rtc/streams/media_session.hpp"

#include <benchmark/benchmark.h>

using namespace tavimo::rtc;

namespace {

// Both ends of one video line. The receiving side is a copy with the direction turned round and
// the sender's SSRC and retransmission SSRC listed as remote; these must match for the packets to
// find their stream.
std::pair<MediaLine, MediaLine> lines() {
  PayloadParams p;
  p.pt = 96;
  p.resend = 97;
  p.codec = Codec::Vp8;
  p.clock_rate = 90000;
  p.fb_transport_cc = p.fb_nack = p.fb_pli = p.fb_fir = true;
  MediaLine send;
  send.mid = "0";
  send.kind = MediaKind::Video;
  send.direction = Direction::SendOnly;
  send.payloads = {p};
  send.extensions = ExtensionMap::standard();
  send.ssrc = 0x1111;
  send.rtx_ssrc = 0x2222;
  MediaLine recv = send;
  recv.direction = Direction::RecvOnly;
  recv.remote_ssrcs = {{0x1111, 0x2222}};
  return {send, recv};
}

// Each iteration carries one packet all the way and drains every queue before time moves on, so
// nothing builds up between iterations.
void write_poll_receive(benchmark::State& state) {
  tavimo::core::ManualClock clock;
  MediaSessionConfig config;
  config.stream_packet_count = 4096;
  MediaSession tx(config, clock.now(), clock.wall_now()), rx(config, clock.now(), clock.wall_now());
  auto [send, recv] = lines();
  tx.set_media({send}, true);
  rx.set_media({recv}, true);
  tx.send_stream("0", std::nullopt)->set_retransmission({4096, std::chrono::seconds(3), 0.3});
  const std::vector<std::uint8_t> payload(1200, 0x5a);
  std::uint64_t seq = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    RtpWrite w;
    w.payload_type = 96;
    w.seq = seq;
    w.rtp_time = std::uint32_t(seq * 300);
    w.wallclock = clock.now();
    w.payload = payload;
    tx.write_rtp("0", std::nullopt, std::move(w), clock.now());
    ++seq;
    while (auto p = tx.poll_packet(clock.now())) {
      // RTCP is passed on in both directions, so the cost of reports and feedback is part of the
      // figure.
      if (p->rtcp) rx.handle_rtcp(p->bytes, clock.now());
      else rx.handle_rtp(p->bytes, clock.now());
    }
    while (auto p = rx.poll_packet(clock.now()))
      if (p->rtcp) tx.handle_rtcp(p->bytes, clock.now());
    while (auto e = rx.poll_event()) events += std::holds_alternative<MediaRtpPacket>(*e);
    // The sender's events are not needed, but are taken out so that they do not pile up.
    while (tx.poll_event()) {
    }
    clock.advance(std::chrono::microseconds(100));  // 10,000 packets per simulated second
  }
  // One received-packet event is due for each packet written; any other total marks the run as
  // failed.
  if (events != seq) state.SkipWithError("packets lost in memory");
  state.SetItemsProcessed(std::int64_t(seq));
}

}  // namespace

BENCHMARK(write_poll_receive);
BENCHMARK_MAIN();
