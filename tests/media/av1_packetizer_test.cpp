/*
 * Runs packetize_temporal_unit on hand-built AV1 temporal units and checks the RTP payloads it
 * returns. The units are built with sized_obu, the form with size fields, while the expected
 * payloads are built with wire_obu, the form without them, so the two builders describe the two
 * ends of the conversion. One table fixes the aggregation header of each packet and, for some
 * units, the whole payload. Two further tests cover filling packets and staying within the limit
 * at several MTUs, and the last one ties each malformed unit or too small MTU to its error.
 */
#include "media/av1_packetizer.hpp"

#include <gtest/gtest.h>

#include "tests/media/av1_units.hpp"

namespace tavimo::media {
namespace {

using test::Bytes;
using test::concat;
using test::sized_obu;
using test::wire_obu;

// One row of the table in packetize_cases. Fields are filled by position, so a new field has to be
// added to each row in the same order.
struct PacketizeCase {
  const char* name;
  Bytes unit;
  std::size_t mtu;
  // Bits from the top: Z 0x80 (first element continues from the packet before), Y 0x40 (last
  // element continues in the next), W 0x30 (element count, 0 when lengths precede all elements), N
  // 0x08 (new coded video sequence). So 0x68 is Y, W 2 and N. The length of this list is also the
  // expected packet count.
  std::vector<std::uint8_t> aggregation_headers;  // one per packet, in order
  // A row that gives {} here leaves the optional empty, and only headers, sizes and markers are
  // checked.
  std::optional<Bytes> single_payload;            // the exact payload, for one-packet cases
};

const Bytes kSeq = test::sequence_header_payload();

std::vector<PacketizeCase> packetize_cases() {
  const Bytes small_key = test::key_frame_payload(40);
  const Bytes big_inter = test::inter_frame_payload(5000);
  // Five elements are more than the two-bit W can count, as it ends at 3, which forces the W 0
  // form.
  const Bytes five_obus = concat({
      sized_obu(ObuType::SequenceHeader, kSeq),
      sized_obu(ObuType::Metadata, test::filler(6, 3)),
      sized_obu(ObuType::FrameHeader, test::inter_frame_payload(9)),
      sized_obu(ObuType::TileGroup, test::filler(30, 5)),
      sized_obu(ObuType::TileGroup, test::filler(31, 9)),
  });
  // Split rows follow from the limit of 1200 - 12 = 1188 bytes, one of them the aggregation
  // header. A 5000-byte frame payload is 5001 bytes with its OBU header, so four packets carry
  // 1187 and the fifth 253. At mtu 14 only two bytes are left, one of them data, so the three-byte
  // OBU takes three packets.
  return {
      {"sequence header and small key frame: one packet, N, W 2",
       concat({test::temporal_delimiter(), sized_obu(ObuType::SequenceHeader, kSeq),
               sized_obu(ObuType::Frame, small_key)}),
       1200,
       {0x28},
       concat({{0x28, static_cast<std::uint8_t>(1 + kSeq.size())}, wire_obu(ObuType::SequenceHeader, kSeq),
               wire_obu(ObuType::Frame, small_key)})},
      {"5000-byte frame at mtu 1200: Y, then Z+Y, then Z",
       concat({test::temporal_delimiter(), sized_obu(ObuType::Frame, big_inter)}),
       1200,
       {0x50, 0xd0, 0xd0, 0xd0, 0x90},
       {}},
      {"five OBUs: W 0 with a length before every element",
       five_obus,
       1200,
       {0x00},
       [&] {
         Bytes out{0x00};
         for (const auto& obu : {wire_obu(ObuType::SequenceHeader, kSeq),
                                 wire_obu(ObuType::Metadata, test::filler(6, 3)),
                                 wire_obu(ObuType::FrameHeader, test::inter_frame_payload(9)),
                                 wire_obu(ObuType::TileGroup, test::filler(30, 5)),
                                 wire_obu(ObuType::TileGroup, test::filler(31, 9))}) {
           // The length counts the OBU header byte too: the 30-byte tile group is written as 31.
           append_leb128(out, obu.size());
           out.insert(out.end(), obu.begin(), obu.end());
         }
         return out;
       }()},
      {"three OBUs: W 3, the last without a length",
       concat({sized_obu(ObuType::FrameHeader, test::inter_frame_payload(5)), sized_obu(ObuType::TileGroup, {7, 8}),
               sized_obu(ObuType::TileGroup, {9})}),
       1200,
       {0x30},
       concat({{0x30, 6}, wire_obu(ObuType::FrameHeader, test::inter_frame_payload(5)), {3},
               wire_obu(ObuType::TileGroup, {7, 8}), wire_obu(ObuType::TileGroup, {9})})},
      {"temporal delimiter, padding and tile list stay off the wire",
       concat({test::temporal_delimiter(), sized_obu(ObuType::Padding, test::filler(20)),
               sized_obu(ObuType::Frame, test::inter_frame_payload(12)),
               sized_obu(ObuType::TileList, test::filler(8))}),
       1200,
       {0x10},
       concat({{0x10}, wire_obu(ObuType::Frame, test::inter_frame_payload(12))})},
      {"sequence header with an inter frame is no new sequence",
       concat({sized_obu(ObuType::SequenceHeader, kSeq), sized_obu(ObuType::Frame, test::inter_frame_payload(12))}),
       1200,
       {0x20},
       {}},
      {"new sequence split over packets: N only on the first",
       concat({sized_obu(ObuType::SequenceHeader, kSeq), sized_obu(ObuType::Frame, test::key_frame_payload(3000))}),
       1200,
       {0x68, 0xd0, 0x90},
       {}},
      {"extension header passes unchanged",
       concat({sized_obu(ObuType::Frame, test::inter_frame_payload(10), 0x48)}),
       1200,
       {0x10},
       concat({{0x10}, wire_obu(ObuType::Frame, test::inter_frame_payload(10), 0x48)})},
      {"nothing to send: no packets", concat({test::temporal_delimiter(), sized_obu(ObuType::Padding, {1, 2})}), 1200,
       {}, {}},
      {"smallest mtu: one data byte per packet",
       concat({sized_obu(ObuType::Frame, {0x30, 0x01})}),
       14,
       {0x50, 0xd0, 0x90},
       {}},
  };
}

TEST(Av1Packetizer, PacketsOfEachUnit) {
  for (const auto& c : packetize_cases()) {
    SCOPED_TRACE(c.name);
    auto payloads = packetize_temporal_unit(c.unit, c.mtu);
    ASSERT_TRUE(payloads.has_value()) << describe(payloads.error());
    // Fatal, because the loop below indexes aggregation_headers by packet number.
    ASSERT_EQ(payloads->size(), c.aggregation_headers.size());
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      const auto& p = (*payloads)[i];
      ASSERT_FALSE(p.bytes.empty());
      EXPECT_EQ(p.bytes[0], c.aggregation_headers[i]) << "packet " << i;
      // 12 bytes of the MTU are kept for the fixed RTP header, which is not part of these
      // payloads.
      EXPECT_LE(p.bytes.size(), c.mtu - 12) << "packet " << i;
      // The RTP marker ends the temporal unit, so it is set on the last packet and on no earlier
      // one.
      EXPECT_EQ(p.marker, i + 1 == payloads->size()) << "packet " << i;
    }
    if (c.single_payload) {
      ASSERT_EQ(payloads->size(), 1u);
      EXPECT_EQ(payloads->front().bytes, *c.single_payload);
    }
  }
}

TEST(Av1Packetizer, LargeFrameFillsPacketsToTheLimit) {
  const Bytes unit = sized_obu(ObuType::Frame, test::inter_frame_payload(5000));
  auto payloads = packetize_temporal_unit(unit, 1200);
  ASSERT_TRUE(payloads.has_value());
  std::size_t carried = 0;
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    const auto& bytes = (*payloads)[i].bytes;
    // The last packet holds what remains, here 253 data bytes and the aggregation header, so only
    // the ones before it must be full.
    if (i + 1 < payloads->size()) {
      EXPECT_EQ(bytes.size(), 1188u) << "packet " << i;
    }
    // Takes off the aggregation header. With a single OBU, nothing else in the packet is overhead.
    carried += bytes.size() - 1;  // W 1: no length field
  }
  EXPECT_EQ(carried, 5001u);  // header byte (size field stripped) and payload
}

TEST(Av1Packetizer, ManySmallObusAcrossPacketsStayWithinTheLimit) {
  // Many elements per packet (W 0): a length before the last one too, and fragments sized around it.
  Bytes unit;
  for (int i = 0; i < 200; ++i) {
    // Payload sizes run from 20 to 319 in a mixed order, so OBUs fall on both sides of 128, where
    // a leb128 length grows from one byte to two.
    const auto obu = sized_obu(ObuType::TileGroup, test::filler(static_cast<std::size_t>(20 + (i * 37) % 300)));
    unit.insert(unit.end(), obu.begin(), obu.end());
  }
  // 14 leaves room for one byte after the aggregation header and 15 for two, so a length field
  // competes with the data. 140 gives a limit of 128 bytes, right at the point where lengths
  // change size.
  for (std::size_t mtu : {14u, 15u, 40u, 140u, 1200u}) {
    SCOPED_TRACE(mtu);
    auto payloads = packetize_temporal_unit(unit, mtu);
    ASSERT_TRUE(payloads.has_value());
    for (const auto& p : *payloads) {
      EXPECT_LE(p.bytes.size(), mtu - 12);
    }
  }
}

TEST(Av1Packetizer, RejectsMalformedUnitsAndTinyMtu) {
  struct Case {
    const char* name;
    Bytes unit;
    std::size_t mtu;
    Av1Error error;
  };
  // 0x32 is a Frame OBU header with a size field, and 0x36 adds the extension flag. The first unit
  // claims five payload bytes and has one. In the nine-byte size, eight bytes have the
  // continuation bit set, one more than a leb128 of at most eight bytes can have. An MTU of 13
  // leaves one byte, which the aggregation header alone would fill.
  const Case cases[] = {
      {"size past the end", {0x32, 0x05, 0x01}, 1200, Av1Error::ObuSizePastEnd},
      {"size field cut short", {0x32, 0x80}, 1200, Av1Error::TruncatedObu},
      {"extension byte missing", {0x36}, 1200, Av1Error::TruncatedObu},
      {"size of nine bytes", {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1200,
       Av1Error::Leb128TooLong},
      {"mtu below 14", sized_obu(ObuType::Frame, {0x30}), 13, Av1Error::MtuTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payloads = packetize_temporal_unit(c.unit, c.mtu);
    ASSERT_FALSE(payloads.has_value());
    EXPECT_EQ(payloads.error(), c.error);
  }
}

}  // namespace
}  // namespace tavimo::media
