#pragma once
// Settings the tests start from and read back.
#include <gtest/gtest.h>

#include <string_view>

#include "app/settings/settings.hpp"

namespace tavimo::test {

inline const settings::Settings kDefaults;

// The settings `text` describes; a failure to read them fails the test and gives the defaults.
inline settings::Settings read_ok(std::string_view text) {
  auto s = settings::read_settings_text(text);
  EXPECT_TRUE(s) << text << "\n" << (s ? "" : s.error().message);
  return s ? *s : kDefaults;
}

}  // namespace tavimo::test
