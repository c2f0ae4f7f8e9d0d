/*
 * Decides from an RTP payload's first bytes whether a keyframe starts in it. H.264 and H.265 go by
 * NAL unit types, also inside aggregates and first fragments; VP8 has to step over a descriptor of
 * varying length, while VP9 and AV1 need only the first byte. Empty payloads are turned away
 * before the codec functions, which read p[0] unchecked.
 */
#include "app/decode/common/keyframe.hpp"

#include <cstddef>

namespace tavimo::decode {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Parameter sets count because they precede the IDR slice and a decoder needs them first.
bool h264_key_nal(std::uint8_t type) { return type == 5 || type == 7; }  // IDR slice, SPS

// IRAP pictures (BLA, IDR, CRA) and parameter sets (VPS, SPS, PPS).
bool h265_key_nal(std::uint8_t type) { return (type >= 16 && type <= 21) || (type >= 32 && type <= 34); }

// Aggregated units: a 2-byte big-endian size, then the unit. A size running past the end stops the walk.
template <class IsKey>
bool aggregate_has_key(Bytes p, std::size_t pos, IsKey is_key) {
  // Callers ensure that `pos` starts within the payload, and the size check below keeps it there,
  // so the subtraction cannot wrap.
  while (p.size() - pos >= 2) {
    std::size_t size = (std::size_t{p[pos]} << 8) | p[pos + 1];
    pos += 2;
    if (size == 0) continue;
    if (size > p.size() - pos) return false;
    if (is_key(p[pos])) return true;
    pos += size;
  }
  return false;
}

bool h264_starts_keyframe(Bytes p) {
  std::uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) return h264_key_nal(type);
  if (type == 24) {
    if (p.size() < 3) return false;
    return aggregate_has_key(p, 1, [](std::uint8_t b) { return h264_key_nal(b & 0x1F); });
  }
  // In a fragment (FU-A) the second byte holds the start bit and the real type: 0x7C 0x85 is the
  // first piece of an IDR slice, 0x7C 0x05 a later piece and no start.
  if (type == 28) return p.size() >= 2 && (p[1] & 0x80) != 0 && h264_key_nal(p[1] & 0x1F);
  return false;
}

bool h265_starts_keyframe(Bytes p) {
  std::uint8_t type = (p[0] >> 1) & 0x3F;
  if (type == 48) {
    if (p.size() < 4) return false;
    return aggregate_has_key(p, 2, [](std::uint8_t b) { return h265_key_nal((b >> 1) & 0x3F); });
  }
  // The H.265 NAL header takes two bytes, so the fragment header is the third.
  if (type == 49) return p.size() >= 3 && (p[2] & 0x80) != 0 && h265_key_nal(p[2] & 0x3F);
  if (type < 48) return h265_key_nal(type);
  return false;
}

bool vp8_starts_keyframe(Bytes p) {
  // Start of partition 0, else the payload header is not here.
  if ((p[0] & 0x17) != 0x10) return false;
  std::size_t offset = 1;
  if (p[0] & 0x80) {
    if (p.size() < 2) return false;
    std::uint8_t ext = p[1];
    offset = 2;
    // The picture ID takes two bytes when its top bit is set, else one.
    if (ext & 0x80) {
      if (offset >= p.size()) return false;
      bool long_id = (p[offset] & 0x80) != 0;
      offset += long_id ? 2 : 1;
    }
    if (ext & 0x40) offset += 1;
    // Two flags share one byte, so either or both add just 1.
    if (ext & 0x30) offset += 1;
  }
  // The optional fields may have moved `offset` past the end, so it is checked before the read. A
  // clear lowest bit marks a key frame.
  return offset < p.size() && (p[offset] & 0x01) == 0;
}

}  // namespace

bool payload_starts_keyframe(VideoCodec codec, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  switch (codec) {
    case VideoCodec::H264: return h264_starts_keyframe(payload);
    case VideoCodec::H265: return h265_starts_keyframe(payload);
    // Start of a frame that is not predicted from earlier ones.
    case VideoCodec::Vp9: return (payload[0] & 0x08) != 0 && (payload[0] & 0x40) == 0;
    // The N bit: first packet of a new coded video sequence.
    case VideoCodec::Av1: return (payload[0] & 0x08) != 0;
    case VideoCodec::Vp8: return vp8_starts_keyframe(payload);
  }
  return false;
}

}  // namespace tavimo::decode
