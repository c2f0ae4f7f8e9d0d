/*
 * Checks typed values stored by id, the text form that carries persisted ones to another memory,
 * and a bool animated over time. The animation tests advance a manual clock between frames, so
 * each expected value follows from the elapsed time alone.
 */
#include <gtest/gtest.h>

#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/memory.hpp"

namespace tavimo::ui {
namespace {

TEST(ToolkitMemory, AnotherTypeReadsAbsent) {
  UiMemory memory;
  Id id("sidebar-members");
  memory.set(id, std::int64_t{7});
  EXPECT_EQ(memory.get<std::int64_t>(id), 7);
  // The type must match exactly: the 7 stored as a 64-bit integer is not converted to int, though
  // it would fit.
  EXPECT_FALSE(memory.get<int>(id).has_value());
  EXPECT_FALSE(memory.get<std::string>(id).has_value());
  EXPECT_FALSE(memory.get<std::int64_t>(Id("other")).has_value());
  // Writing another type under the same id replaces the old value; the two do not live side by
  // side.
  memory.set(id, std::string("x"));
  EXPECT_FALSE(memory.get<std::int64_t>(id).has_value());
  EXPECT_EQ(memory.get<std::string>(id), "x");
}

TEST(ToolkitMemory, OnlyPersistedEntriesSurviveSaveAndLoad) {
  UiMemory memory;
  memory.set_persisted(Id("flag"), true);
  memory.set_persisted(Id("count"), std::int64_t{-3});
  memory.set_persisted(Id("size"), std::uint64_t{18446744073709551615ull});
  memory.set_persisted(Id("ratio"), 0.25);
  memory.set_persisted(Id("zoom"), 1.5f);
  memory.set_persisted(Id("text"), std::string("a\\b\nc"));
  memory.set(Id("temporary"), std::int64_t{5});
  // Taking the flag also clears it, so the second call reports no change.
  EXPECT_TRUE(memory.take_persisted_changed());
  EXPECT_FALSE(memory.take_persisted_changed());

  UiMemory loaded;
  // Lines that cannot be read are skipped without losing the entries before them.
  loaded.load_persisted(memory.persisted_text() + "garbage line\n0123z bad\n");
  EXPECT_EQ(loaded.get<bool>(Id("flag")), true);
  EXPECT_EQ(loaded.get<std::int64_t>(Id("count")), -3);
  EXPECT_EQ(loaded.get<std::uint64_t>(Id("size")), 18446744073709551615ull);
  EXPECT_EQ(loaded.get<double>(Id("ratio")), 0.25);
  EXPECT_EQ(loaded.get<float>(Id("zoom")), 1.5f);
  EXPECT_EQ(loaded.get<std::string>(Id("text")), "a\\b\nc");
  EXPECT_FALSE(loaded.get<std::int64_t>(Id("temporary")).has_value());
  EXPECT_EQ(loaded.persisted_text(), memory.persisted_text());
}

TEST(ToolkitMemory, IdsOfPartsDiffer) {
  Id a("row");
  EXPECT_NE(a.with("x"), a.with("y"));
  EXPECT_NE(a.with(true), a.with(false));
  EXPECT_NE(a.with("x"), Id("x"));
  // Equal parts under equal parents give equal ids, so an id can be rebuilt wherever it is needed.
  EXPECT_EQ(a.with(std::uint64_t{3}), Id("row").with(std::uint64_t{3}));
}

TEST(ToolkitAnimation, BoolMovesLinearlyOverAnEighthOfASecondAndRepaintsMeanwhile) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  Id id("knob");
  float value = -1;
  // The first call for an id starts at its target, with nothing to animate.
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, false); });
  EXPECT_EQ(value, 0.0f);
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, true); });
  EXPECT_NEAR(value, 0.0f, 1e-6);
  EXPECT_TRUE(runner.last().repaint_deadline.has_value());
  // Two steps of 41667 microseconds cover the whole run, so one step moves the value by 0.5.
  clock.advance(std::chrono::microseconds(41667));
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, true); });
  EXPECT_NEAR(value, 0.5f, 1e-3);
  clock.advance(std::chrono::microseconds(41667));
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, true); });
  EXPECT_NEAR(value, 1.0f, 1e-6);
  EXPECT_FALSE(runner.last().repaint_deadline.has_value());  // at rest: no more repaints
  // Turned back half-way through, it returns from where it was.
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, false); });
  clock.advance(std::chrono::microseconds(41667));
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, true); });
  EXPECT_NEAR(value, 0.5f, 1e-3);
  // The way back from 0.5 to 1 again takes a full run: 20833 microseconds is a quarter of it, and
  // 0.5 + 0.25 * 0.5 = 0.625.
  clock.advance(std::chrono::microseconds(20833));
  runner.frame([&](UiContext& ctx) { value = animate_bool(ctx, id, true); });
  EXPECT_NEAR(value, 0.625f, 1e-3);
}

}  // namespace
}  // namespace tavimo::ui
