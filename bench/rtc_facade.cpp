// 1200-byte video packets between two facades in memory: write -> protect -> datagram -> unprotect ->
// RTP event, on one core. Beside it, in the same run, libsrtp2 protect+unprotect alone on the same
// packets (the limit) and the media path without the facade (media session and SRTP, no ICE/DTLS
// plumbing) for both profiles, since the facade's DTLS offers the GCM profile first. Last, facade and
// libsrtp2 GCM in alternated rounds, whose ratios hold up on a loaded machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "bench/facade_pair.hpp"
#include "core/clock.hpp"
#include "rtc/rtc.hpp"
#include "rtc/srtp/srtp_session.hpp"

using namespace tavimo;
using namespace tavimo::rtc;

namespace {

using bench::facade_rate;
using bench::kPackets;
using bench::kPayload;
using bench::kSpacing;
using bench::seconds_since;

// Two ends of one direction: both split the same keying material, one as each side, so what the
// first protects the second can unprotect. The material holds a key and a salt for each side,
// hence 2 * (k + s); AES-128-GCM with its 16-byte key and 12-byte salt takes 56 bytes.
std::pair<SrtpSession, SrtpSession> srtp_pair(SrtpProfile profile) {
  const std::size_t k = srtp_key_length(profile), s = srtp_salt_length(profile);
  std::vector<std::uint8_t> material(2 * (k + s));
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto tx = SrtpSession::create(*split_srtp_keying_material(profile, material, true));
  auto rx = SrtpSession::create(*split_srtp_keying_material(profile, material, false));
  return {std::move(*tx), std::move(*rx)};
}

// An RTP packet written by hand: version 2 without extension or CSRCs, payload type 96, marker
// clear, and the sequence number high byte first, so 1000 becomes 03 E8. The SSRC is the same in
// every packet, which keeps them all in one SRTP stream.
std::vector<std::uint8_t> plain_packet(std::uint16_t seq) {
  std::vector<std::uint8_t> p(1200, 0x5a);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[8] = 0x12;
  return p;
}

// Protects and unprotects `count` packets from sequence number `first` on; false when one fails.
bool srtp_burst(SrtpSession& tx, SrtpSession& rx, std::uint64_t first, int count) {
  std::vector<std::uint8_t> packet;
  // Protecting appends an authentication tag, so the buffer gets room beyond 1200 bytes and keeps
  // it from packet to packet.
  packet.reserve(1300);
  for (int i = 0; i < count; ++i) {
    // The number wraps at 65536 as RTP's does. Bursts on one pair must go on from where the last
    // one ended, since SRTP's replay check rejects a number it has already seen.
    auto plain = plain_packet(static_cast<std::uint16_t>(first + static_cast<std::uint64_t>(i)));
    packet.assign(plain.begin(), plain.end());
    if (!tx.protect_rtp(packet) || !rx.unprotect_rtp(packet)) return false;
  }
  return true;
}

// Packets per second through a new pair; 0 stands for a failed burst.
double srtp_rate(SrtpProfile profile) {
  auto [tx, rx] = srtp_pair(profile);
  const auto start = std::chrono::steady_clock::now();
  if (!srtp_burst(tx, rx, 0, kPackets)) return 0;
  return kPackets / seconds_since(start);
}

// The media session on each side with SRTP between them, no ICE, DTLS or facade.
double media_path_rate(SrtpProfile profile) {
  core::ManualClock clock;
  auto [tx_srtp, rx_srtp] = srtp_pair(profile);
  PeerConfig config;
  config.rtp_mode = true;
  config.clear_codecs();
  // H.264 is the only codec enabled, so the front of the payload table below is its entry.
  config.enable_h264();
  LocalTransport la, lb;
  // The fingerprint and candidates only fill in the descriptions; nothing here connects to them.
  la.fingerprint = lb.fingerprint = {"sha-256", "00"};
  la.candidates.push_back(*ice::Candidate::host(*SocketAddress::parse("10.0.0.1:1"), "udp"));
  lb.candidates.push_back(*ice::Candidate::host(*SocketAddress::parse("10.0.0.2:1"), "udp"));
  Negotiation na(config, la), nb(config, lb);
  auto change = na.change();
  Mid mid = change.add_media(MediaKind::Video, Direction::SendOnly);
  // Yields the offer and the pending change. The offering side needs that second part again,
  // together with the answer, to complete the exchange.
  auto applied = change.apply();
  auto answer = nb.accept_offer(applied->first);
  if (!answer || !na.accept_answer(std::move(applied->second), *answer)) return 0;
  MediaSession a(MediaSessionConfig::from(config), clock.now(), clock.wall_now());
  MediaSession b(MediaSessionConfig::from(config), clock.now(), clock.wall_now());
  a.set_media(na.media(), true);
  b.set_media(nb.media(), true);
  const std::uint8_t pt = na.payload_table().front().pt;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::uint64_t arrived = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    RtpWrite w;
    w.payload_type = pt;
    w.seq = static_cast<std::uint64_t>(i);
    // The division comes first, so ten packets share a timestamp: 0 to 9 carry 0, 10 to 19 carry
    // 3000, which is 1/30 s at 90 kHz.
    w.rtp_time = static_cast<std::uint32_t>(i / 10 * 3000);
    w.wallclock = clock.now();
    w.payload = payload;
    a.write_rtp(mid, std::nullopt, std::move(w), clock.now());
    while (auto p = a.poll_packet(clock.now())) {
      // RTCP is dropped here, so SRTP sees RTP only. Protect and unprotect both work in place, and
      // the receiver reads the same bytes.
      if (p->rtcp) continue;
      if (!tx_srtp.protect_rtp(p->bytes) || !rx_srtp.unprotect_rtp(p->bytes)) return 0;
      b.handle_rtp(p->bytes, clock.now());
    }
    while (auto e = b.poll_event()) arrived += std::holds_alternative<MediaRtpPacket>(*e);
    clock.advance(kSpacing);
    // Time is moved by hand, so timers run only when this loop finds them due.
    if (auto t = a.next_timeout(); t && *t <= clock.now()) a.handle_timeout(clock.now());
    if (auto t = b.next_timeout(); t && *t <= clock.now()) b.handle_timeout(clock.now());
    // The receiver's own packets are taken out and dropped: they do not pile up, and no feedback
    // reaches the sender.
    while (b.poll_packet(clock.now())) {
    }
  }
  const double s = seconds_since(start);
  // A shortfall is only reported; the rate still counts every packet written.
  if (arrived != static_cast<std::uint64_t>(kPackets)) std::fprintf(stderr, "media path: %llu arrived\n", static_cast<unsigned long long>(arrived));
  return kPackets / s;
}

// Facade and libsrtp2 alone in alternated rounds on one connected pair, so both see the same load; the
// ratio of each round, fastest first.
std::vector<double> alternated_ratios(int rounds) {
  std::vector<double> ratios;
  bench::Pair p;
  auto mid = p.connect();
  // An empty result means that the pair did not connect or, further down, that a burst failed,
  // which also discards the rounds already done. The caller then prints no ratios.
  if (!mid) return ratios;
  const std::uint8_t pt = p.a->payload_table().front().pt;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  auto tx = *p.a->stream_tx(*mid);
  auto [srtp_tx, srtp_rx] = srtp_pair(SrtpProfile::AeadAes128Gcm);
  const int per_round = kPackets / rounds;
  std::uint64_t seq = 1000;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    if (!bench::facade_burst(p, tx, pt, payload, seq, per_round)) return {};
    // Moved on between the two bursts. With 100 packets a round, the facade sends 1000 to 1099 and
    // SRTP then 1100 to 1199, so the numbers keep rising on both sides.
    seq += static_cast<std::uint64_t>(per_round);
    const double facade = per_round / seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (!srtp_burst(srtp_tx, srtp_rx, seq, per_round)) return {};
    // Facade rate over SRTP rate in the same round: 0.8 means the facade reaches 80 % of libsrtp2
    // alone.
    ratios.push_back(facade / (per_round / seconds_since(start)));
  }
  // Fastest first, so the front is the best and the back the worst. Of 10 rounds the middle index
  // is 5, the sixth fastest.
  std::sort(ratios.begin(), ratios.end(), std::greater<>());
  return ratios;
}

}  // namespace

int main() {
  const auto facade = facade_rate();
  const double gcm = srtp_rate(SrtpProfile::AeadAes128Gcm);
  const double cm = srtp_rate(SrtpProfile::Aes128CmSha1_80);
  const double path_gcm = media_path_rate(SrtpProfile::AeadAes128Gcm);
  const double path_cm = media_path_rate(SrtpProfile::Aes128CmSha1_80);
  std::printf("1200-byte RTP packets, one core, %d packets each\n", kPackets);
  if (facade) {
    std::printf("facade to facade (GCM, as DTLS negotiates it): %10.0f packets/s  %5.1f%% of libsrtp2 GCM\n", *facade,
                100.0 * *facade / gcm);
  } else {
    std::printf("facade to facade: the two facades did not connect\n");
  }
  std::printf("media path + SRTP, GCM:                        %10.0f packets/s  %5.1f%% of libsrtp2 GCM\n", path_gcm,
              100.0 * path_gcm / gcm);
  std::printf("media path + SRTP, CM-SHA1-80:                 %10.0f packets/s  %5.1f%% of libsrtp2 CM\n", path_cm,
              100.0 * path_cm / cm);
  std::printf("libsrtp2 protect+unprotect alone, GCM:         %10.0f packets/s\n", gcm);
  std::printf("libsrtp2 protect+unprotect alone, CM-SHA1-80:  %10.0f packets/s\n", cm);
  const auto ratios = alternated_ratios(10);
  if (!ratios.empty())
    std::printf("facade to facade / libsrtp2 GCM, 10 alternated rounds: median %5.1f%%, best %5.1f%%, worst %5.1f%% (goal >= 70%%)\n",
                100.0 * ratios[ratios.size() / 2], 100.0 * ratios.front(), 100.0 * ratios.back());
  // Only the first facade run decides the exit code; slow figures do not fail the run.
  return facade ? 0 : 1;
}
