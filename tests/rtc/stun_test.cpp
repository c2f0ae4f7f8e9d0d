/*
 * Checks the STUN parser, builder and integrity check against sample messages and against messages
 * built here. Raw bytes go through parse, which judges the structure and the fingerprint, and
 * then, with the password, through verify_integrity, which needs the same bytes next to the parsed
 * message. The builder is checked by comparing its output with a sample and by parsing it back.
 * The samples are shared constants, so a test that damages one works on its own copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/stun/message.hpp"

namespace tavimo::rtc::stun {
namespace {

// Pairs up hex digits and skips other characters, so spaces may stand anywhere. Uppercase letters
// are skipped too, so the text must be lowercase, and a last digit without a partner is dropped.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // -1 means that no first digit is waiting. For "2b", 2 is kept here, then 11 completes the byte:
  // 2 << 4 | 11 = 0x2b.
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// RFC 5769 test vectors.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// After the 20 header bytes the attributes start at offsets 20, 40, 48, 60, 76 and 100. The length
// 0x58 is 88, so the message has 108 bytes. The malformed cases below change bytes by these
// offsets.
const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// SOFTWARE has 11 bytes of text, so offset 35 is its single padding byte and the XOR address
// attribute starts at 36.
const auto kIpv4Response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
const auto kIpv6Response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

TEST(StunVectors, RequestHasValidIntegrityAndFingerprint) {
  auto m = parse(kRequest);
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->method(), method::kBinding);
  EXPECT_EQ(m->cls(), Class::Request);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_EQ(m->text(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->u32(attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->u64(attr::kIceControlled), 0x932ff9b151263b36u);
  EXPECT_TRUE(verify_integrity(kRequest, *m, kPassword));
  // Differs from the right password in the last character only.
  EXPECT_FALSE(verify_integrity(kRequest, *m, std::string_view("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(StunVectors, ResponsesDecodeXorMappedAddressOfBothFamilies) {
  struct Case {
    const std::vector<std::uint8_t>* bytes;
    const char* address;
  };
  // The port is stored XORed with the top half of the cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853.
  // IPv6 also mixes in the transaction id, so the second case covers a longer key.
  for (auto [bytes, address] : {Case{&kIpv4Response, "192.0.2.1:32853"},
                                Case{&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = parse(*bytes);
    ASSERT_TRUE(m) << address;
    EXPECT_EQ(m->cls(), Class::Success);
    EXPECT_TRUE(verify_integrity(*bytes, *m, kPassword)) << address;
    auto mapped = m->address(attr::kXorMappedAddress);
    ASSERT_TRUE(mapped) << address;
    EXPECT_EQ(mapped->to_string(), address);
  }
}

TEST(StunVectors, BuilderReproducesTheSampleResponseBytes) {
  TransactionId id;
  // The id sits in header bytes 8 to 19, which are compared below, so the builder must use the
  // sample's own.
  std::copy(kIpv4Response.begin() + 8, kIpv4Response.begin() + 20, id.begin());
  auto out = MessageBuilder(message_type(method::kBinding, Class::Success), id)
                 .add_text(attr::kSoftware, "test vector")
                 .add_address(attr::kXorMappedAddress, *SocketAddress::parse("192.0.2.1:32853"))
                 .finish(kPassword);
  // The vector pads SOFTWARE with a space where we pad with zero; compare the parts padding does not touch.
  ASSERT_EQ(out.size(), kIpv4Response.size());
  // The integrity value covers the padding byte, so it cannot equal the sample's; it is verified
  // instead of compared.
  auto m = parse(out);
  ASSERT_TRUE(m);
  EXPECT_TRUE(verify_integrity(out, *m, kPassword));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 35, kIpv4Response.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 36, out.begin() + 48, kIpv4Response.begin() + 36));
}

TEST(StunMessage, TypeCodingRoundTrips) {
  // 0xFFF is the largest method that fits the 12 bits left beside the two class bits.
  for (auto method : {method::kBinding, method::kAllocate, method::kChannelBind, std::uint16_t{0xFFF}}) {
    for (auto cls : {Class::Request, Class::Indication, Class::Success, Class::Error}) {
      auto type = message_type(method, cls);
      EXPECT_EQ(method_of(type), method);
      EXPECT_EQ(class_of(type), cls);
      EXPECT_EQ(type & 0xC000, 0);
    }
  }
  // The class bits sit at 0x010 and 0x100, between the method bits: Allocate is 3 and Error sets
  // both, which gives 0x0113.
  EXPECT_EQ(message_type(method::kBinding, Class::Success), 0x0101);
  EXPECT_EQ(message_type(method::kAllocate, Class::Error), 0x0113);
  EXPECT_EQ(message_type(method::kData, Class::Indication), 0x0017);
}

TEST(StunMessage, MalformedInputIsAnErrorValue) {
  auto truncated = kRequest;
  truncated.resize(60);
  auto bad_cookie = kRequest;
  bad_cookie[5] ^= 1;
  auto bad_fp = kRequest;
  bad_fp.at(bad_fp.size() - 1) ^= 1;
  auto overrun = kRequest;  // USERNAME length claims more than the message holds
  // The length grows from 0x0009 to 0x0109 = 265, far past the end. This also spoils the
  // fingerprint, so the expected BadAttribute shows which error comes first.
  overrun[62] = 0x01;
  auto odd_length = kRequest;
  // 0x57 is 87, which is not a multiple of four and is one less than the 88 bytes that follow the
  // header.
  odd_length[3] = 0x57;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ParseError error;
  } cases[] = {
      {"empty", {}, ParseError::TooShort},
      {"truncated", truncated, ParseError::TooShort},
      {"cookie", bad_cookie, ParseError::NotStun},
      {"fingerprint", bad_fp, ParseError::BadFingerprint},
      {"overrun", overrun, ParseError::BadAttribute},
      {"odd length", odd_length, ParseError::BadLength},
  };
  for (const auto& c : cases) {
    auto m = parse(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnoredAndTamperingIsDetected) {
  auto id = new_transaction_id();
  auto bytes = MessageBuilder(message_type(method::kBinding, Class::Request), id)
                   .add_text(attr::kUsername, "a:b")
                   .finish(std::string_view("secret"), false);
  // Append an attribute after MESSAGE-INTEGRITY: the parser must not expose it.
  bytes.insert(bytes.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
  // The header length must count the added attribute, or the message would not parse as a whole.
  // It is 60 - 20 = 40 here, so the low byte alone is enough.
  bytes[3] = static_cast<std::uint8_t>(bytes.size() - kHeaderSize);
  auto m = parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find(attr::kPriority), nullptr);
  EXPECT_TRUE(verify_integrity(bytes, *m, std::string_view("secret")));
  bytes[25] ^= 1;  // inside USERNAME
  // Parsing still succeeds, since the structure is intact and parse has no password; only
  // verify_integrity can notice the change.
  auto tampered = parse(bytes);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(verify_integrity(bytes, *tampered, std::string_view("secret")));
}

TEST(StunMessage, ErrorCodeAndPlainMappedAddress) {
  auto id = new_transaction_id();
  auto addr = *SocketAddress::parse("[fe80::1]:9");
  auto bytes = MessageBuilder(message_type(method::kBinding, Class::Error), id)
                   .add_error_code(487, "Role Conflict")
                   .add_address(attr::kMappedAddress, addr)
                   .finish();
  auto m = parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->error_code(), 487);
  EXPECT_EQ(m->address(attr::kMappedAddress), addr);
  // A reserved byte, the family and two port bytes come first, so index 4 is the first address
  // byte. XORed with the cookie's 0x21 it would be 0xdf.
  EXPECT_EQ(m->find(attr::kMappedAddress)->value[4], 0xfe);  // not XOR-encoded
  EXPECT_NE(new_transaction_id(), new_transaction_id());
}

}  // namespace
}  // namespace tavimo::rtc::stun
