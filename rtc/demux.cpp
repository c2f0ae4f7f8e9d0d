/*
 * Sorts a received datagram by its first byte alone and splits the range that RTP and RTCP share
 * by the second byte, keeping no state between calls.
 */
#include "rtc/demux.hpp"

namespace tavimo::rtc {

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return DatagramKind::Unknown;
  const std::uint8_t b = datagram[0];
  if (b <= 3) return DatagramKind::Stun;
  if (b >= 16 && b <= 19) return DatagramKind::Zrtp;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 64 && b <= 79) return DatagramKind::TurnChannel;
  if (b >= 128 && b <= 191) {
    // Both need a version-2 header of at least 8 bytes (RTCP) or 12 bytes (RTP).
    if (datagram.size() < 8) return DatagramKind::Unknown;
    // The whole byte is compared, RTP's marker bit included: payload type 72 with the marker set
    // reads 128 + 72 = 200 and counts as RTCP, so RTP payload types 64..95 must not be used here.
    const std::uint8_t pt = datagram[1];
    if (pt >= 192 && pt <= 223) return DatagramKind::Rtcp;
    return datagram.size() >= 12 ? DatagramKind::Rtp : DatagramKind::Unknown;
  }
  return DatagramKind::Unknown;
}

const char* to_string(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::Stun: return "stun";
    case DatagramKind::Zrtp: return "zrtp";
    case DatagramKind::Dtls: return "dtls";
    case DatagramKind::TurnChannel: return "turn-channel";
    case DatagramKind::Rtp: return "rtp";
    case DatagramKind::Rtcp: return "rtcp";
    case DatagramKind::Unknown: break;
  }
  return "unknown";
}

}  // namespace tavimo::rtc
