/*
 * Checks the scripted duplicator that other capture tests build on. Events are placed on a
 * timeline, the manual clock is moved, and acquire() hands out everything that has come due as one
 * frame. That frame has to be released before the next acquire, and a loss stays in force until
 * the duplicator is opened again.
 */
#include "tests/support/scripted_duplicator.hpp"

#include <gtest/gtest.h>

namespace tavimo::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeDuplicator, TimelineRoundTrips) {
  core::ManualClock clock;
  ScriptedDuplicator dup(clock, {64, 32, platform::DuplicationFormat::Bgra8});
  dup.at(10ms, ScriptedDuplicator::bgra_present(0xFF112233u));
  dup.at(12ms, ScriptedDuplicator::PointerMove{5, 6, true});
  dup.at(12ms, ScriptedDuplicator::ShapeChange{ScriptedDuplicator::color_shape(8, 8, 0xFFFFFFFFu)});
  dup.at(20ms, ScriptedDuplicator::PointerMove{7, 8, false});
  dup.at(30ms, ScriptedDuplicator::Loss{});
  // No open results are queued yet, so this open answers with the mode given to the constructor.
  // The two queued below serve the later opens in order.
  ASSERT_TRUE(dup.open({0, 0, 64, 32}, false));
  dup.open_results.push_back(std::unexpected(std::string("ainda não")));
  dup.open_results.push_back(platform::DuplicationMode{128, 64, platform::DuplicationFormat::Fp16});
  EXPECT_TRUE(std::holds_alternative<platform::AcquireTimeout>(dup.acquire()));

  // At 15 ms the entries of 10 and 12 ms are due, while the move at 20 ms has to stay back, so the
  // pointer is still at x 5.
  clock.advance(15ms);  // the present and the shape coalesce into one frame
  auto r = dup.acquire();
  ASSERT_TRUE(std::holds_alternative<platform::DuplicatedFrame>(r));
  auto f = std::get<platform::DuplicatedFrame>(r);
  EXPECT_EQ(f.last_present_time, ScriptedDuplicator::ticks(core::Instant{} + 10ms));
  EXPECT_EQ(f.last_mouse_update_time, ScriptedDuplicator::ticks(core::Instant{} + 12ms));
  EXPECT_EQ(f.pointer_shape_size, 8u * 8 * 4);
  EXPECT_EQ(f.shape_version, 1u);
  EXPECT_EQ(f.pointer_x, 5);
  // Pixels are stored blue first, so the lowest byte of 0xFF112233 comes first in memory.
  EXPECT_EQ(f.pixels[0], 0x33);
  EXPECT_EQ(f.stride, 64u * 4);
  EXPECT_EQ(dup.pointer_shape()->info.type, platform::kPointerColor);
  EXPECT_TRUE(std::holds_alternative<std::string>(dup.acquire()));  // not released yet
  EXPECT_TRUE(dup.release_frame());
  EXPECT_FALSE(dup.release_frame());

  clock.advance(10ms);  // pointer only
  f = std::get<platform::DuplicatedFrame>(dup.acquire());
  // A present time of 0 marks a frame in which only the pointer changed.
  EXPECT_EQ(f.last_present_time, 0);
  EXPECT_FALSE(f.pointer_visible);
  EXPECT_EQ(f.pointer_shape_size, 0u);
  ASSERT_TRUE(dup.release_frame());

  clock.advance(10ms);
  EXPECT_TRUE(std::holds_alternative<platform::AccessLost>(dup.acquire()));
  EXPECT_TRUE(std::holds_alternative<platform::AccessLost>(dup.acquire()));  // until reopened
  dup.close();
  EXPECT_EQ(dup.open({0, 0, 64, 32}, true).error(), "ainda não");
  auto mode = dup.open({0, 0, 64, 32}, true);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->format, platform::DuplicationFormat::Fp16);
  EXPECT_TRUE(std::holds_alternative<platform::AcquireTimeout>(dup.acquire()));
  // The failed open counts as well, and the wish for FP16 is noted for each. The refused second
  // release is not counted, which leaves 2.
  EXPECT_EQ(dup.opens, 3);
  EXPECT_EQ(dup.wanted_fp16, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(dup.releases, 2);
}

TEST(FakeDuplicator, Fp16PresentsFillHalves) {
  core::ManualClock clock;
  ScriptedDuplicator dup(clock, {4, 2, platform::DuplicationFormat::Fp16});
  // Schedules presents at 1, 2 and 3 ms. By 5 ms they merge into one frame carrying the time of
  // the last, and nothing remains pending.
  dup.every(1ms, 1ms, 3, ScriptedDuplicator::fp16_present({0x3C00, 0x4000, 0x4200, 0x3C00}));
  ASSERT_TRUE(dup.open({0, 0, 4, 2}, true));
  clock.advance(5ms);
  auto f = std::get<platform::DuplicatedFrame>(dup.acquire());
  EXPECT_EQ(f.stride, 32u);
  EXPECT_EQ(f.pixels.size(), 64u);
  // Bytes 2 and 3 are the second half of the first pixel, low byte first. A row is 4 pixels * 8
  // bytes = 32 bytes.
  EXPECT_EQ(f.pixels[2] | f.pixels[3] << 8, 0x4000);
  EXPECT_EQ(f.last_present_time, ScriptedDuplicator::ticks(core::Instant{} + 3ms));
  EXPECT_EQ(dup.pending(), 0u);
}

}  // namespace
}  // namespace tavimo::testing
