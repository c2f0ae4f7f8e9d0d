/*
 * Checks how decoded frames in system memory become tightly packed pixels, how many bytes a plane
 * needs, and how a running time maps to an RTP timestamp. The pixel tests fill a buffer with
 * counting bytes, so a wrong row offset shows up as a wrong value. Sizes that do not fit must give
 * an empty result.
 */
#include "app/decode/decoded_sample.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <numeric>

#include "app/decode/receive_pipeline.hpp"

namespace tavimo::decode {
namespace {

class CpuFramePixels : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // A buffer of `size` bytes 0, 1, 2, ... and an RGBA (or RGBA64_LE) info with the given stride.
  static GstBuffer* counting_buffer(std::size_t size) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    for (std::size_t i = 0; i < size; ++i) map.data[i] = static_cast<std::uint8_t>(i);
    gst_buffer_unmap(b, &map);
    return b;
  }
  static GstVideoInfo info(GstVideoFormat format, int width, int height, int stride) {
    GstVideoInfo i;
    gst_video_info_init(&i);
    // GStreamer works out its own stride and size here, so a placeholder of 1 replaces
    // non-positive dimensions. The requested values are written over the result afterwards, which
    // lets a test describe a layout GStreamer would not produce.
    gst_video_info_set_format(&i, format, width > 0 ? width : 1, height > 0 ? height : 1);
    i.width = width;
    i.height = height;
    i.stride[0] = stride;
    i.size = static_cast<gsize>(std::max(0, stride)) * static_cast<gsize>(std::max(0, height));
    return i;
  }
};

TEST_F(CpuFramePixels, PaddedStrideGivesTightRows) {
  // A row has 3 * 4 = 12 bytes of pixels and 4 of padding, so the second row must start at byte 16
  // and the padding must be gone.
  GstVideoInfo i = info(GST_VIDEO_FORMAT_RGBA, 3, 2, 16);
  GstBuffer* b = counting_buffer(32);
  auto pixels = cpu_frame_pixels(b, &i);
  ASSERT_TRUE(pixels);
  std::vector<std::uint8_t> expected;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 12; ++x) expected.push_back(static_cast<std::uint8_t>(y * 16 + x));
  EXPECT_EQ(**pixels, expected);
  gst_buffer_unref(b);
}

TEST_F(CpuFramePixels, SixteenBitTightStrideCopiesWhole) {
  GstVideoInfo i = info(GST_VIDEO_FORMAT_RGBA64_LE, 2, 2, 16);
  GstBuffer* b = counting_buffer(32);
  auto pixels = cpu_frame_pixels(b, &i);
  ASSERT_TRUE(pixels);
  ASSERT_EQ((*pixels)->size(), 32u);
  EXPECT_EQ((**pixels)[31], 31);
  gst_buffer_unref(b);
}

// The short plane needs 3 * 16 + 16 = 64 bytes and has 60. The other rows have enough bytes for a
// 4 by 4 frame but an unusable dimension or stride.
TEST_F(CpuFramePixels, BadSizesGiveNothing) {
  struct Case {
    const char* what;
    int width, height, stride;
    std::size_t buffer;
  } cases[] = {
      {"short plane", 4, 4, 16, 60},
      {"height 0", 4, 0, 16, 64},
      {"width 0", 0, 4, 16, 64},
      {"stride below the row", 4, 4, 12, 64},
      {"negative stride", 4, 4, -16, 64},
      {"huge height", 4, 0x7fffffff, 16, 64},
  };
  for (const auto& c : cases) {
    GstVideoInfo i = info(GST_VIDEO_FORMAT_RGBA, c.width, c.height, c.stride);
    i.size = 0;  // let the mapping through; the row rule must still refuse
    GstBuffer* b = counting_buffer(c.buffer);
    EXPECT_FALSE(cpu_frame_pixels(b, &i)) << c.what;
    gst_buffer_unref(b);
  }
}

// The last row counts without its padding: 3 by 2 pixels at stride 16 need 16 + 12 = 28 bytes, not
// 32.
TEST(PlaneBytesNeeded, CountsInSixtyFourBits) {
  struct Case {
    std::uint32_t w, h, bpp;
    std::int64_t stride;
    std::optional<std::uint64_t> need;
  } cases[] = {
      {3, 2, 4, 16, 28},
      {3, 1, 4, 12, 12},
      {3, 0, 4, 12, std::nullopt},
      {0, 3, 4, 12, std::nullopt},
      {3, 3, 4, 11, std::nullopt},
      {3, 3, 4, -12, std::nullopt},
      {0xffffffffu, 0xffffffffu, 8, std::int64_t{0xffffffffu} * 8, std::nullopt},  // overflows 64 bits
      {0xffffffffu, 2, 8, std::int64_t{0xffffffffu} * 8, std::uint64_t{0xffffffffu} * 16},
  };
  for (const auto& c : cases) EXPECT_EQ(plane_bytes_needed(c.w, c.h, c.bpp, c.stride), c.need) << c.w << "x" << c.h;
}

// One second is 90,000 ticks, added to the base modulo 2^32. 11,111 ns is just under one tick and
// gives 0 in both directions, while 11,112 ns before the reference is one tick back and wraps to
// 0xffffffff.
TEST(RtpTimeAt, SignedDifferenceModulo32Bits) {
  EXPECT_EQ(rtp_time_at(1'000'000'000, 0, 10), 90'010u);
  EXPECT_EQ(rtp_time_at(0, 1'000'000'000, 10), static_cast<std::uint32_t>(10 - 90'000));  // before r0
  EXPECT_EQ(rtp_time_at(11'111, 0, 0), 0u);                                           // truncates toward zero
  EXPECT_EQ(rtp_time_at(0, 11'111, 0), 0u);
  EXPECT_EQ(rtp_time_at(0, 11'112, 0), 0xffffffffu);
  EXPECT_EQ(rtp_time_at(1'000'000'000, 0, 0xffffffffu), 89'999u);
}

}  // namespace
}  // namespace tavimo::decode
