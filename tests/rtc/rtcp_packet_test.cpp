/*
 * Checks the RTCP writer and parser against each other and against bytes laid out by hand. The
 * round trip alone would miss a mistake made the same way on both sides, which is why some packets
 * are spelled out byte by byte. The last tests cover the two kinds of unusual input: malformed
 * compounds are refused as a whole, while well-formed packets of an unknown kind are kept.
 */
#include "rtc/rtcp/compound.hpp"

#include <gtest/gtest.h>

namespace tavimo::rtc {
namespace {

TEST(RtcpPacket, EveryKindSurvivesACompoundRoundTrip) {
  // Cumulative loss is a signed 24-bit field, so -3 checks sign extension; the second block
  // further down uses its largest value, 0x7fffff.
  ReportBlock block{0x11223344, 25, -3, 70000, 120, 0xaabbccdd, 65536};
  // The base sequence 65530 and the 35 entries added below run past 65535, ending at 28.
  TransportFeedback fb{1, 2, 65530, -5, 7, {}};
  // A long run of small deltas, a mixed stretch, a large and a negative delta, a run of losses.
  for (int i = 0; i < 20; ++i) fb.deltas.emplace_back(std::int16_t(i * 10));
  // An empty entry is a packet that did not arrive. 4 fits a one-byte delta, while 1000 and -40
  // need two bytes, so the symbols in this stretch differ from one entry to the next.
  fb.deltas.insert(fb.deltas.end(), {std::nullopt, std::int16_t(4), std::nullopt, std::int16_t(1000), std::int16_t(-40)});
  for (int i = 0; i < 9; ++i) fb.deltas.emplace_back();
  // One arrival after the nine losses makes sure the run of losses is closed properly and not just
  // cut off by the end of the list.
  fb.deltas.emplace_back(std::int16_t(3));
  const std::vector<RtcpPacket> packets{
      SenderReport{7, 0x0102030405060708ULL, 90000, 10, 12000, {block}},
      ReceiverReport{8, {block, ReportBlock{1, 0, 0x7fffff, 0, 0, 0, 0}}},
      Sdes{{SdesChunk{7, "cname-of-seven"}, SdesChunk{9, "x"}}},
      Nack{7, 9, {100, 101, 116, 200}},
      Pli{7, 9},
      Fir{7, {FirEntry{9, 3}, FirEntry{10, 255}}},
      Remb{7, 1'500'000, {9, 10}},
      fb,
      Bye{{7, 8}},
  };
  auto bytes = write_rtcp(packets);
  auto parsed = parse_rtcp(bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    // REMB stores a mantissa and an exponent, so equality is not required in general. 1'500'000 is
    // 187500 << 3 and would fit exactly; the bounds allow up to 14 bit/s less.
    if (std::holds_alternative<Remb>(packets[i])) {
      // The mantissa keeps 18 bits: the value comes back rounded down to within 2^-17.
      const auto got = std::get<Remb>((*parsed)[i]).bitrate_bps;
      EXPECT_LE(got, 1'500'000u);
      EXPECT_GT(got, 1'500'000u - 1'500'000u / 100'000);
    } else {
      EXPECT_EQ((*parsed)[i], packets[i]);
    }
  }
}

TEST(RtcpPacket, NackWritesPidAndBitmask) {
  std::vector<std::uint8_t> out;
  // 11 is 1 past 10 and sets bit 0; together with bit 15 for 26 the mask becomes 0x8001. The
  // length field 4 counts words after the first, so 20 bytes in all.
  write_nack(Nack{1, 2, {10, 11, 26, 27}}, out);
  // 26 is 16 past 10 (bit 15); 27 starts a new pair.
  const std::vector<std::uint8_t> expected{0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0x80, 0x01, 0, 27, 0, 0};
  EXPECT_EQ(out, expected);
}

TEST(RtcpPacket, ReadsAHandMadeRemb) {
  // exponent 3, mantissa 0x3ffff: 262143 << 3 bits per second, one SSRC.
  const std::vector<std::uint8_t> p{0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0f, 0xff, 0xff, 0, 0, 0, 9};
  auto parsed = parse_rtcp(p);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& r = std::get<Remb>(parsed->at(0));
  // The byte 0x0f holds the exponent 3 in its upper six bits and the top two mantissa bits below;
  // the result is 2097144.
  EXPECT_EQ(r.bitrate_bps, 262143u << 3);
  EXPECT_EQ(r.ssrcs, std::vector<std::uint32_t>{9});
}

TEST(RtcpPacket, ReadsOneBitStatusVectors) {
  // base 5, 4 packets: one-bit vector 1 0 1 1, deltas 1 2 3.
  const std::vector<std::uint8_t> p{0x8f, 205, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 4, 0, 0, 1, 0,
                                    0xac, 0x00, 1, 2, 3, 0, 0, 0};
  // 0xac00 = 1 0 | 1 0 1 1 0 0 ...: first symbols 1,0,1,1.
  auto parsed = parse_rtcp(p);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& fb = std::get<TransportFeedback>(parsed->at(0));
  EXPECT_EQ(fb.reference_time, 1);
  // Three delta bytes serve four packets: a lost one uses up none, so the second delta belongs to
  // the third packet.
  const std::vector<std::optional<std::int16_t>> expected{std::int16_t(1), std::nullopt, std::int16_t(2), std::int16_t(3)};
  EXPECT_EQ(fb.deltas, expected);
}

TEST(RtcpPacket, RefusesMalformedCompounds) {
  std::vector<std::uint8_t> rr;
  // The starting point is a valid report with one block, 8 + 24 = 32 bytes. Most cases change one
  // byte of it, so each is refused for a single reason.
  write_receiver_report(ReceiverReport{1, {ReportBlock{}}}, rr);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Works on a copy; rr itself stays intact for the next case.
  auto edit = [&](std::size_t at, std::uint8_t v) {
    auto b = rr;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(rr.begin(), rr.begin() + std::ptrdiff_t(n)); };
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0x80, 201}},
      {"version 1", edit(0, 0x41)},
      {"length past the end", edit(3, 9)},
      {"report count past the body", edit(0, 0x82)},
      {"truncated", cut(20)},
      {"nack of odd length", {0x81, 205, 0, 1, 0, 0, 0, 1}},
      {"pli too short", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"twcc chunks past the end", {0x8f, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"remb list past the end", {0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 1}},
      {"padding on an inner packet", [&] { auto b = rr; b[0] |= 0x20; b.insert(b.end(), rr.begin(), rr.end()); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A report count of 2 would need 56 bytes and a length field of 9 would need 40, but there are
    // 32.
    EXPECT_FALSE(parse_rtcp(c.bytes));
  }
}

TEST(RtcpPacket, KeepsUnknownKindsByType) {
  // An XR packet (207) and an application-layer feedback that is not REMB.
  const std::vector<std::uint8_t> p{0x80, 207, 0, 1, 0, 0, 0, 1, 0x8f, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'A', 'B', 'C', 'D'};
  auto parsed = parse_rtcp(p);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<RtcpOther>(parsed->at(0)).packet_type, 207);
  // The count field survives too: 15 is the low five bits of 0x8f, so a caller can still tell
  // feedback formats apart.
  EXPECT_EQ(std::get<RtcpOther>(parsed->at(1)).count, 15);
}

}  // namespace
}  // namespace tavimo::rtc
