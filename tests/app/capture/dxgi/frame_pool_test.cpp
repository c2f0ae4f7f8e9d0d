/*
 * Checks a bounded pool of video buffers built from a caps string with a minimum and maximum
 * count. take() hands out a reference and returns null at once when the limit is reached; dropping
 * that reference with gst_buffer_unref makes the buffer available again.
 */
#include "app/capture/dxgi/frame_pool.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <vector>

namespace tavimo::capture::dxgi {
namespace {

class FramePoolTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(FramePoolTest, EightBuffersThenNoneWithoutWaiting) {
  auto pool = FramePool::create("video/x-raw,format=BGRx,width=320,height=180,framerate=30/1", kFramePoolMin, kFramePoolMax);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(pool->layout().stride[0], 320u * 4);
  std::vector<GstBuffer*> taken;
  for (int i = 0; i < 8; ++i) {
    GstBuffer* b = pool->take();
    ASSERT_NE(b, nullptr) << i;
    // At least 230400 bytes; the allocator may add padding.
    EXPECT_GE(gst_buffer_get_size(b), 320u * 180 * 4);
    taken.push_back(b);
  }
  EXPECT_EQ(pool->take(), nullptr);  // the ninth
  gst_buffer_unref(taken.back());
  taken.pop_back();
  GstBuffer* again = pool->take();  // a released buffer comes back
  EXPECT_NE(again, nullptr);
  if (again) taken.push_back(again);
  for (GstBuffer* b : taken) gst_buffer_unref(b);
}

TEST_F(FramePoolTest, P010HasTwoPlanesAndTheCursorPoolOneBuffer) {
  auto p010 = FramePool::create("video/x-raw,format=P010_10LE,width=64,height=32", kFramePoolMin, kFramePoolMax);
  ASSERT_TRUE(p010) << p010.error();
  EXPECT_EQ(p010->layout().planes, 2u);
  // P010 stores each sample in 16 bits, so 64 pixels take 128 bytes.
  EXPECT_EQ(p010->layout().stride[0], 128u);
  // The chroma plane follows 128 * 32 = 4096 bytes of luma, or starts later if the allocator
  // aligns it.
  EXPECT_GE(p010->layout().offset[1], 128u * 32);

  auto cursor = FramePool::create_cursor(32, 32);
  ASSERT_TRUE(cursor) << cursor.error();
  GstBuffer* one = cursor->take();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(cursor->take(), nullptr);
  gst_buffer_unref(one);
}

TEST_F(FramePoolTest, RefusalsHaveTheirTexts) {
  // A minimum of 9 above a maximum of 4 cannot be met.
  auto refused = FramePool::create("video/x-raw,format=BGRx,width=64,height=64", 9, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pool D3D11: configuração recusada: Failed to set config");
  // Without width and height no frame size can be derived.
  auto no_caps = FramePool::create("video/x-raw,format=BGRx", 4, 8);
  ASSERT_FALSE(no_caps);
  EXPECT_EQ(no_caps.error(), "caps do pool D3D11: video/x-raw,format=BGRx");
}

}  // namespace
}  // namespace tavimo::capture::dxgi
