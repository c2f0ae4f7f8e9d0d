#include "protocol/validate.hpp"

#include <gtest/gtest.h>

using tavimo::protocol::validate_display_name;

TEST(ValidateDisplayName, Table) {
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
  EXPECT_TRUE(validate_display_name(emoji));
  EXPECT_FALSE(validate_display_name(emoji + "é"));
}
