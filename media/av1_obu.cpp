/*
 * Holds the AV1 byte-level work that packetizing and depacketizing share: LEB128 numbers, cutting
 * a temporal unit into OBUs, and the header bits that tell a key frame. split_obus() relies on
 * read_leb128() to find where each OBU ends, and returns views into the caller's buffer, which
 * must outlive them. The functions keep no state, and the parsers return an Av1Error in place of a
 * partial result.
 */
#include "media/av1_obu.hpp"

namespace tavimo::media {

std::string_view describe(Av1Error error) {
  switch (error) {
    case Av1Error::TruncatedObu: return "truncated OBU";
    case Av1Error::Leb128TooLong: return "LEB128 value longer than 8 bytes";
    case Av1Error::Leb128PastEnd: return "LEB128 value runs past the buffer";
    case Av1Error::ObuSizePastEnd: return "OBU size runs past the buffer";
    case Av1Error::ObuSizeMismatch: return "OBU size field disagrees with its element";
    case Av1Error::EmptyPayload: return "packet without elements";
    case Av1Error::ElementCountTooLarge: return "element count larger than the elements present";
    case Av1Error::EmptyElement: return "element of length 0";
    case Av1Error::ElementPastEnd: return "element runs past the packet";
    case Av1Error::ObuTooLarge: return "reassembled OBU too large";
    case Av1Error::UnitTooLarge: return "temporal unit too large";
    case Av1Error::FragmentNotContinued: return "OBU fragment not continued";
    case Av1Error::FragmentOpenAtMarker: return "OBU fragment open at the end of the unit";
    case Av1Error::MtuTooSmall: return "MTU too small";
  }
  // Reached only by a value outside the enumeration.
  return "unknown error";
}

std::expected<Leb128, Av1Error> read_leb128(std::span<const std::uint8_t> bytes) {
  Leb128 out;
  for (std::size_t i = 0; i < kMaxLeb128Bytes; ++i) {
    if (i >= bytes.size()) return std::unexpected(Av1Error::Leb128PastEnd);
    const std::uint8_t byte = bytes[i];
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Eight bytes make
    // 56 bits, so the shift stays within 64.
    out.value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      out.length = i + 1;
      return out;
    }
  }
  return std::unexpected(Av1Error::Leb128TooLong);
}

// Zero still takes one byte; 127 takes one and 128 takes two.
std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the shortest form, as many bytes as leb128_size() reports; 300 becomes AC 02.
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7f) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<std::vector<ObuView>, Av1Error> split_obus(std::span<const std::uint8_t> unit) {
  std::vector<ObuView> obus;
  std::size_t pos = 0;
  while (pos < unit.size()) {
    const std::size_t header_size = obu_header_size(unit[pos]);
    if (unit.size() - pos < header_size) return std::unexpected(Av1Error::TruncatedObu);
    ObuView obu;
    obu.header = unit.subspan(pos, header_size);
    pos += header_size;
    if ((obu.header[0] & kObuHasSizeField) != 0) {
      auto size = read_leb128(unit.subspan(pos));
      // A size field cut off by the end of the unit is reported as a truncated OBU; an overlong
      // one keeps its own error.
      if (!size) return std::unexpected(size.error() == Av1Error::Leb128PastEnd ? Av1Error::TruncatedObu
                                                                                 : size.error());
      pos += size->length;
      // Comparing with the bytes left avoids adding an untested size to pos, which could overflow.
      if (size->value > unit.size() - pos) return std::unexpected(Av1Error::ObuSizePastEnd);
      obu.payload = unit.subspan(pos, static_cast<std::size_t>(size->value));
    } else {
      obu.payload = unit.subspan(pos);
    }
    pos += obu.payload.size();
    obus.push_back(obu);
  }
  return obus;
}

bool reduced_still_picture_header(const ObuView& sequence_header) {
  // seq_profile(3) still_picture(1) reduced_still_picture_header(1) ...
  return !sequence_header.payload.empty() && (sequence_header.payload[0] & 0x08) != 0;
}

bool starts_key_frame(const ObuView& obu, bool reduced_still_picture) {
  if (obu.type() != ObuType::FrameHeader && obu.type() != ObuType::Frame) return false;
  // Must come before the payload is looked at, since such a header has no frame type bits.
  if (reduced_still_picture) return true;
  if (obu.payload.empty()) return false;
  // show_existing_frame(1) frame_type(2); KEY_FRAME is 0.
  const std::uint8_t first = obu.payload[0];
  // A first byte of 0x10 has frame type 0 and passes; 0x30 has type 1 and does not. A frame that
  // only shows an existing one is not counted as a key frame.
  return (first & 0x80) == 0 && ((first >> 5) & 0x03) == 0;
}

}  // namespace tavimo::media
