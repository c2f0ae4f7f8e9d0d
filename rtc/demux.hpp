#pragma once
// Sorting the datagrams of one socket by their first byte (RFC 7983), and RTP from RTCP (RFC 5761).
#include <cstdint>
#include <span>

namespace tavimo::rtc {

enum class DatagramKind {
  Stun,         // 0..3
  Zrtp,         // 16..19
  Dtls,         // 20..63
  TurnChannel,  // 64..79
  Rtp,          // 128..191, RTP payload type
  Rtcp,         // 128..191, second byte 192..223
  Unknown,      // empty, too short to tell, or a first byte no protocol claims
};

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

const char* to_string(DatagramKind kind);

}  // namespace tavimo::rtc
