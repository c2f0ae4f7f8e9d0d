/*
 * Runs RTP payloads through av1_obu_elements and compares the result, byte for byte, with the
 * payload expected once the obu_size fields are gone. The rows come from av1_rows, which adds one
 * built case to its literal ones, and gtest turns each row into a named test. A row expects
 * nothing back both when there is no size field to strip and when the payload is malformed, so a
 * caller cannot tell these two apart.
 */
#include "app/decode/common/av1_obu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavimo::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// OBU headers: type 6 (frame) and type 2 (temporal delimiter), with and without obu_has_size_field.
constexpr std::uint8_t kFrame = 0x30;
// 0x32 is type 6 shifted left by three (0x30) plus 0x02, the size bit; 0x36 adds 0x04 for the
// extension byte.
constexpr std::uint8_t kFrameSized = 0x32;
constexpr std::uint8_t kFrameSizedExt = 0x36;
constexpr std::uint8_t kTdSized = 0x12;

struct Av1Row {
  std::string name;
  Bytes payload;
  std::optional<Bytes> rewritten;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Av1Row.
void PrintTo(const Av1Row& r, std::ostream* os) { *os << r.name; }

Bytes big_sized_frame_element() {  // 200-byte body: obu_size takes two LEB128 bytes
  // 0xC8 0x01 decodes as 72 + (1 << 7) = 200.
  Bytes e{kFrameSized, 0xC8, 0x01};
  e.resize(3 + 200, 0x5A);
  return e;
}

// Byte 0 of a payload is the aggregation header: Z is 0x80, Y is 0x40, W is 0x30. With W = 0 each
// element has a length in front, otherwise the last one goes without. In W0TwoElements the lengths
// 2 and 4 become 1 and 3, because each element loses a one-byte obu_size.
std::vector<Av1Row> av1_rows() {
  // With Z set the first element continues an earlier OBU, so its first byte is no header and
  // stays even if it reads 0x32. With Y set the last element goes on in the next packet and may
  // hold less than its obu_size says.
  std::vector<Av1Row> r = {
      {"Empty", {}, std::nullopt},
      {"OnlyAggregationHeader", {0x10}, std::nullopt},
      {"UnsizedGivesNone", {0x10, kFrame, 0xAA, 0xBB}, std::nullopt},
      {"UnsizedW0GivesNone", {0x00, 0x03, kFrame, 0xAA, 0xBB, 0x02, kFrame, 0xCC}, std::nullopt},
      {"W1SizedLosesSizeField", {0x10, kFrameSized, 0x02, 0xAA, 0xBB}, Bytes{0x10, kFrame, 0xAA, 0xBB}},
      {"W0SizedLosesSizeField", {0x00, 0x04, kFrameSized, 0x02, 0xAA, 0xBB}, Bytes{0x00, 0x03, kFrame, 0xAA, 0xBB}},
      {"W0TwoElements",
       {0x00, 0x02, kTdSized, 0x00, 0x04, kFrameSized, 0x02, 0xAA, 0xBB},
       Bytes{0x00, 0x01, 0x10, 0x03, kFrame, 0xAA, 0xBB}},
      {"W2BothSized",
       {0x20, 0x03, kFrameSized, 0x01, 0xAA, kFrameSized, 0x01, 0xBB},
       Bytes{0x20, 0x02, kFrame, 0xAA, kFrame, 0xBB}},
      {"W3OnlyMiddleSized",
       {0x30, 0x02, kFrame, 0xCC, 0x03, kFrameSized, 0x01, 0xAA, kFrame, 0xDD},
       Bytes{0x30, 0x02, kFrame, 0xCC, 0x02, kFrame, 0xAA, kFrame, 0xDD}},
      {"ExtensionByteKept", {0x10, kFrameSizedExt, 0x48, 0x01, 0xAA}, Bytes{0x10, 0x34, 0x48, 0xAA}},
      {"ExtensionByteMissing", {0x10, kFrameSizedExt}, std::nullopt},
      {"SizeFieldMissing", {0x10, kFrameSized}, std::nullopt},
      {"ZFirstElementUntouched",
       {0xA0, 0x02, kFrameSized, 0x05, kFrameSized, 0x01, 0xAA},
       Bytes{0xA0, 0x02, kFrameSized, 0x05, kFrame, 0xAA}},
      {"ZOnlyTailGivesNone", {0x90, kFrameSized, 0x05}, std::nullopt},
      {"ZEmptyTailThenSized", {0x80, 0x00, 0x03, kFrameSized, 0x01, 0xAA}, Bytes{0x80, 0x00, 0x02, kFrame, 0xAA}},
      {"YLastMayBeShorterThanSize", {0x50, kFrameSized, 0x05, 0xAA, 0xBB}, Bytes{0x50, kFrame, 0xAA, 0xBB}},
      {"YLastLongerThanSize", {0x50, kFrameSized, 0x01, 0xAA, 0xBB}, std::nullopt},
      {"YOnlyForTheLastElement", {0x60, 0x03, kFrameSized, 0x05, 0xAA, kFrame, 0xBB}, std::nullopt},
      {"SizeLargerWithoutY", {0x10, kFrameSized, 0x03, 0xAA, 0xBB}, std::nullopt},
      {"SizeSmallerWithoutY", {0x10, kFrameSized, 0x01, 0xAA, 0xBB}, std::nullopt},
      {"ForbiddenBitInSized", {0x10, 0xB2, 0x01, 0xAA}, std::nullopt},
      {"ForbiddenBitInUnsizedNeighbour", {0x20, 0x02, 0xB0, 0xAA, kFrameSized, 0x01, 0xBB}, std::nullopt},
      {"EmptyElement", {0x00, 0x00, 0x04, kFrameSized, 0x02, 0xAA, 0xBB}, std::nullopt},
      {"LengthPastEnd", {0x00, 0x09, kFrameSized, 0x01}, std::nullopt},
      {"FewerElementsThanW", {0x30, 0x02, kTdSized, 0x00}, std::nullopt},
      {"ElementLengthLeb128TooLong", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, kFrame}, std::nullopt},
      {"ElementLengthLeb128Unterminated", {0x00, 0x80, 0x80}, std::nullopt},
      {"ObuSizeLeb128Unterminated", {0x10, kFrameSized, 0x80, 0x80}, std::nullopt},
  };
  // A two-byte obu_size: the element loses two bytes, its W = 0 length stays two bytes long.
  Bytes big = big_sized_frame_element();
  // The element length is 75 + (1 << 7) = 203: header, two size bytes, 200 of body.
  Bytes in{0x00, 0xCB, 0x01};
  in.insert(in.end(), big.begin(), big.end());
  // Now 73 + (1 << 7) = 201, the header and the body.
  Bytes out{0x00, 0xC9, 0x01, kFrame};
  out.insert(out.end(), big.begin() + 3, big.end());
  r.push_back({"TwoByteObuSize", in, out});
  return r;
}

class Av1ObuTable : public ::testing::TestWithParam<Av1Row> {};

TEST_P(Av1ObuTable, Rewrites) {
  const Av1Row& r = GetParam();
  auto result = av1_obu_elements(r.payload);
  EXPECT_EQ(result, r.rewritten);
  // What comes out carries no size field any more.
  if (result) {
    EXPECT_EQ(av1_obu_elements(*result), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Payloads, Av1ObuTable, ::testing::ValuesIn(av1_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavimo::decode
