#include "core/intern.hpp"

#include <gtest/gtest.h>

namespace tavimo::core {
namespace {

TEST(InternStaticStr, EqualTextsShareOneEntry) {
  std::string_view a = intern_static_str("d3d11h264device1dec");
  std::string_view b = intern_static_str(std::string("d3d11h264") + "device1dec");
  EXPECT_EQ(a, "d3d11h264device1dec");
  EXPECT_EQ(a.data(), b.data());
  std::string_view c = intern_static_str("d3d11h264device2dec");
  EXPECT_NE(c.data(), a.data());
  EXPECT_EQ(intern_static_str(""), "");
}

}  // namespace
}  // namespace tavimo::core
