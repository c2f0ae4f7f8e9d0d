/*
 * Checks that the first byte of a datagram selects its protocol, and that the second byte and the
 * length then separate RTP, RTCP and unknown input.
 */
#include "rtc/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavimo::rtc {
namespace {

TEST(Demux, ClassifiesByFirstByteAndRtcpByPayloadType) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    DatagramKind want;
  };
  // Builds a zero-filled datagram of the given size. The size must be at least 1, because the
  // first byte is written without a check.
  auto rtp_like = [](std::uint8_t first, std::uint8_t second, std::size_t size) {
    std::vector<std::uint8_t> v(size, 0);
    v[0] = first;
    if (size > 1) v[1] = second;
    return v;
  };
  // Rows sit on both sides of the range edges: 0x03 is still STUN, 0x04 is not. From 0x80 to 0xbf
  // the second byte decides: 192 to 223 is RTCP, needing 8 bytes, and the rest is RTP, needing 12.
  // A marker bit on payload type 96 gives 224, just past the RTCP range.
  const Case cases[] = {
      {{}, DatagramKind::Unknown},
      {{0x00, 0x01}, DatagramKind::Stun},
      {{0x03}, DatagramKind::Stun},
      {{0x04}, DatagramKind::Unknown},
      {{0x0f}, DatagramKind::Unknown},
      {{0x10}, DatagramKind::Zrtp},
      {{0x13}, DatagramKind::Zrtp},
      {{0x14}, DatagramKind::Dtls},  // change_cipher_spec
      {{0x16, 0xfe, 0xfd}, DatagramKind::Dtls},
      {{0x3f}, DatagramKind::Dtls},
      {{0x40, 0x00, 0x00, 0x00}, DatagramKind::TurnChannel},
      {{0x4f}, DatagramKind::TurnChannel},
      {{0x50}, DatagramKind::Unknown},
      {{0x7f}, DatagramKind::Unknown},
      {rtp_like(0x80, 96, 12), DatagramKind::Rtp},
      {rtp_like(0x80, 96 | 0x80, 12), DatagramKind::Rtp},  // marker bit set
      {rtp_like(0x80, 191, 12), DatagramKind::Rtp},
      {rtp_like(0x80, 192, 8), DatagramKind::Rtcp},  // FIR
      {rtp_like(0x81, 200, 8), DatagramKind::Rtcp},  // SR
      {rtp_like(0x80, 223, 8), DatagramKind::Rtcp},
      {rtp_like(0x80, 224, 12), DatagramKind::Rtp},
      {rtp_like(0xbf, 96, 12), DatagramKind::Rtp},
      {rtp_like(0x80, 96, 11), DatagramKind::Unknown},  // shorter than an RTP header
      {rtp_like(0x80, 200, 7), DatagramKind::Unknown},  // shorter than an RTCP header
      {{0xc0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DatagramKind::Unknown},
      {{0xff}, DatagramKind::Unknown},
  };
  for (const auto& c : cases) {
    // An empty datagram prints -1, since it has no first byte to read.
    EXPECT_EQ(classify_datagram(c.bytes), c.want)
        << "first byte " << (c.bytes.empty() ? -1 : int(c.bytes[0])) << " size " << c.bytes.size() << " -> "
        << to_string(classify_datagram(c.bytes));
  }
}

}  // namespace
}  // namespace tavimo::rtc
