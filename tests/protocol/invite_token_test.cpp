/*
 * Checks how invite tokens are taken apart, from the outside in: splitting at the dots, decoding
 * the name part, then parsing the whole into an id and a name. Share tokens are told apart by
 * their prefix alone. The helpers at the top build valid input, among them a separate base64url
 * encoder, so that the decoder is not tested against itself. Each test walks a table in which
 * std::nullopt means refused.
 */
#include "protocol/invite_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavimo::protocol {
namespace {

// Bytes enter bits from the right and leave six bits at a time from the top. Old bits stay in the
// word and are masked off by 63 or shifted out. "An" gives Q and W and leaves four bits, 1110.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // Fills the leftover bits with zeros on the right and adds no padding: 1110 becomes 111000 = 56,
  // the character 4, so "An" is "QW4".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// Makes the six parts a v2 token needs. The last three are arbitrary words, since the parser
// accepts whatever stands there.
std::string v2(std::string_view id, std::string_view name_part) {
  return "v2." + std::string(id) + "." + std::string(name_part) + ".sig.exp.x";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(InviteToken, SplitKeepsEmptyPartsAndChecksVersionAndCount) {
  using Parts = std::vector<std::string_view>;
  // A v2 token has exactly 6 parts and a v3 token 7, counting the version. Empty parts count too,
  // so "v2" with five dots is accepted here; whether the id and name make sense is left to
  // parse_invite_token.
  struct Row {
    std::string token;
    std::optional<Parts> want;
  } rows[] = {
      {"v2.1.2.3.4.5", Parts{"v2", "1", "2", "3", "4", "5"}},
      {"v3.1.2.3.4.5.6", Parts{"v3", "1", "2", "3", "4", "5", "6"}},
      {"v2..QW5h..x.", Parts{"v2", "", "QW5h", "", "x", ""}},
      {"v2.....", Parts{"v2", "", "", "", "", ""}},
      {"v2.1.2.3.4", std::nullopt},
      {"v2.1.2.3.4.5.6", std::nullopt},
      {"v3.1.2.3.4.5", std::nullopt},
      {"v3.1.2.3.4.5.6.7", std::nullopt},
      {"V2.1.2.3.4.5", std::nullopt},
      {"v4.1.2.3.4.5", std::nullopt},
      {"v2", std::nullopt},
      {"", std::nullopt},
      {" v2.1.2.3.4.5", std::nullopt},
      {"v2.1.2.3.4.5.6.7.8.9.10.11", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(split_token(row.token), row.want) << row.token;
}

TEST(InviteToken, Parse) {
  const std::string ana = base64url("Ana");
  // The id may have one leading '+' and leading zeros and must fit in 64 bits:
  // 18446744073709551615 passes, one more is refused instead of wrapping. Names lose outer spaces
  // and must not be empty afterwards. The limit is 32 characters, not bytes: 32 times "é" is 64
  // bytes and passes, 33 times 'a' does not. Control characters are refused, including U+0090,
  // written C2 90. That literal is split because the hex escape would otherwise swallow the 'a'.
  struct Row {
    std::string token;
    std::optional<InviteToken> want;
  } rows[] = {
      {v2("42", ana), InviteToken{42, "Ana"}},
      {"v3.42." + ana + ".a.b.c.d", InviteToken{42, "Ana"}},
      {"v2.42." + ana + "...", InviteToken{42, "Ana"}},
      {v2("+42", ana), InviteToken{42, "Ana"}},
      {v2("042", ana), InviteToken{42, "Ana"}},
      {v2("0", ana), InviteToken{0, "Ana"}},
      {v2("18446744073709551615", ana), InviteToken{UINT64_MAX, "Ana"}},
      {v2("18446744073709551616", ana), std::nullopt},
      {v2("99999999999999999999", ana), std::nullopt},
      {v2("-1", ana), std::nullopt},
      {v2("+", ana), std::nullopt},
      {v2("-", ana), std::nullopt},
      {v2("++1", ana), std::nullopt},
      {v2("+-1", ana), std::nullopt},
      {v2("", ana), std::nullopt},
      {v2("4 2", ana), std::nullopt},
      {v2(" 42", ana), std::nullopt},
      {v2("42 ", ana), std::nullopt},
      {v2("0x2A", ana), std::nullopt},
      {v2("42", base64url("  Ana ")), InviteToken{42, "Ana"}},
      {v2("42", base64url(repeat("\xC3\xA9", 32))), InviteToken{42, repeat("\xC3\xA9", 32)}},
      {v2("42", ""), std::nullopt},
      {v2("42", base64url("   ")), std::nullopt},
      {v2("42", base64url(std::string(33, 'a'))), std::nullopt},
      {v2("42", base64url("An\ta")), std::nullopt},
      {v2("42", base64url("An\xC2\x90" "a")), std::nullopt},
      {v2("42", "_w"), std::nullopt},  // the lone byte 0xFF
      {"v2.42." + ana + ".a.b", std::nullopt},
      {"V2.42." + ana + ".a.b.c", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_invite_token(row.token), row.want) << row.token;
}

TEST(InviteToken, NamePartIsStrictBase64url) {
  // An empty part decodes to an empty string, which is not the same as nullopt. Refusing stray low
  // bits leaves one spelling per value: "QR" would also give "A", but R is 010001 and its last
  // four bits belong to no byte. A single leftover character holds six bits, too few for a byte.
  struct Row {
    std::string_view part;
    std::optional<std::string> want;
  } rows[] = {
      {"", std::string()},
      {"QQ", std::string("A")},
      {"QUI", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"-w", std::string("\xFB")},
      {"__8", std::string("\xFF\xFF")},
      {"QR", std::nullopt},     // unused low bits set
      {"QUJ", std::nullopt},
      {"Q", std::nullopt},      // a single character left over
      {"QUJDR", std::nullopt},
      {"QQ==", std::nullopt},   // padding
      {"QUI=", std::nullopt},
      {"QU=I", std::nullopt},
      {"+w", std::nullopt},     // the standard alphabet
      {"/w", std::nullopt},
      {"QU I", std::nullopt},
      {"QUJ\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_base64url(row.part), row.want) << row.part;

  for (std::string_view name : {"Ana", "João 😀", "  x", "Zé Ninguém"}) {
    // decode_token_name trims spaces while decode_base64url keeps them, so the expected name drops
    // its leading ones. No name in this list ends in a space.
    std::string trimmed(name.substr(name.find_first_not_of(' ')));
    EXPECT_EQ(decode_token_name(base64url(name)), trimmed) << name;
  }
  EXPECT_EQ(decode_token_name("QW5h"), "Ana");
  EXPECT_EQ(decode_token_name("QW5h" "="), std::nullopt);
  EXPECT_EQ(decode_token_name("QW5"), std::nullopt);  // "An" spelled with a stray low bit
  EXPECT_EQ(decode_token_name("QW4"), "An");
}

TEST(InviteToken, ShareToken) {
  // The whole prefix "s1." must stand at the very start, in lower case and with its dot. What
  // follows is not looked at and may be empty.
  struct Row {
    std::string_view token;
    bool share;
  } rows[] = {
      {"s1.", true}, {"s1.anything at all", true}, {"s1", false}, {"S1.abc", false},
      {" s1.abc", false}, {"", false}, {"v2.s1.", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_share_token(row.token), row.share) << row.token;
}

}  // namespace
}  // namespace tavimo::protocol
