// Streams made from the lines of a real offer/answer between two of our own negotiations.
#include <gtest/gtest.h>

#include <set>

#include "media_link.hpp"
#include "rtc/change/negotiation.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::rtc {
namespace {
using testing::MediaLink;

// Both ends use this one configuration, so the negotiated lines carry the same payload types and
// extension ids on each side.
PeerConfig program_config() {
  PeerConfig c;
  c.rtp_mode = true;
  c.clear_codecs();
  c.enable_h264();
  c.enable_vp8();
  c.extensions.set(5, Extension::AbsoluteCaptureTime);
  c.enable_opus();
  // Must come right after enable_opus, because back() is whichever codec was added last.
  c.codecs.back().resend = 112;
  c.codecs.back().fb_nack = true;
  c.stats_interval = std::chrono::seconds(1);
  c.set_stream_packet_count(4096);
  (void)c.set_audio_send_buffer(100);
  return c;
}

// Both ends share a fixed fingerprint and differ only in address. The media runs over the
// simulated link, so no DTLS handshake compares it with a certificate.
LocalTransport transport(const char* host) {
  LocalTransport t;
  t.fingerprint = {"sha-256", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"};
  t.candidates.push_back(*ice::Candidate::host(*SocketAddress::parse(host), "udp"));
  return t;
}

TEST(StreamsNegotiated, SimulcastVideoAndOpusFlowOverNegotiatedLines) {
  // The offer is applied, accepted and answered before any media session exists; the sessions
  // below are then fed the lines each side negotiated.
  Negotiation offerer(program_config(), transport("10.0.0.1:5000"));
  auto change = offerer.change();
  const Mid video = change.add_media(MediaKind::Video, Direction::SendOnly, SimulcastSend{{"0", "1", "2"}});
  const Mid audio = change.add_media(MediaKind::Audio, Direction::SendOnly);
  auto applied = change.apply();
  ASSERT_TRUE(applied);
  Negotiation answerer(program_config(), transport("10.0.0.2:6000"));
  auto answer = answerer.accept_offer(applied->first);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(offerer.accept_answer(std::move(applied->second), *answer));

  MediaLink link(MediaSessionConfig::from(program_config()));
  link.a.set_media(offerer.media(), true);
  link.b.set_media(answerer.media(), true);
  for (const char* rid : {"0", "1", "2"}) {
    auto* s = link.a.send_stream(video, rid);
    ASSERT_NE(s, nullptr) << rid;
    s->set_retransmission({4096, std::chrono::seconds(3), 0.3});
  }
  ASSERT_NE(link.a.send_stream(audio, std::nullopt), nullptr);
  EXPECT_TRUE(link.a.send_stream(audio, std::nullopt)->nack_enabled());
  link.ab.loss = link.ba.loss = 0.05;

  std::uint64_t seq[4] = {0, 0, 0, 0};
  core::Instant next{};
  const std::uint64_t limit = 400;
  link.source = [&](core::Instant now) {
    // Writes one packet on each of the four streams every 5 ms, and catches up if the clock moved
    // further than that between calls.
    while (next <= now) {
      const char* rids[] = {"0", "1", "2"};
      for (int i = 0; i < 4; ++i) {
        // 410 packets take about 2 seconds of the 4-second run, which leaves the rest for repairs.
        // The ten beyond the limit reveal gaps at the end of the first 400.
        if (seq[i] >= limit + 10) continue;
        RtpWrite w;
        w.payload_type = i < 3 ? 127 : 111;
        w.seq = seq[i];
        w.rtp_time = std::uint32_t(seq[i] * (i < 3 ? 3000 : 960));
        w.wallclock = now;
        // The capture time is a constant plus the sequence number, so the receiving end can work
        // out the value each packet must carry, repaired ones included.
        w.abs_capture_time = 0x1234'0000'0000'0000ULL + seq[i];
        w.payload.assign(i < 3 ? 1000 : 100, std::uint8_t(i));
        // Written after assign, which fills the whole payload with the stream's index.
        w.payload[0] = std::uint8_t(seq[i] >> 8);
        w.payload[1] = std::uint8_t(seq[i]);
        const bool ok = i < 3 ? link.a.write_rtp(video, rids[i], std::move(w), now)
                              : link.a.write_rtp(audio, std::nullopt, std::move(w), now);
        ASSERT_TRUE(ok);
        ++seq[i];
      }
      next += std::chrono::milliseconds(5);
    }
  };
  link.run_for(std::chrono::seconds(4));

  std::map<std::string, std::set<std::uint64_t>> got;
  for (const auto& p : MediaLink::of<MediaRtpPacket>(link.b_events)) {
    const std::string key = p.mid + "/" + p.rid.value_or("-");
    EXPECT_EQ(p.payload_type, p.mid == video ? 127 : 111) << key;
    // Numbers start at 0 and stay below 410, so the two payload bytes hold the full extended
    // number without wrapping.
    EXPECT_EQ(std::uint64_t(p.payload[0] << 8 | p.payload[1]), p.extended_sequence) << key;
    ASSERT_TRUE(p.abs_capture_time);
    EXPECT_EQ(p.abs_capture_time->ntp, 0x1234'0000'0000'0000ULL + p.extended_sequence);
    got[key].insert(p.extended_sequence);
  }
  // Each of the three video layers and the audio stream must have all of its first 400 packets
  // despite the loss.
  for (const std::string& key : {video + "/0", video + "/1", video + "/2", audio + "/-"}) {
    SCOPED_TRACE(key);
    for (std::uint64_t s = 0; s < limit; ++s) EXPECT_TRUE(got[key].count(s)) << s;
  }
  // About 20 of the 410 audio packets are lost on the way, so at least one resend shows that the
  // audio line negotiated a working repair stream.
  EXPECT_GT(link.a.send_stream(audio, std::nullopt)->counters().rtx_packets, 0u);
  EXPECT_TRUE(link.a.rtt());
}

}  // namespace
}  // namespace tavimo::rtc
