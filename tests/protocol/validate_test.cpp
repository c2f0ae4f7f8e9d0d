/*
 * Runs tables of accepted and refused texts through the validators for display names, room ids and
 * tokens. Each row pairs an input with the expected verdict, and a mismatch prints the input. The
 * room and token tests sit inside the library's namespace and call it unqualified.
 */
#include "protocol/validate.hpp"

#include <gtest/gtest.h>

#include "protocol/debug_text.hpp"
#include "protocol/session_id.hpp"

using tavimo::protocol::validate_display_name;

TEST(ValidateDisplayName, Table) {
  // The literals are split after \x85 and \x7f because a hex escape would otherwise take the
  // following A or a as another digit. U+0085 is accepted around a name but refused inside it.
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"  Ana  ", true},
      {" \t ", false},
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"\xC2\x85" "Ana\xC2\x85", true},
      {"An\xC2\x85" "a", false},
      {"An\ta", false},
      {"An\x7f" "a", false},
      {"João 😀", true},
  };
  for (const auto& r : rows) EXPECT_EQ(validate_display_name(r.name), r.ok) << r.name;
  std::string emoji;
  for (int i = 0; i < 32; ++i) emoji += "😀";
  // 32 emoji take 128 bytes yet pass, so the limit counts code points, not bytes; one more makes
  // 33 and fails.
  EXPECT_TRUE(validate_display_name(emoji));
  EXPECT_FALSE(validate_display_name(emoji + "é"));
}

namespace tavimo::protocol {
namespace {

TEST(ValidateRoomId, Table) {
  // The explicit length 3 keeps the NUL in the last text; the bare literal would end at "a" and
  // pass.
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {"", false},
      {"a", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"Sala_de-Jogos_09", true},
      {"sala 1", false},
      {"sala.1", false},
      {"sala/1", false},
      {"salã", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& r : rows) {
    auto id = validate_room_id(r.text);
    EXPECT_EQ(id.has_value(), r.ok) << r.text;
    if (id) {
      EXPECT_EQ(id->str(), r.text) << "kept unchanged";
    }
  }
  EXPECT_EQ(RoomIdError{}.message(), "room_id must be 1..=64 chars of [A-Za-z0-9_-]");
  EXPECT_NE(*validate_room_id("Sala"), *validate_room_id("sala")) << "case matters";
  EXPECT_EQ(debug_text(*validate_room_id("Sala_1")), R"(RoomId("Sala_1"))");
  EXPECT_EQ(debug_text(SessionId{42}), "SessionId(42)");
}

// Lengths 8 and 64 are the accepted ends, and the underscore that room ids allow is refused here.
TEST(IsValidTokenText, Table) {
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(64, '9'), true},
      {std::string(65, '9'), false},
      {"AbCd-0123-xyz", true},
      {"abcd_efgh", false},
      {"_abcdefgh", false},
      {"abcd.efgh", false},
      {"abcd efgh", false},
      {"abcdéfgh", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_token_text(r.text), r.ok) << r.text;
}

}  // namespace
}  // namespace tavimo::protocol
