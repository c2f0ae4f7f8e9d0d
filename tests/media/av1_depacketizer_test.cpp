/*
 * Feeds the AV1 depacketizer with RTP payloads and checks the temporal units, drops and errors
 * that come out. `Link` plays the sender: it packetizes a unit, or takes a handmade payload,
 * numbers and stamps it, and sorts each outcome into one of three lists. The tests go from intact
 * round trips through lost and malformed packets to the size limits and a reset. The rule behind
 * most of them is that damage costs only the units it may have touched, and that the next unit
 * delivered says so through `discont`.
 */
#include "media/av1_depacketizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "media/av1_packetizer.hpp"
#include "tests/media/av1_units.hpp"

namespace tavimo::media {
namespace {

using test::Bytes;
using test::concat;
using test::sized_obu;
using test::wire_obu;

// A sender in front of the depacketizer: numbers packets (starting near the 16-bit wrap), stamps each
// unit with its own timestamp and collects what comes out.
struct Link {
  Av1Depacketizer depacketizer;
  // The numbers run 65533, 65534, 65535, 0, so the wrap falls on the fourth packet and must not
  // look like a gap.
  std::uint16_t sequence = 65533;
  std::uint32_t timestamp = 90000;
  std::vector<Av1TemporalUnit> units;
  std::vector<Av1Error> errors;
  std::vector<Av1DropReason> drops;

  void deliver(const Bytes& payload, bool marker) {
    // The number advances for every packet handed over, even one that ends in an error. An outcome
    // that is neither a unit nor a drop is not recorded.
    auto outcome = depacketizer.push({payload, sequence++, timestamp, marker});
    if (!outcome) {
      errors.push_back(outcome.error());
    } else if (auto* unit = std::get_if<Av1TemporalUnit>(&*outcome)) {
      units.push_back(std::move(*unit));
    } else if (auto* dropped = std::get_if<Av1Dropped>(&*outcome)) {
      drops.push_back(dropped->reason);
    }
  }
  // Sends one unit; packets whose index is in `lose` are numbered but never arrive.
  void send(const Bytes& unit, std::size_t mtu = 1200, const std::set<std::size_t>& lose = {}) {
    auto payloads = packetize_temporal_unit(unit, mtu);
    ASSERT_TRUE(payloads.has_value());
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      if (lose.contains(i)) {
        // Using up the number without delivering is what makes the receiver see a gap.
        ++sequence;
        continue;
      }
      deliver((*payloads)[i].bytes, (*payloads)[i].marker);
    }
    // All packets of a unit share one timestamp, and it moves on only here. Tests that call
    // `deliver` themselves must advance it when they start another unit. On the 90 kHz clock of
    // video, 3000 ticks are a thirtieth of a second.
    timestamp += 3000;
  }
};

Bytes key_unit(std::size_t frame_size) {
  return concat({test::temporal_delimiter(), sized_obu(ObuType::SequenceHeader, test::sequence_header_payload()),
                 sized_obu(ObuType::Frame, test::key_frame_payload(frame_size))});
}

Bytes inter_unit(std::size_t frame_size, std::uint8_t seed = 1) {
  auto payload = test::inter_frame_payload(frame_size);
  // The seed replaces the last byte, so that units of equal size can be told apart. It needs a
  // payload of at least one byte.
  payload.back() = seed;
  return concat({test::temporal_delimiter(), sized_obu(ObuType::Frame, payload)});
}

TEST(Av1Depacketizer, PacketizedUnitsComeBackByteForByte) {
  std::vector<Bytes> units = {
      key_unit(40),
      inter_unit(5000),
      concat({test::temporal_delimiter(), sized_obu(ObuType::SequenceHeader, test::sequence_header_payload()),
              sized_obu(ObuType::Metadata, test::filler(6, 3)),
              sized_obu(ObuType::FrameHeader, test::inter_frame_payload(9), 0x48),
              sized_obu(ObuType::TileGroup, test::filler(300, 5), 0x48),
              sized_obu(ObuType::TileGroup, test::filler(31, 9), 0x50)}),
  };
  Bytes many = test::temporal_delimiter();
  for (int i = 0; i < 60; ++i) {
    // Sizes jump between 1 and 400 bytes (1, 54, 107, ...), so packet borders fall at many
    // different places within the 60 OBUs, and one large packet can hold several of them.
    const auto obu = sized_obu(ObuType::TileGroup, test::filler(static_cast<std::size_t>(1 + (i * 53) % 400)));
    many.insert(many.end(), obu.begin(), obu.end());
  }
  units.push_back(many);
  // 20000 bytes needs a two-byte size field; 200000 a three-byte one.
  units.push_back(inter_unit(20000));
  units.push_back(inter_unit(200000));

  // The two smallest limits leave at most 14 bytes for OBU data after the aggregation header, so
  // nearly every OBU is split and the largest unit takes more than ten thousand packets.
  for (std::size_t mtu : {14u, 15u, 100u, 1200u}) {
    SCOPED_TRACE(mtu);
    Link link;
    for (const auto& unit : units) link.send(unit, mtu);
    EXPECT_TRUE(link.errors.empty());
    EXPECT_TRUE(link.drops.empty());
    ASSERT_EQ(link.units.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(link.units[i].bytes, units[i]) << "unit " << i;
      EXPECT_FALSE(link.units[i].discont) << "unit " << i;
    }
  }
}

TEST(Av1Depacketizer, SizeFieldsKeptByTheSenderAreAccepted) {
  // W 2: a sequence header that kept its size field, then a frame without one.
  const Bytes seq = sized_obu(ObuType::SequenceHeader, test::sequence_header_payload());
  const Bytes frame = test::key_frame_payload(12);
  Link link;
  // In 0x28, the bits of 0x20 announce two elements and 0x08 marks the start of a new coded video
  // sequence. Only the first element has a length before it; the last one runs to the end of the
  // payload.
  link.deliver(concat({{0x28, static_cast<std::uint8_t>(seq.size())}, seq, wire_obu(ObuType::Frame, frame)}), true);
  ASSERT_EQ(link.units.size(), 1u);
  // The temporal delimiter was not sent: the depacketizer puts it in front of each unit. It also
  // gives the frame the size field it lacked, while the header's own is not doubled.
  EXPECT_EQ(link.units[0].bytes, concat({test::temporal_delimiter(), seq, sized_obu(ObuType::Frame, frame)}));
}

TEST(Av1Depacketizer, OffWireObusReceivedAreLeftOut) {
  Link link;
  const Bytes frame = test::inter_frame_payload(10);
  // An element count of 0 in the aggregation header means that every element, the last included,
  // has its length in front.
  Bytes payload{0x00};
  for (const auto& obu : {wire_obu(ObuType::TemporalDelimiter, {}), wire_obu(ObuType::Padding, {1, 2, 3}),
                          wire_obu(ObuType::Frame, frame)}) {
    append_leb128(payload, obu.size());
    payload.insert(payload.end(), obu.begin(), obu.end());
  }
  link.deliver(payload, true);
  ASSERT_EQ(link.units.size(), 1u);
  // The one delimiter here is the one the depacketizer adds; the received one would otherwise
  // appear twice.
  EXPECT_EQ(link.units[0].bytes, concat({test::temporal_delimiter(), sized_obu(ObuType::Frame, frame)}));
}

// What a loss does: the unit it hits is gone, the next complete unit is marked DISCONT.
TEST(Av1Depacketizer, LossesDropTheirUnitAndMarkTheNext) {
  // One way of damaging the second of four units, with what it must cost. `third_arrives` is false
  // where the receiver cannot know whether the gap also swallowed the start of unit 3.
  struct Case {
    const char* name;
    std::function<void(Link&)> lose;  // sends unit 2 (of 5000 bytes, five packets) in some broken way
    std::size_t dropped_units;
    Av1DropReason reason;
    bool third_arrives;
  };
  const Case cases[] = {
      {"middle packet lost", [](Link& l) { l.send(inter_unit(5000, 2), 1200, {2}); }, 1,
       Av1DropReason::SequenceGap, true},
      // The gap could as well have held the start of unit 3, so unit 3 goes too.
      {"last packet lost", [](Link& l) { l.send(inter_unit(5000, 2), 1200, {4}); }, 2,
       Av1DropReason::SequenceGap, false},
      {"first packet lost", [](Link& l) { l.send(inter_unit(5000, 2), 1200, {0}); }, 1,
       Av1DropReason::SequenceGap, true},
      // Unit 2 was never seen; unit 3 goes because the gap could have held its start.
      {"a whole unit lost between two units",
       [](Link& l) { l.send(inter_unit(5000, 2), 1200, {0, 1, 2, 3, 4}); }, 1, Av1DropReason::SequenceGap, false},
      {"marker never came",
       [](Link& l) {
         auto payloads = packetize_temporal_unit(inter_unit(5000, 2), 1200);
         for (auto& p : *payloads) l.deliver(p.bytes, false);
         // Without the new timestamp, unit 3 would look like more packets of unit 2. The change is
         // what tells the receiver that the marker is missing.
         l.timestamp += 3000;
       },
       1, Av1DropReason::MarkerMissing, true},
      {"continuation without a start (sequence numbers continuous)",
       [](Link& l) {
         auto payloads = packetize_temporal_unit(inter_unit(5000, 2), 1200);
         // Unlike `lose`, starting at index 1 uses up no sequence number. There is no gap to
         // notice, and only the continuation flag of the first packet gives the missing start
         // away.
         for (std::size_t i = 1; i < payloads->size(); ++i) l.deliver((*payloads)[i].bytes, (*payloads)[i].marker);
         l.timestamp += 3000;
       },
       1, Av1DropReason::ContinuationWithoutStart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    const Bytes first = inter_unit(3000, 1);
    const Bytes third = inter_unit(3000, 3);
    const Bytes fourth = inter_unit(100, 4);
    link.send(first);
    c.lose(link);
    link.send(third);
    link.send(fourth);
    EXPECT_TRUE(link.errors.empty());
    ASSERT_FALSE(link.drops.empty());
    // Only the first reason is compared, since a loss that costs two units may be reported more
    // than once.
    EXPECT_EQ(link.drops.front(), c.reason);
    EXPECT_EQ(link.depacketizer.dropped_units(), c.dropped_units);
    // Units 1, 3 and 4 arrive, or just 1 and 4 when unit 3 had to go as well.
    ASSERT_EQ(link.units.size(), c.third_arrives ? 3u : 2u);
    EXPECT_EQ(link.units.front().bytes, first);
    EXPECT_FALSE(link.units.front().discont);
    if (c.third_arrives) {
      EXPECT_EQ(link.units[1].bytes, third);
      EXPECT_TRUE(link.units[1].discont);
      // The mark belongs to the first unit after the loss only; the one that follows it is
      // ordinary again.
      EXPECT_FALSE(link.units[2].discont);
    } else {
      EXPECT_TRUE(link.units[1].discont);
    }
    EXPECT_EQ(link.units.back().bytes, fourth);
  }
}

TEST(Av1Depacketizer, MalformedPacketsAreErrorsAndLoseTheirUnit) {
  struct Case {
    const char* name;
    Bytes payload;
    bool marker;
    Av1Error error;
  };
  // The first byte is the aggregation header: 0x80 continues an OBU from the packet before, 0x40
  // leaves one open for the next, and 0x30 holds the element count. So 0x50 is a single element
  // left open, which contradicts the marker. In an OBU header, 0x02 announces a size field and
  // 0x04 an extension byte: 0x32 0x05 0x01 claims five bytes where one follows.
  const Case cases[] = {
      {"empty payload", {}, true, Av1Error::EmptyPayload},
      {"aggregation header only", {0x00}, true, Av1Error::EmptyPayload},
      {"LEB128 of nine bytes", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x30}, true,
       Av1Error::Leb128TooLong},
      {"LEB128 past the payload", {0x00, 0x01, 0x30, 0x80}, true, Av1Error::Leb128PastEnd},
      {"element length past the payload", {0x00, 0x05, 0x30, 0x01}, true, Av1Error::ElementPastEnd},
      {"W 3 with two elements", {0x30, 0x01, 0x30, 0x01, 0x30}, true, Av1Error::ElementCountTooLarge},
      {"W 2 whose first element takes everything", {0x20, 0x02, 0x30, 0x01}, true,
       Av1Error::ElementCountTooLarge},
      {"element of length 0 (W 0)", {0x00, 0x01, 0x30, 0x00}, true, Av1Error::EmptyElement},
      {"element of length 0 (W 2)", {0x20, 0x00, 0x30}, true, Av1Error::EmptyElement},
      {"extension flag without the extension byte", {0x10, 0x34}, true, Av1Error::TruncatedObu},
      {"kept size field disagrees with the element", {0x10, 0x32, 0x05, 0x01}, true, Av1Error::ObuSizeMismatch},
      {"last packet of a unit leaves an OBU open", {0x50, 0x30, 0x01}, true, Av1Error::FragmentOpenAtMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    // An intact unit first sets the sequence, so that the error can only come from the payload
    // after it.
    link.send(inter_unit(50, 1));
    link.deliver(c.payload, c.marker);
    // The broken payload counts as a unit of its own; the next one needs another timestamp to be
    // kept apart from it.
    link.timestamp += 3000;
    const Bytes next = inter_unit(50, 2);
    link.send(next);
    ASSERT_EQ(link.errors.size(), 1u);
    EXPECT_EQ(link.errors[0], c.error);
    EXPECT_EQ(link.depacketizer.dropped_units(), 1u);
    ASSERT_EQ(link.units.size(), 2u);
    EXPECT_EQ(link.units[1].bytes, next);
    EXPECT_TRUE(link.units[1].discont);
  }
}

TEST(Av1Depacketizer, FragmentNotContinuedIsAnError) {
  Link link;
  link.deliver({0x50, 0x30, 0x01, 0x02}, false);  // Y: continues in the next packet
  link.deliver({0x10, 0x30, 0x01}, true);         // but this one starts afresh
  // Number and timestamp both follow on correctly, so the two flags contradicting each other is
  // the only thing wrong. The second packet's marker does not bring out a unit.
  ASSERT_EQ(link.errors.size(), 1u);
  EXPECT_EQ(link.errors[0], Av1Error::FragmentNotContinued);
  EXPECT_TRUE(link.units.empty());
}

TEST(Av1Depacketizer, ReassembledObuOver4MiBIsRejected) {
  Link link;
  Bytes chunk(60000, 0x11);
  // This is the OBU header of a frame without a size field. It belongs in the first fragment only,
  // so the byte is set back to filler below.
  chunk[0] = 0x30;
  link.deliver(concat({{0x50}, chunk}), false);
  chunk[0] = 0x11;
  std::size_t held = chunk.size();
  // The second condition ends the loop if the error never comes. With 60000 bytes a packet, 69
  // packets make 4140000 and the 70th, at 4200000, passes the limit of 4194304.
  while (link.errors.empty() && held <= kMaxObuSize + chunk.size()) {
    // 0xd0 sets both flags on a single element: a middle piece that continues the OBU and leaves
    // it open again.
    link.deliver(concat({{0xd0}, chunk}), false);
    held += chunk.size();
  }
  ASSERT_EQ(link.errors.size(), 1u);
  EXPECT_EQ(link.errors[0], Av1Error::ObuTooLarge);
  EXPECT_GT(held, kMaxObuSize);
  EXPECT_LE(held, kMaxObuSize + chunk.size());
}

TEST(Av1Depacketizer, UnitWithoutMarkerStopsAt16MiB) {
  Link link;
  Bytes obu(60000, 0x22);
  obu[0] = 0x30;  // a whole frame OBU per packet, one timestamp, never a marker
  std::size_t sent = 0;
  while (link.errors.empty() && sent <= kMaxUnitSize + obu.size()) {
    // 0x10 is one complete element, so no single OBU comes near its own limit and only the size of
    // the whole unit can stop this.
    link.deliver(concat({{0x10}, obu}), false);
    sent += obu.size();
  }
  ASSERT_EQ(link.errors.size(), 1u);
  EXPECT_EQ(link.errors[0], Av1Error::UnitTooLarge);
  // One packet of leeway on either side: the test does not pin down whether added bytes, such as
  // size fields, count towards the limit. At 60000 bytes a packet, 16777216 is passed by the
  // 280th.
  EXPECT_GT(sent, kMaxUnitSize - obu.size());
  EXPECT_LE(sent, kMaxUnitSize + obu.size());
  // The rest of that unit is skipped; the next one comes through.
  link.deliver(concat({{0x10}, obu}), true);
  link.timestamp += 3000;
  const Bytes next = inter_unit(50, 2);
  link.send(next);
  ASSERT_EQ(link.units.size(), 1u);
  EXPECT_EQ(link.units[0].bytes, next);
  EXPECT_TRUE(link.units[0].discont);
}

TEST(Av1Depacketizer, ResetForgetsTheSequenceAndThePartialUnit) {
  Link link;
  auto payloads = packetize_temporal_unit(inter_unit(5000, 1), 1200);
  // The first of five packets leaves an OBU open, so there is partial data for the reset to
  // discard.
  link.deliver((*payloads)[0].bytes, false);
  link.depacketizer.reset();
  link.sequence += 100;  // after a flush, numbering may jump
  // The timestamp was not advanced, so this unit carries the same one as the discarded packet.
  // Only the reset keeps the old bytes out of it, and neither the jump in numbers nor the
  // abandoned part counts as a drop.
  const Bytes next = inter_unit(3000, 2);
  link.send(next);
  ASSERT_EQ(link.units.size(), 1u);
  EXPECT_EQ(link.units[0].bytes, next);
  EXPECT_TRUE(link.drops.empty());
}

}  // namespace
}  // namespace tavimo::media
