#pragma once
// AV1 OBU framing shared by the RTP packetizer and depacketizer: LEB128 sizes, OBU headers, and the
// errors malformed input turns into.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace tavimo::media {

enum class Av1Error {
  TruncatedObu,           // an OBU header, extension or size field is cut short
  Leb128TooLong,          // a LEB128 value of more than 8 bytes
  Leb128PastEnd,          // a LEB128 value that runs past its buffer
  ObuSizePastEnd,         // an OBU size larger than the bytes that follow it
  ObuSizeMismatch,        // an OBU on the wire whose own size field disagrees with its element
  EmptyPayload,           // a packet without an aggregation header or without any element
  ElementCountTooLarge,   // W announces more elements than the packet holds
  EmptyElement,           // an element of length 0
  ElementPastEnd,         // an element length larger than the rest of the packet
  ObuTooLarge,            // a reassembled OBU over kMaxObuSize
  UnitTooLarge,           // a temporal unit over kMaxUnitSize
  FragmentNotContinued,   // the previous packet said the OBU continues, this one does not continue it
  FragmentOpenAtMarker,   // the last packet of a unit leaves an OBU unfinished
  MtuTooSmall,            // no room for an aggregation header and one byte of data
};

std::string_view describe(Av1Error error);

inline constexpr std::size_t kMaxObuSize = std::size_t{4} << 20;
// A unit whose marker never comes must not grow without bound.
inline constexpr std::size_t kMaxUnitSize = std::size_t{16} << 20;
inline constexpr std::size_t kMaxLeb128Bytes = 8;

enum class ObuType : std::uint8_t {
  SequenceHeader = 1,
  TemporalDelimiter = 2,
  FrameHeader = 3,
  TileGroup = 4,
  Metadata = 5,
  Frame = 6,
  RedundantFrameHeader = 7,
  TileList = 8,
  Padding = 15,
};

// OBUs that never travel on the wire (and that the depacketizer leaves out of its units).
constexpr bool stays_off_wire(ObuType type) {
  return type == ObuType::TemporalDelimiter || type == ObuType::TileList || type == ObuType::Padding;
}

// The first OBU header byte: forbidden(1) type(4) extension_flag(1) has_size_field(1) reserved(1).
inline constexpr std::uint8_t kObuExtensionFlag = 0x04;
inline constexpr std::uint8_t kObuHasSizeField = 0x02;

constexpr ObuType obu_type(std::uint8_t header) { return static_cast<ObuType>((header >> 3) & 0x0f); }
constexpr std::size_t obu_header_size(std::uint8_t header) {
  return (header & kObuExtensionFlag) != 0 ? 2 : 1;
}

struct Leb128 {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes it took
};

std::expected<Leb128, Av1Error> read_leb128(std::span<const std::uint8_t> bytes);
std::size_t leb128_size(std::uint64_t value);
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

// One OBU of a low-overhead stream, split at its size field.
struct ObuView {
  std::span<const std::uint8_t> header;   // 1 or 2 bytes, as in the input
  std::span<const std::uint8_t> payload;  // the bytes after the size field
  ObuType type() const { return obu_type(header[0]); }
};

// Splits a temporal unit in low-overhead form into OBUs. An OBU without a size field runs to the end.
std::expected<std::vector<ObuView>, Av1Error> split_obus(std::span<const std::uint8_t> unit);

// Whether a frame header or frame OBU starts a key frame; `reduced_still_picture` comes from the
// sequence header (its uncompressed header then has no frame type and is always a key frame).
bool starts_key_frame(const ObuView& obu, bool reduced_still_picture);
// The reduced_still_picture_header flag of a sequence header OBU.
bool reduced_still_picture_header(const ObuView& sequence_header);

}  // namespace tavimo::media
