#include "platform/cursor_image.hpp"

#include <gtest/gtest.h>

namespace tavimo::platform {
namespace {

TEST(CursorImage, UnpremultipliesXfixesPixels) {
  // One pixel a long, with junk in the high half that X leaves on 64-bit longs.
  const std::vector<unsigned long> argb = {
      0x00000000ul,                    // transparent
      0xFF102030ul,                    // opaque
      0x80404040ul,                    // half alpha: 64 premultiplied -> 128 (rounded)
      static_cast<unsigned long>(0xABCD000000000000ull | 0x10080808ull),  // alpha 16: 8 -> 128
  };
  auto out = unpremultiply_cursor_argb(argb, 2, 2);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 8), (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0xFF}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.begin() + 12), (std::vector<std::uint8_t>{128, 128, 128, 0x80}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<std::uint8_t>{128, 128, 128, 16}));
}

TEST(CursorImage, ColourAboveAlphaIsClampedAndShortInputStaysZero) {
  auto out = unpremultiply_cursor_argb(std::vector<unsigned long>{0x10FF0000ul}, 2, 1);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[2], 255);  // red 255 over alpha 16
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[7], 0);
}

}  // namespace
}  // namespace tavimo::platform
