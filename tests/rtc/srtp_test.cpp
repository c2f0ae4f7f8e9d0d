/*
 * Checks SRTP sessions in pairs, each protecting packets that the other must open. Both ends take
 * their keys from one block of counting bytes, split once as client and once as server, so the
 * local key of one is the remote key of the other. The parameterised tests run for a GCM and a
 * counter-mode profile and cover round trips, rejected packets and late arrivals. Protecting and
 * unprotecting change the buffer in place, which is why the tests keep copies.
 */
#include "rtc/srtp/srtp_session.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tavimo::rtc {
namespace {

// Counting bytes from the seed, wrapping from 255 to 0, so a shifted or swapped range shows up in
// a comparison.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Keys for both ends of one association, as DTLS would split them.
std::pair<SrtpKeys, SrtpKeys> key_pair(SrtpProfile profile) {
  // Two keys and two salts: with a 16-byte key and a 14-byte salt this is 60 bytes, numbered 1 to
  // 60.
  const std::size_t k = srtp_key_length(profile), s = srtp_salt_length(profile);
  std::vector<std::uint8_t> material = bytes(2 * (k + s), 1);
  auto client = split_srtp_keying_material(profile, material, true);
  auto server = split_srtp_keying_material(profile, material, false);
  return {*client, *server};
}

// A plain 12-byte header (version 2, payload type 96, fixed timestamp) and a payload that starts
// at the low byte of the sequence number, so neighbouring packets differ in their bodies too.
std::vector<std::uint8_t> rtp(std::uint32_t ssrc, std::uint16_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p{0x80, 96, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0x10, 0,
                              std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16), std::uint8_t(ssrc >> 8),
                              std::uint8_t(ssrc)};
  auto body = bytes(payload, std::uint8_t(seq));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A receiver report without report blocks. The length field counts 32-bit words minus one, so 8
// bytes give 1.
std::vector<std::uint8_t> rtcp_rr(std::uint32_t ssrc) {
  return {0x80, 201, 0, 1, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16), std::uint8_t(ssrc >> 8),
          std::uint8_t(ssrc)};
}

class SrtpRoundTrip : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpRoundTrip, RtpAndRtcpOfNewSsrcsRoundTrip) {
  auto [ck, sk] = key_pair(GetParam());
  auto client = SrtpSession::create(ck);
  auto server = SrtpSession::create(sk);
  ASSERT_TRUE(client && server);
  // Several SSRCs that nobody announced, both directions.
  for (std::uint32_t ssrc : {0x1111u, 0x2222u, 0xdeadbeefu}) {
    // Runs 65530 to 65535 and then 0 to 4, eleven packets; the loop ends only because the 16-bit
    // counter wraps. The receiver must follow the rollover to open those after 65535.
    for (std::uint16_t seq = 65530; seq != 5; ++seq) {  // across the sequence wrap
      auto plain = rtp(ssrc, seq, 1100);
      auto packet = plain;
      ASSERT_TRUE(client->protect_rtp(packet));
      EXPECT_GT(packet.size(), plain.size());
      // Compares only bytes 12 to 39, the start of the payload, because SRTP leaves the RTP header
      // readable.
      EXPECT_NE(std::vector(packet.begin() + 12, packet.begin() + 40), std::vector(plain.begin() + 12, plain.begin() + 40));
      ASSERT_TRUE(server->unprotect_rtp(packet)) << ssrc << " " << seq;
      EXPECT_EQ(packet, plain);
    }
    auto report = rtcp_rr(ssrc);
    auto packet = report;
    // The report goes from server to client, against the RTP above, so both key directions are
    // used.
    ASSERT_TRUE(server->protect_rtcp(packet));
    ASSERT_TRUE(client->unprotect_rtcp(packet));
    EXPECT_EQ(packet, report);
  }
}

TEST_P(SrtpRoundTrip, RejectsTamperingReplayAndWrongKeys) {
  auto [ck, sk] = key_pair(GetParam());
  auto client = SrtpSession::create(ck);
  auto server = SrtpSession::create(sk);
  ASSERT_TRUE(client && server);
  auto packet = rtp(7, 100, 200);
  ASSERT_TRUE(client->protect_rtp(packet));

  auto tampered = packet;
  // Byte 30 lies in the payload. The genuine packet must still open afterwards, so a failed check
  // may not mark its sequence number as seen.
  tampered[30] ^= 1;
  auto r = server->unprotect_rtp(tampered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SrtpErrorKind::Auth);

  auto copy = packet;
  ASSERT_TRUE(server->unprotect_rtp(copy));
  // Starts again from the protected bytes, since the call above turned its copy into plain text.
  copy = packet;
  r = server->unprotect_rtp(copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SrtpErrorKind::Replay);

  // Its own keys do not open what it sent.
  copy = packet;
  EXPECT_FALSE(client->unprotect_rtp(copy));

  // Three bytes cannot hold the 12-byte RTP header, so this is malformed and not an authentication
  // failure.
  std::vector<std::uint8_t> tiny{0x80, 96, 0};
  r = server->unprotect_rtp(tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SrtpErrorKind::Malformed);
}

TEST_P(SrtpRoundTrip, LatePacketsInsideTheReplayWindowAreAccepted) {
  auto [ck, sk] = key_pair(GetParam());
  auto client = SrtpSession::create(ck);
  auto server = SrtpSession::create(sk);
  ASSERT_TRUE(client && server);
  // Packet 0 is held back while 1200 newer ones arrive, then packet 0 arrives; 1024 would not do.
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t seq = 0; seq <= 1200; ++seq) {
    auto p = rtp(9, seq, 50);
    ASSERT_TRUE(client->protect_rtp(p));
    sent.push_back(std::move(p));
  }
  for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_TRUE(server->unprotect_rtp(sent[i]));
  // Sequence number 0 is now 1200 behind the highest one received, so the window must reach at
  // least that far.
  EXPECT_TRUE(server->unprotect_rtp(sent[0]));

  // The sender may protect the same sequence number again (retransmission on the same SSRC).
  auto again = rtp(9, 600, 50);
  EXPECT_TRUE(client->protect_rtp(again));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80),
                         [](const auto& info) {
                           return info.param == SrtpProfile::AeadAes128Gcm ? std::string("Gcm") : std::string("Cm");
                         });

TEST(SrtpKeys, SplitsMaterialPerSide) {
  auto [ck, sk] = key_pair(SrtpProfile::Aes128CmSha1_80);
  // client key, server key, client salt, server salt
  EXPECT_EQ(ck.local_key, bytes(16, 1));
  // Key bytes run 1 to 16 and 17 to 32, salts 33 to 46 and 47 to 60, so the first byte of each
  // part is 1, 17, 33 and 47.
  EXPECT_EQ(ck.remote_key, bytes(16, 17));
  EXPECT_EQ(ck.local_salt, bytes(14, 33));
  EXPECT_EQ(ck.remote_salt, bytes(14, 47));
  EXPECT_EQ(sk.local_key, ck.remote_key);
  EXPECT_EQ(sk.local_salt, ck.remote_salt);
  // GCM has a 12-byte salt and needs 2 * (16 + 12) = 56 bytes, so 60 bytes are refused and not cut
  // down.
  EXPECT_FALSE(split_srtp_keying_material(SrtpProfile::AeadAes128Gcm, bytes(60, 0), true));
  SrtpKeys bad = ck;
  bad.local_key.pop_back();
  EXPECT_FALSE(SrtpSession::create(bad));
}

}  // namespace
}  // namespace tavimo::rtc
