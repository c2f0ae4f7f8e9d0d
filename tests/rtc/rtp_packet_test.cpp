/*
 * Exercises the RTP header code in both directions: hand-made bytes pin down the layout, and round
 * trips show that the writer and the parser agree. Both take an ExtensionMap that ties extension
 * ids to meanings, so a test can give each side a different map. Further tests refuse packets
 * whose lengths do not add up, and check the arithmetic that widens 16-bit sequence numbers and
 * converts send times.
 */
#include "rtc/rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

namespace tavimo::rtc {
namespace {

// The standard map has no id for the capture time, so it is added as 5 here to make every
// extension in these tests readable.
ExtensionMap test_map() {
  ExtensionMap map = ExtensionMap::standard();
  map.set(5, Extension::AbsoluteCaptureTime);
  return map;
}

TEST(RtpPacket, ReadsAHandMadePacketWithOneByteExtensions) {
  // V=2 X=1 CC=1, M=1 PT=96, seq 0x1234, ts 0x01020304, ssrc 0xdeadbeef, csrc 7,
  // extension 0xBEDE of 2 words: mid (id 4) "a", transport seq (id 3) 0x0102, padding.
  const std::vector<std::uint8_t> p{0x91, 0xe0, 0x12, 0x34, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 7,
                                    0xbe, 0xde, 0, 2, 0x40, 'a', 0x31, 1, 2, 0, 0, 0, 'x', 'y'};
  auto v = parse_rtp(p, test_map());
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 96);
  EXPECT_EQ(v->header.sequence, 0x1234);
  EXPECT_EQ(v->header.timestamp, 0x01020304u);
  EXPECT_EQ(v->header.ssrc, 0xdeadbeefu);
  EXPECT_EQ(v->header.csrcs, std::vector<std::uint32_t>{7});
  EXPECT_EQ(v->header.ext.mid, "a");
  EXPECT_EQ(v->header.ext.transport_seq, 0x0102);
  EXPECT_FALSE(v->header.ext.rid);
  // 12 fixed bytes, 4 for the one CSRC, 4 for the extension header and 2 words of 4 bytes: 28.
  EXPECT_EQ(v->header_length, 28u);
  ASSERT_EQ(v->payload.size(), 2u);
  EXPECT_EQ(v->payload[0], 'x');
}

struct RoundTrip {
  const char* name;
  RtpHeader header;
  // Which extension form the writer should pick; it has no meaning for a header without
  // extensions.
  bool two_byte;
};

TEST(RtpPacket, WritesAndReadsBackEveryExtension) {
  RtpHeader all;
  all.marker = true;
  all.payload_type = 127;
  // The payload type, sequence number and timestamp are at their largest values, to catch a field
  // that spills into its neighbour.
  all.sequence = 65535;
  all.timestamp = 0xffffffff;
  all.ssrc = 1;
  all.ext = RtpExtensions{"0", "h", "h", 0xabcdef, 0xfffe, AbsCaptureTime{0x0123456789abcdefULL, -5}};
  RtpHeader long_rid = all;
  // This rid has 20 characters, and a one-byte element can carry at most 16.
  long_rid.ext.rid = "a-rid-longer-than-16";  // forces the two-byte form
  RtpHeader bare;
  bare.payload_type = 0;
  bare.csrcs = {1, 2, 3};
  RtpHeader capture_only;
  // The offset is optional on the wire, so its absence must come back as absence and not as 0.
  capture_only.ext.abs_capture_time = AbsCaptureTime{42, std::nullopt};
  const RoundTrip cases[] = {
      {"all one-byte", all, false},
      {"long rid", long_rid, true},
      {"no extensions", bare, false},
      {"capture time without offset", capture_only, false},
  };
  const std::vector<std::uint8_t> payload{9, 8, 7, 6, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = write_rtp(c.header, payload, test_map());
    const bool has_ext = bytes[0] & 0x10;
    if (has_ext) {
      // The extension profile follows the 12 fixed bytes and the CSRC list. It starts with 0xbe in
      // the one-byte form (0xBEDE) and 0x10 in the two-byte form (0x1000).
      EXPECT_EQ(bytes[12 + 4 * c.header.csrcs.size()], c.two_byte ? 0x10 : 0xbe);
    }
    auto v = parse_rtp(bytes, test_map());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->header, c.header);
    EXPECT_EQ(std::vector<std::uint8_t>(v->payload.begin(), v->payload.end()), payload);
    // The extension block is padded to whole 32-bit words, so the payload starts on a word
    // boundary.
    EXPECT_EQ((v->header_length) % 4, 0u);
  }
}

TEST(RtpPacket, LeavesOutExtensionsWithoutAnId) {
  RtpHeader h;
  h.ext.mid = "0";
  h.ext.abs_capture_time = AbsCaptureTime{1, std::nullopt};
  auto bytes = write_rtp(h, {}, ExtensionMap::standard());  // no id for abs-capture-time
  // Read with the larger map on purpose: the capture time would be found if the writer had put it
  // in.
  auto v = parse_rtp(bytes, test_map());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.ext.mid, "0");
  EXPECT_FALSE(v->header.ext.abs_capture_time);
}

TEST(RtpPacket, ReadsTwoByteFormAndStripsPadding) {
  // X=1 P=1, profile 0x1000, 2 words: id 10 len 3 "abc", id 0 padding, then payload 1 2 and 3 padding bytes.
  const std::vector<std::uint8_t> p{0xb0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0, 2,
                                    10, 3, 'a', 'b', 'c', 0, 0, 0, 1, 2, 0, 0, 3};
  auto v = parse_rtp(p, test_map());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->header.ext.rid, "abc");
  // The last byte, 3, counts itself, so 5 bytes after the header leave 2 of payload.
  EXPECT_EQ(v->payload.size(), 2u);
}

TEST(RtpPacket, RefusesMalformedPackets) {
  const std::vector<std::uint8_t> base{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Appends a tail to a valid 12-byte header and replaces its first byte, which carries the
  // version, the padding and extension flags and the CSRC count.
  auto with = [&](std::initializer_list<std::uint8_t> tail, std::uint8_t first) {
    auto b = base;
    b[0] = first;
    b.insert(b.end(), tail);
    return b;
  };
  const Case cases[] = {
      {"short", {0x80, 96, 0}},
      {"version 1", with({}, 0x40)},
      {"csrc past end", with({0, 0}, 0x81)},
      {"extension header past end", with({0xbe, 0xde}, 0x90)},
      {"extension block past end", with({0xbe, 0xde, 0, 2, 0x40, 'a', 0, 0}, 0x90)},
      {"element past block", with({0xbe, 0xde, 0, 1, 0x43, 'a', 'b', 'c'}, 0x90)},
      {"padding flag without padding", with({}, 0xa0)},
      {"padding longer than payload", with({1, 9}, 0xa0)},
      {"zero padding count", with({1, 0}, 0xa0)},
  };
  // For instance, 0x43 announces an element of 3 + 1 = 4 bytes where 3 are left, and a padding
  // count of 9 exceeds the 2 bytes present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_rtp(c.bytes, test_map()));
  }
}

TEST(RtpPacket, OneByteIdFifteenStopsReading) {
  const std::vector<std::uint8_t> p{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 0xf0, 0x40, 'a', 0};
  auto v = parse_rtp(p, test_map());
  ASSERT_TRUE(v);
  // 0xf0 has id 15, which ends the block. The bytes 0x40 'a' after it would otherwise read as a
  // mid; the packet itself is still accepted.
  EXPECT_FALSE(v->header.ext.mid);
}

TEST(RtpSequence, ExtendsAcrossWrapsAndReordering) {
  struct Case {
    std::uint64_t reference;
    std::uint16_t seq;
    std::uint64_t expected;
  };
  // The result is the value nearest to the reference whose low 16 bits match. For 196618 and 65530
  // that is 196602, 16 back and in the previous cycle, not 262138 ahead. The last row goes 32767
  // forward, just under half a cycle.
  const Case cases[] = {
      {100, 101, 101},
      {100, 99, 99},
      {65535, 0, 65536},
      {65536, 65535, 65535},
      {3 * 65536 + 10, 65530, 2 * 65536 + 65530},
      {5, 65530, 65530},  // nothing below 0: taken as the higher value
      {70000, 70000 % 65536 + 32767, 70000 + 32767},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_sequence(c.reference, c.seq), c.expected) << c.reference << " " << c.seq;

  SequenceExtender ext;
  std::uint64_t last = 0;
  // The cast keeps 16 bits, so the extender sees three wraps on the way to 199000 and has to count
  // them itself.
  for (std::uint32_t i = 0; i < 200000; i += 1000) last = ext.extend(std::uint16_t(i));
  EXPECT_EQ(last, 199000u);
  EXPECT_EQ(ext.extend(std::uint16_t(198500)), 198500u);  // late packet keeps its place
  // The late packet must not pull the reference back.
  EXPECT_EQ(ext.highest(), 199000u);
}

TEST(RtpPacket, AbsSendTimeIsSixPointEighteen) {
  // The argument is in nanoseconds and the result has 18 fraction bits, so one second is 2^18. 64
  // s would be 2^24, which no longer fits in 24 bits and becomes 0.
  EXPECT_EQ(abs_send_time_of(1'000'000'000), 1u << 18);
  EXPECT_EQ(abs_send_time_of(500'000'000), 1u << 17);
  EXPECT_EQ(abs_send_time_of(64'000'000'000), 0u);  // wraps every 64 s
}

}  // namespace
}  // namespace tavimo::rtc
