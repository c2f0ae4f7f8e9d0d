/*
 * Checks a slot that holds just the newest decoded frame, together with a count of stored frames
 * and the time of the last store. Pixels are held through shared pointers, so a frame taken by a
 * reader outlives its replacement in the slot. The last test runs a writer against a reader to
 * check that the count and the frame are published in a usable order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/decode/common/frame_slot.hpp"

using namespace tavimo::decode;
using namespace std::chrono_literals;
using tavimo::core::Instant;

namespace {

DecodedFrame cpu_frame(std::uint64_t pts, std::uint32_t width = 2, std::uint32_t height = 1,
                       FramePixelFormat format = FramePixelFormat::Rgba8) {
  DecodedFrame f;
  f.pts = pts;
  f.width = width;
  f.height = height;
  f.format = format;
  // Filled with the low byte of the pts, so frames with different small pts differ in content too.
  f.pixels = std::make_shared<const std::vector<std::uint8_t>>(width * height * bytes_per_pixel(format),
                                                               static_cast<std::uint8_t>(pts));
  return f;
}

TEST(FrameSlot, EmptyUntilTheFirstFrame) {
  FrameSlot slot;
  EXPECT_FALSE(slot.latest());
  EXPECT_EQ(slot.decoded_frames(), 0u);
  EXPECT_FALSE(slot.last_frame_time());
}

TEST(FrameSlot, KeepsOnlyTheNewestAndSharesItsPixels) {
  FrameSlot slot;
  auto first = cpu_frame(1);
  // A weak pointer watches the pixels without keeping them alive, which is what lets the end of
  // the test see them released.
  std::weak_ptr<const std::vector<std::uint8_t>> first_pixels = std::get<CpuPixels>(first.pixels);
  EXPECT_EQ(slot.store(std::move(first), Instant{10ms}), 1u);

  auto held = slot.latest();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->cpu(), first_pixels.lock().get()) << "a copy shares the bytes";

  auto second = cpu_frame(2, 4, 2, FramePixelFormat::Rgba16);
  // Taken before the move, which hands over the shared pointer and leaves the bytes at the same
  // address.
  const auto* second_bytes = second.cpu();
  EXPECT_EQ(slot.store(std::move(second), Instant{26ms}), 2u);
  EXPECT_EQ(slot.decoded_frames(), 2u);
  EXPECT_EQ(slot.last_frame_time(), Instant{26ms});

  auto newest = slot.latest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->pts, 2u);
  EXPECT_EQ(newest->cpu(), second_bytes);
  EXPECT_EQ(newest->cpu()->size(), 4u * 2u * 8u);
  EXPECT_FALSE(newest->on_gpu());

  EXPECT_FALSE(first_pixels.expired()) << "a reader's copy keeps the replaced frame alive";
  // This was the last owner, as the slot already holds the second frame.
  held.reset();
  EXPECT_TRUE(first_pixels.expired()) << "the slot itself let go of it";
}

TEST(FrameSlot, GpuFramesAndFramesWithoutPts) {
  FrameSlot slot;
  DecodedFrame f;
  f.pixels = GpuFrame{nullptr, 4, 1};
  f.width = 1920;
  f.height = 1080;
  slot.store(f, Instant{1ms});
  auto out = slot.latest();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->on_gpu());
  EXPECT_EQ(out->cpu(), nullptr);
  ASSERT_NE(out->gpu(), nullptr);
  EXPECT_EQ(out->gpu()->seq, 4u);
  EXPECT_EQ(out->gpu()->slot, 1u);
  EXPECT_FALSE(out->pts);
}

// A reader that sees count n finds frame n or a newer one in the slot.
TEST(FrameSlot, CountNeverRunsAheadOfTheStoredFrame) {
  FrameSlot slot;
  constexpr std::uint64_t kFrames = 20000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> behind{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      // The count has to be read before the frame. The other way round, a store between the two
      // reads would raise the count above the pts and look like a failure.
      std::uint64_t count = slot.decoded_frames();
      if (count == 0) continue;
      auto frame = slot.latest();
      // Frame n carries pts n, so a pts below the count means the count was visible before its
      // frame.
      if (!frame || *frame->pts < count) behind.fetch_add(1);
    }
  });
  for (std::uint64_t n = 1; n <= kFrames; ++n) {
    DecodedFrame f;
    f.pts = n;
    slot.store(std::move(f), Instant{std::chrono::microseconds{n}});
  }
  done.store(true, std::memory_order_release);
  // Joined before `behind` is checked, and before the slot the reader uses goes out of scope.
  reader.join();
  EXPECT_EQ(behind.load(), 0u);
  EXPECT_EQ(slot.decoded_frames(), kFrames);
  EXPECT_EQ(slot.latest()->pts, kFrames);
}

}  // namespace
