/*
 * Compares a built RTP packet byte by byte with one written out by hand, then reads its fields
 * back through the accessors.
 */
#include "app/decode/common/rtp_packet.hpp"

#include <gtest/gtest.h>

namespace tavimo::decode {
namespace {

TEST(RtpPacketBuilder, BuildsTheFixedHeaderInNetworkOrder) {
  const std::uint8_t payload[] = {0xDE, 0xAD};
  auto p = build_rtp_packet(0xE1, true, 0xBEEF, 0x01020304, 0xA0B0C0D0, payload);
  EXPECT_EQ(p, (RtpBytes{0x80, 0xE1, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0xDE, 0xAD}))
      << "a payload type above 127 loses its top bit to the marker";
  auto q = build_rtp_packet(96, false, 1, 0, 0, {});
  EXPECT_EQ(q.size(), kRtpHeaderSize);
  EXPECT_EQ(q[1], 96);
  EXPECT_EQ(build_rtp_packet(0xFF, false, 1, 0, 0, {})[1], 0x7F);
  EXPECT_EQ(rtp_sequence_number(p), 0xBEEF);
  EXPECT_EQ(rtp_timestamp(p), 0x01020304u);
  EXPECT_EQ(rtp_ssrc(p), 0xA0B0C0D0u);
  EXPECT_EQ(rtp_sequence_number(RtpBytes{0x80, 0x60, 0x01}), std::nullopt);
  // Eleven bytes already contain the whole timestamp, but this accessor and the SSRC one want the
  // complete 12-byte header, while the sequence number needs just 4 bytes.
  EXPECT_EQ(rtp_timestamp(RtpBytes(11, 0)), std::nullopt);
  EXPECT_EQ(rtp_ssrc(RtpBytes(11, 0)), std::nullopt);
}

}  // namespace
}  // namespace tavimo::decode
